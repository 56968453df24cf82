/*
 * Weighs the address first and the running session's silence second, so a connection from a wrong
 * address is cancelled whatever the session does.
 */
#include "viewer/engine/Admission.h"

#include "shared/link/CableAddress.h"

namespace olvani {

bool Admission::isPeerAddress(std::string_view remote, std::string_view linkAddress) {
  return CableAddress::isLinkLocal(remote) && CableAddress::sameFamily(remote, linkAddress) && remote != linkAddress;
}

bool Admission::sessionGivesWay(std::optional<double> silentSeconds) {
  return !silentSeconds || *silentSeconds >= replaceAfterSilence;
}

Admission::Decision Admission::decide(const std::optional<std::string>& remote, std::string_view linkAddress,
                                      std::optional<double> silentSeconds) {
  if (!remote || !isPeerAddress(*remote, linkAddress)) return Decision::cancel;
  if (!silentSeconds) return Decision::accept;
  // The limit itself counts: a session silent for 5.0 s is replaced, one silent for 4.9 s stays.
  return sessionGivesWay(silentSeconds) ? Decision::replace : Decision::refuse;
}

}  // namespace olvani
