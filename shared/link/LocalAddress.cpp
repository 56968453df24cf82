/*
 * Finds the addresses a cable session could use and puts them in offer order. list() walks the
 * system's interface list, drops interfaces that are not running and IPv6 addresses that a
 * separate netlink dump reports as unusable, and turns the rest into numeric text. cableCandidates
 * then selects and sorts using that text alone, without asking the system anything. Routable
 * addresses have to stay in the list until that step, because they are what rules an interface
 * out.
 */
#include "shared/link/LocalAddress.h"

#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

#include "shared/link/CableAddress.h"

namespace olvani {
namespace {

using Ipv6Key = std::pair<unsigned, std::array<std::uint8_t, 16>>;

// IPv6 addresses the kernel still tests for duplicates, or found duplicated: (index, address).
// Read from a netlink address dump; every length in the reply is checked before use. An
// unreadable dump leaves the set empty.
std::set<Ipv6Key> unusableIPv6Addresses() {
  std::set<Ipv6Key> result;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return result;
  timeval timeout{1, 0};
  // A dump that stalls makes recv fail after one second, which ends the loop with whatever was
  // gathered, so list() cannot hang here.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET6;
  if (send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    close(fd);
    return result;
  }
  // Static storage keeps 64 KiB off the stack, and one buffer per thread keeps concurrent calls
  // apart. The alignment is needed because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) static thread_local char buffer[65536];
  bool done = false;
  while (!done) {
    ssize_t length = recv(fd, buffer, sizeof buffer, 0);
    if (length <= 0) break;
    int remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // The length test also keeps the subtraction for attributesLength below from wrapping.
      if (message->nlmsg_type != RTM_NEWADDR || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      auto* body = static_cast<ifaddrmsg*>(NLMSG_DATA(message));
      // The header field holds only the low eight flag bits. An IFA_FLAGS attribute, when present,
      // carries all 32 and replaces them.
      std::uint32_t flags = body->ifa_flags;
      int attributesLength = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
      const std::uint8_t* address = nullptr;
      for (auto* attribute = IFA_RTA(body); RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
          std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
        } else if (attribute->rta_type == IFA_ADDRESS && RTA_PAYLOAD(attribute) == 16) {
          address = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
        }
      }
      if (body->ifa_family != AF_INET6 || address == nullptr) continue;
      if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) {
        // The index belongs in the key because the same link-local address may exist on several
        // interfaces, usable on one and duplicated on another.
        Ipv6Key key{body->ifa_index, {}};
        std::memcpy(key.second.data(), address, 16);
        result.insert(key);
      }
    }
  }
  close(fd);
  return result;
}

bool isRoutable(const std::string& address) {
  return !CableAddress::isLinkLocal(address) && address != "0.0.0.0" && address != "::";
}

std::string rank(const LocalAddress& a) {
  return std::string(CableAddress::isIPv6(a.address) ? "0" : "1") + (a.interface.rfind("bridge", 0) == 0 ? "0" : "1") +
         a.interface + "/" + a.address;
}

}  // namespace

std::vector<LocalAddress> LocalAddress::list() {
  ifaddrs* entries = nullptr;
  if (getifaddrs(&entries) != 0 || entries == nullptr) return {};
  auto unusable = unusableIPv6Addresses();
  std::vector<LocalAddress> found;
  for (ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also returns entries without an address.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // Up alone is not enough: a port with no cable plugged in can be up without running.
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
    if (family == AF_INET6 && !unusable.empty()) {
      // if_nametoindex gives 0 when the interface has just vanished. No interface has index 0, so
      // the lookup finds nothing and the address stays in.
      Ipv6Key key{if_nametoindex(entry->ifa_name), {}};
      std::memcpy(key.second.data(), &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
      if (unusable.count(key)) continue;
    }
    char text[NI_MAXHOST] = {};
    socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(entry->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string address(text);
    // A link-local IPv6 address comes back with its scope, such as fe80::1%en5. Without a '%',
    // find returns npos and substr keeps the whole text.
    address = address.substr(0, address.find('%'));
    found.push_back({entry->ifa_name, address});
  }
  freeifaddrs(entries);
  return cableCandidates(found);
}

std::vector<LocalAddress> LocalAddress::cableCandidates(const std::vector<LocalAddress>& addresses) {
  std::unordered_set<std::string> routed;
  for (const auto& a : addresses) {
    if (isRoutable(a.address)) routed.insert(a.interface);
  }
  std::vector<LocalAddress> kept;
  for (const auto& a : addresses) {
    if (CableAddress::isLinkLocal(a.address) && !routed.count(a.interface)) kept.push_back(a);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LocalAddress& a, const LocalAddress& b) { return rank(a) < rank(b); });
  return kept;
}

}  // namespace olvani
