/*
 * Builds the record of a link address and the texts and id sets made from it.
 */
#include "shared/link/WiredAddress.h"

#include <net/if.h>

#include <utility>

namespace olvani {

WiredAddress::WiredAddress(std::string interface, std::string address, std::optional<std::uint32_t> interfaceIndex)
    : interface(std::move(interface)), address(std::move(address)) {
  // The parameter was moved from above, so the lookup reads the member. A given index of 0 is kept
  // without a lookup.
  this->interfaceIndex = interfaceIndex ? *interfaceIndex : if_nametoindex(this->interface.c_str());
}

std::string WiredAddress::id() const {
  return interface + "/" + std::to_string(interfaceIndex) + "/" + address;
}

std::string WiredAddress::label() const {
  return interface + " \u2014 " + address;
}

std::set<std::string> linkIDSet(const std::vector<WiredAddress>& links) {
  std::set<std::string> ids;
  for (const auto& link : links) ids.insert(link.id());
  return ids;
}

}  // namespace olvani
