/*
 * Classifies numeric address text without any lookup. IPv4 text is split and checked by hand,
 * while IPv6 text goes to inet_pton once zones and brackets are ruled out. isLinkLocal tries the
 * IPv4 form first, so text that fits neither form is simply not link-local.
 */
#include "shared/link/CableAddress.h"

#include <arpa/inet.h>

#include <string>

namespace olvani {
namespace {

bool hasZoneOrBrackets(std::string_view text) {
  return text.find_first_of("%[]") != std::string_view::npos;
}

bool parseIPv6(std::string_view text, in6_addr& out) {
  if (hasZoneOrBrackets(text)) return false;
  std::string copy(text);  // inet_pton needs a terminated string, and text may hold a NUL
  if (copy.size() != std::char_traits<char>::length(copy.c_str())) return false;
  return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

// A decimal group of 1 or more ASCII digits whose value lies in 0 to 255.
bool parseOctet(std::string_view piece, int& value) {
  if (piece.empty()) return false;
  value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value never passes 2559 and a long run of digits cannot
    // overflow.
    if (value > 255) return false;
  }
  return true;
}

}  // namespace

bool CableAddress::isIPv6(std::string_view text) {
  in6_addr address{};
  return parseIPv6(text, address);
}

bool CableAddress::isLinkLocalIPv4(std::string_view text) {
  int values[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.', start);
    bool last = i == 3;
    // 169.254.1 fails at i == 2, where no dot is left, and 169.254.1.2.3 at i == 3, where one
    // still is.
    if (last != (dot == std::string_view::npos)) return false;  // exactly four pieces
    std::string_view piece = text.substr(start, last ? std::string_view::npos : dot - start);
    if (!parseOctet(piece, values[i])) return false;
    start = dot + 1;
  }
  return values[0] == 169 && values[1] == 254 && values[2] >= 1 && values[2] <= 254;
}

bool CableAddress::isLinkLocal(std::string_view text) {
  if (isLinkLocalIPv4(text)) return true;
  in6_addr address{};
  if (!parseIPv6(text, address)) return false;
  // The mask keeps the top two bits, so fe80 to febf match and fec0 does not.
  return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

bool CableAddress::sameFamily(std::string_view a, std::string_view b) {
  return isIPv6(a) == isIPv6(b);
}

}  // namespace olvani
