// The computer's numeric interface addresses, and the rule that picks the cable candidates.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace olvani {

struct LocalAddress {
  std::string interface;  // such as en5
  std::string address;    // numeric, without scope suffix

  std::string id() const { return interface + "/" + address; }
  std::string label() const { return interface + " \u2014 " + address; }
  bool operator==(const LocalAddress&) const = default;

  // The cable candidates among the addresses of interfaces that are up and running, in offer
  // order. IPv6 addresses that are still tentative or failed duplicate detection are left out:
  // nothing can bind them. Empty when the system's list cannot be read.
  static std::vector<LocalAddress> list();
  // Keeps the link-local addresses of interfaces without a routable address and orders them:
  // IPv6 first, bridges first within a family, then by interface name and address text.
  static std::vector<LocalAddress> cableCandidates(const std::vector<LocalAddress>& addresses);
};

}  // namespace olvani

template <>
struct std::hash<olvani::LocalAddress> {
  std::size_t operator()(const olvani::LocalAddress& a) const noexcept {
    std::size_t h = std::hash<std::string>{}(a.interface);
    return h ^ (std::hash<std::string>{}(a.address) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
