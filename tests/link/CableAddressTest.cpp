/*
 * Checks the text rules for cable addresses and the way a WiredAddress names itself and finds its
 * interface index. The address tests are tables of literal strings, so a new rule needs just
 * another row.
 */
#include <gtest/gtest.h>

#include "shared/link/CableAddress.h"
#include "shared/link/WiredAddress.h"

namespace olvani {
namespace {

struct TextCase {
  const char* text;
  bool expected;
};

TEST(CableAddress_IsIPv6, AcceptsPlainIPv6Only) {
  // A zone suffix or brackets make the text something other than a plain address, so both are
  // refused.
  const TextCase cases[] = {
      {"fe80::1", true},    {"::1", true},          {"2001:db8::2", true}, {"fe80::1%en5", false},
      {"[fe80::1]", false}, {"169.254.1.1", false}, {"", false},           {"fe80::g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CableAddress::isIPv6(c.text), c.expected) << c.text;
}

TEST(CableAddress_IsLinkLocal, AcceptsOnlyCableRangesOfBothFamilies) {
  // IPv6 link-local is fe80::/10, so febf::1 is the last block inside and fec0::1 lies outside.
  // For IPv4 the third number must be 1 to 254.
  const TextCase cases[] = {
      {"fe80::1", true},        {"febf::1", true},      {"fec0::1", false},     {"fe80::1%en5", false},
      {"[fe80::1]", false},     {"169.254.1.0", true},  {"169.254.0.1", false}, {"169.254.254.255", true},
      {"169.254.255.1", false}, {"192.168.1.5", false}, {"2001:db8::1", false}, {"::", false},
      {"0.0.0.0", false},       {"fe00::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CableAddress::isLinkLocal(c.text), c.expected) << c.text;
}

TEST(CableAddress_IsLinkLocalIPv4, FollowsTheDottedRules) {
  // Leading zeros are accepted, so 0000255 reads as 255, while the long row of nines must be
  // refused rather than wrap into range. Signs, spaces and empty parts are refused.
  const TextCase cases[] = {
      {"169.254.1.0", true},
      {"169.254.254.255", true},
      {"169.254.01.7", true},
      {"169.254.0.9", false},
      {"169.254.255.1", false},
      {"169.254.1", false},
      {"169.254.1.1.", false},
      {"169.254.1.256", false},
      {"169.254..1", false},
      {"169.254.1.+1", false},
      {" 169.254.1.1", false},
      {"169.254.1.1.1", false},
      {"169.254.1.0000255", true},
      {"169.254.1.99999999999999999999", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CableAddress::isLinkLocalIPv4(c.text), c.expected) << c.text;
}

TEST(CableAddress_SameFamily, ComparesTheIPv6Answer) {
  EXPECT_FALSE(CableAddress::sameFamily("fe80::1", "169.254.3.4"));
  EXPECT_TRUE(CableAddress::sameFamily("169.254.3.4", "169.254.9.9"));
  EXPECT_TRUE(CableAddress::sameFamily("fe80::1", "fe80::2"));
  // Text that is no address counts as not IPv6, just like the IPv4 address beside it.
  EXPECT_TRUE(CableAddress::sameFamily("not an address", "169.254.9.9"));
}

TEST(WiredAddress, IdAndLabelNameInterfaceIndexAndAddress) {
  WiredAddress link("en5", "169.254.20.7", 14);
  // The index is part of the id but not of the label.
  EXPECT_EQ(link.id(), "en5/14/169.254.20.7");
  EXPECT_EQ(link.label(), "en5 \u2014 169.254.20.7");
}

TEST(WiredAddress, LooksTheIndexUpWhenNoneIsGiven) {
  EXPECT_EQ(WiredAddress("wq_no_such_if", "169.254.20.7").interfaceIndex, 0u);
  EXPECT_NE(WiredAddress("lo", "127.0.0.1").interfaceIndex, 0u);
  // An explicit 0 differs from leaving the index out: it suppresses the lookup.
  EXPECT_EQ(WiredAddress("lo", "127.0.0.1", 0).interfaceIndex, 0u);  // a given index is kept
}

}  // namespace
}  // namespace olvani
