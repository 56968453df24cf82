// Invitation texts, the dotted cable-address test and the hexadecimal conversions.
#include <gtest/gtest.h>

#include "shared/foundation/CorvelError.h"
#include "shared/link/Invitation.h"

namespace olvani {
namespace {

// The digits spell the bytes 0 to 31 in order, so a lost, swapped or shifted byte changes the key
// that comes back. They are in lower case because the tests also use them as the expected output
// of text().
const std::string keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* paste = "Paste the full invitation copied from the Viewer.";
const char* select = "Select the Viewer's 169.254.x.x cable address.";

// Turns a refusal into its sentence so that one table can compare reasons. An accepted text comes
// back as "accepted", which matches neither sentence and so fails its case with a readable
// message.
std::string failure(std::string_view text) {
  try {
    Invitation::fromText(text);
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "accepted";
}

// The table holds the third number to 1 through 254, while the fourth may run from 0 to 255.
// Leading zeros pass, but signs, spaces, and missing or extra parts do not.
TEST(Invitation, DottedCableAddressTest) {
  const struct {
    const char* text;
    bool cable;
  } cases[] = {
      {"169.254.1.0", true},   {"169.254.254.255", true}, {"169.254.01.7", true},
      {"169.254.0.9", false},  {"169.254.255.1", false},  {"169.254.1", false},
      {"169.254.1.1.", false}, {"169.254.1.256", false},  {"169.254.1.1.1", false},
      {".169.254.1.1", false}, {"169.254.1.-1", false},   {"169.254.1.+1", false},
      {"169.254.1. 1", false}, {"10.254.1.1", false},     {"", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Invitation::isLinkLocal(c.text), c.cable) << c.text;
}

TEST(Invitation, TextRoundTripsWithLowerCaseKey) {
  const Invitation invitation("169.254.20.7", *bytesFromHex(keyHex));
  EXPECT_EQ(invitation.text(), "olvani://169.254.20.7/" + keyHex);
  const Invitation back = Invitation::fromText(invitation.text());
  EXPECT_EQ(back.address(), "169.254.20.7");
  EXPECT_EQ(back.key(), invitation.key());
}

// Upper case is accepted on the way in, but text() writes lower case again.
TEST(Invitation, AcceptsUpperCaseKeyAndSurroundingWhitespace) {
  std::string upper = keyHex;
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Invitation invitation = Invitation::fromText("  \n\tolvani://169.254.3.4/" + upper + "\r\n");
  EXPECT_EQ(invitation.key(), *bytesFromHex(keyHex));
  EXPECT_EQ(invitation.text(), "olvani://169.254.3.4/" + keyHex);
}

// Numbers with leading zeros are read as decimal, not octal: "010" becomes 10, not 8. Parsing and
// the constructor both normalise.
TEST(Invitation, KeepsTheAddressInItsCanonicalForm) {
  EXPECT_EQ(Invitation::fromText("olvani://169.254.01.007/" + keyHex).address(), "169.254.1.7");
  EXPECT_EQ(Invitation("169.254.010.0", Bytes(32, 1)).address(), "169.254.10.0");
}

// A text of the wrong shape gets the paste sentence. One that reads as an invitation but has no
// cable address, or no key of 32 bytes, gets the select sentence. Dropping one digit leaves 63,
// which is no whole number of bytes, while dropping two leaves a well-formed key of 31. The
// overlong case has 21 + 64 + 60 = 145 characters.
TEST(Invitation, RefusesMalformedTextsWithTheRightSentence) {
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"olvani://169.254.3.4:51985/" + keyHex, paste},  // port
      {"olvani://me@169.254.3.4/" + keyHex, paste},     // user
      {"olvani://me:pw@169.254.3.4/" + keyHex, paste},  // user and password
      {"olvani://169.254.3.4/" + keyHex + "?x=1", paste},
      {"olvani://169.254.3.4/" + keyHex + "#top", paste},
      {"http://169.254.3.4/" + keyHex, paste},
      {"olvani:169.254.3.4/" + keyHex, paste},
      {"olvani:///" + keyHex, paste},                       // no host
      {"olvani://169.254.3.4/" + keyHex.substr(1), paste},  // odd digit count
      {"olvani://169.254.3.4/" + keyHex.substr(2) + "zz", paste},
      {"olvani://169.254.3.4/" + keyHex + std::string(60, '0'), paste},  // more than 128 bytes
      {"olvani://169.254.3.4/ " + keyHex, paste},
      {"olvani://169.254.3.4", select},  // no key path
      {"olvani://169.254.3.4/", select},
      {"olvani://169.254.3.4/" + keyHex.substr(2), select},  // 31-byte key
      {"olvani://10.0.0.1/" + keyHex, select},
      {"olvani://[fe80::1]/" + keyHex, select},
      {"olvani://host.local/" + keyHex, select},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.reason) << c.text;
}

TEST(Invitation, ConstructorRefusesNonCableAddressesAndWrongKeys) {
  EXPECT_THROW(Invitation("169.254.0.1", Bytes(32, 1)), CorvelError);
  EXPECT_THROW(Invitation("169.254.1.1", Bytes(33, 1)), CorvelError);
  // The control case: with both arguments valid nothing is thrown, so the two refusals above come
  // from the one argument that differs.
  EXPECT_NO_THROW(Invitation("169.254.1.1", Bytes(32, 1)));
}

TEST(Hex, ConvertsBothWays) {
  EXPECT_EQ(hexString(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(hexString(Bytes{}), "");
  // Empty text is a valid conversion to no bytes, which the optional keeps apart from std::nullopt
  // for a refused text.
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},         {"00abFF", Bytes{0x00, 0xab, 0xff}},
      {"abc", std::nullopt}, {"zz", std::nullopt},
      {"0g", std::nullopt},  {" 0", std::nullopt},
      {"-1", std::nullopt},  {"7F", Bytes{0x7f}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesFromHex(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace olvani
