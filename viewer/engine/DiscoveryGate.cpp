/*
 * Puts the checks of session and address before the reading of the payload, and the pause last.
 * After an answer at 1'000'000'000 a probe at 1'050'000'000 gets nothing, one at 1'100'000'000 is
 * answered.
 */
#include "viewer/engine/DiscoveryGate.h"

#include "shared/link/CableDiscoveryPacket.h"
#include "viewer/engine/Admission.h"

namespace olvani {

std::optional<Bytes> DiscoveryGate::answer(ByteView payload, std::string_view sender, std::string_view linkAddress,
                                           std::optional<double> silentSeconds, std::uint64_t lastReply,
                                           std::uint64_t now) {
  if (!Admission::sessionGivesWay(silentSeconds) || !Admission::isPeerAddress(sender, linkAddress)) {
    return std::nullopt;
  }
  auto response = CableDiscoveryPacket::response(payload);
  if (!response) return std::nullopt;
  // A clock reading before the last answer counts as no time passed.
  const bool paused = lastReply != 0 && (now < lastReply || now - lastReply < pause);
  if (paused) return std::nullopt;
  return response;
}

std::uint64_t DiscoveryGate::Replies::last(std::string_view sender) const {
  for (const auto& [address, at] : entries_) {
    if (address == sender) return at;
  }
  return 0;
}

void DiscoveryGate::Replies::answered(std::string_view sender, std::uint64_t now) {
  // Taking the old entry out and adding the new one at the end keeps the oldest answer in front,
  // where the full table drops it, and keeps last from finding an outdated time.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == sender; });
  if (entries_.size() >= capacity) entries_.erase(entries_.begin());
  entries_.emplace_back(std::string(sender), now);
}

}  // namespace olvani
