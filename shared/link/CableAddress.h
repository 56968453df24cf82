// Tests on numeric address text that decide what counts as a cable link address.
#pragma once

#include <string_view>

namespace olvani {

// Address text everywhere in the system is numeric: dotted IPv4 or IPv6, without a zone suffix
// and without brackets. These tests hold no state and may run on any thread.
struct CableAddress {
  // True for IPv6 text; text with "%", "[" or "]" never qualifies.
  static bool isIPv6(std::string_view text);
  // True for 169.254.1.0 to 169.254.254.255 (dotted, leading zeros allowed) or fe80::/10.
  static bool isLinkLocal(std::string_view text);
  // True when both texts are IPv6, or neither is.
  static bool sameFamily(std::string_view a, std::string_view b);
  // The dotted IPv4 half of isLinkLocal: four non-empty decimal groups of 0 to 255, the first
  // 169, the second 254 and the third 1 to 254. The invitation's own test forwards here.
  static bool isLinkLocalIPv4(std::string_view text);
};

}  // namespace olvani
