// One cable link address: the record every listener, connection and socket is bound to.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace olvani {

struct WiredAddress {
  std::string interface;             // interface name of the cable link, such as en5
  std::string address;               // this computer's numeric link-local address on it, without scope suffix
  std::uint32_t interfaceIndex = 0;  // 0 when the lookup failed

  WiredAddress() = default;
  // Without an index, the index is looked up by interface name (0 when there is none).
  WiredAddress(std::string interface, std::string address, std::optional<std::uint32_t> interfaceIndex = std::nullopt);

  // "en5/14/169.254.20.7": per-link state everywhere is keyed by it.
  std::string id() const;
  // "en5 — 169.254.20.7".
  std::string label() const;

  bool operator==(const WiredAddress&) const = default;
};

// The ids of the links, to tell whether two lists hold the same links.
std::set<std::string> linkIDSet(const std::vector<WiredAddress>& links);

}  // namespace olvani
