// The pointer channel's plaintext and datagrams: byte vectors, the round trip and the refusals,
// above all that only a datagram that authenticates and parses moves the sequence window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "shared/channels/CursorCipher.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/SecureChannel.h"

namespace olvani {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

Bytes key(std::uint8_t fill = 0x5A) {
  return Bytes(32, fill);
}

TEST(CursorPosition, ConstructorClampsAndZeroesWhatIsNotFinite) {
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {{1.5, 1}, {-0.2, 0}, {nan, 0}, {inf, 0}, {-inf, 0}, {0.25, 0.25}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    const CursorPosition position(c.in, c.in, true);
    EXPECT_EQ(position.x, c.out) << c.in;
    EXPECT_EQ(position.y, c.out) << c.in;
  }
}

TEST(CursorPosition, WritesSixBytesRoundingHalvesAwayFromZero) {
  struct Case {
    CursorPosition position;
    Bytes bytes;
  };
  const Case cases[] = {
      {{0, 1, false}, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
      // 0.5 × 65535 is 32767.5, written as 32768.
      {{0.5, 0.5, true}, {0x01, 0x01, 0x80, 0x00, 0x80, 0x00}},
      {{1.5, -0.2, true}, {0x01, 0x01, 0xFF, 0xFF, 0x00, 0x00}},
      {{nan, inf, true}, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
      // Just below a half: 0.5 - 1/131070 × 65535 = 32767.0 → 32767.
      {{0.5 - 1.0 / 131070, 1.0 / 65535, false}, {0x01, 0x00, 0x7F, 0xFF, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.position.data(), c.bytes) << c.position.x << ", " << c.position.y;
  }
  // Fields set directly, past the constructor, still write in range.
  CursorPosition direct;
  direct.x = 7;
  direct.y = nan;
  EXPECT_EQ(direct.data(), (Bytes{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST(CursorPosition, ReadsBackAndRefusesMalformedPlaintexts) {
  auto read = CursorPosition::fromData(Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, CursorPosition(0, 1, false));

  auto half = CursorPosition::fromData(Bytes{0x01, 0x01, 0x80, 0x00, 0x40, 0x00});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->x, 32768 / 65535.0);
  EXPECT_EQ(half->y, 16384 / 65535.0);
  EXPECT_TRUE(half->visible);

  const Bytes refused[] = {
      {0x02, 0x00, 0x00, 0x00, 0x00, 0x00},        // version 2
      {0x01, 0x02, 0x00, 0x00, 0x00, 0x00},        // visible byte 2
      {0x01, 0x00, 0x00, 0x00, 0x00},              // 5 bytes
      {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 7 bytes
      {},
  };
  for (const auto& bytes : refused) EXPECT_FALSE(CursorPosition::fromData(bytes)) << bytes.size();
}

TEST(CursorCipher, RoundTripStartsAtSequenceOneWithThirtyFourBytes) {
  CursorCipher host(key());
  CursorCipher viewer(key());
  const CursorPosition positions[] = {{0.25, 0.75, true}, {0, 1, false}, {1, 0, true}};
  for (std::uint64_t i = 0; i < 3; ++i) {
    const Bytes datagram = host.seal(positions[i]);
    ASSERT_EQ(datagram.size(), 34u);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(loadBE64(datagram.data() + 4), i + 1);
    auto opened = viewer.open(datagram);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data(), positions[i].data());
    EXPECT_EQ(viewer.received(), i + 1);
  }
}

TEST(CursorCipher, RefusesAKeyOfAnotherLength) {
  for (std::size_t size : {0, 31, 33}) {
    EXPECT_THAT([&] { CursorCipher cipher(Bytes(size, 1)); }, ThrowsMessage<CorvelError>(StrEq("Invalid cursor key.")))
        << size;
  }
}

// A datagram sealed with the right key and label over any 6 bytes: what a sender with the key,
// but a broken or newer plaintext, would send.
Bytes sealedPlaintext(ByteView plaintext, std::uint64_t sequence) {
  DatagramCipher cipher(key(), cursorDatagramLabel, CursorPosition::size);
  Bytes datagram;
  for (std::uint64_t i = 0; i < sequence; ++i) datagram = cipher.seal(plaintext);
  return datagram;
}

struct Refusal {
  const char* name;
  // Given genuine datagrams with sequence numbers 1 to 8 (index 0 is 1), after 1 to 5 were
  // accepted: the datagram to offer.
  Bytes (*make)(const std::vector<Bytes>& genuine);
};

Bytes flipped(Bytes bytes, std::size_t index) {
  bytes[index] ^= 0x01;
  return bytes;
}

const Refusal refusals[] = {
    {"ThirtyThreeBytes", [](const auto& g) { return Bytes(g[6].begin(), g[6].end() - 1); }},
    {"ThirtyFiveBytes",
     [](const auto& g) {
       Bytes longer = g[6];
       longer.push_back(0);
       return longer;
     }},
    {"NonZeroPrefix", [](const auto& g) { return flipped(g[6], 2); }},
    {"Replayed", [](const auto& g) { return g[4]; }},
    {"Older", [](const auto& g) { return g[2]; }},
    {"AlteredTag", [](const auto& g) { return flipped(g[6], 33); }},
    {"AlteredCiphertext", [](const auto& g) { return flipped(g[6], 12); }},
    {"WrongKey",
     [](const auto&) {
       CursorCipher other(key(0x11));
       for (int i = 0; i < 6; ++i) other.seal({0.5, 0.5, true});
       return other.seal({0.5, 0.5, true});
     }},
    {"ForgedHighSequence",
     [](const auto& g) {
       Bytes forged = g[6];
       storeBE64(forged.data() + 4, std::numeric_limits<std::uint64_t>::max());
       return forged;
     }},
    {"GoodTagOverVersionTwo",
     [](const auto&) {
       return sealedPlaintext(Bytes{2, 1, 0, 0, 0, 0}, 1000);
     }},
    {"GoodTagOverVisibleTwo",
     [](const auto&) {
       return sealedPlaintext(Bytes{1, 2, 0, 0, 0, 0}, 1000);
     }},
};

class CursorRefusal : public ::testing::TestWithParam<Refusal> {};

// Whatever the refused datagram claims, the window stays where the last genuine position put
// it, and the next genuine datagram still opens.
TEST_P(CursorRefusal, DropsItAndKeepsTheWindow) {
  CursorCipher host(key());
  CursorCipher viewer(key());
  std::vector<Bytes> genuine;
  for (int i = 1; i <= 8; ++i) genuine.push_back(host.seal({i / 8.0, 0.5, true}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(viewer.open(genuine[i]));

  EXPECT_FALSE(viewer.open(GetParam().make(genuine)));
  EXPECT_EQ(viewer.received(), 5u);
  auto next = viewer.open(genuine[6]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data(), CursorPosition(7 / 8.0, 0.5, true).data());
  EXPECT_EQ(viewer.received(), 7u);
}

INSTANTIATE_TEST_SUITE_P(CursorCipher, CursorRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CursorCipher, SequenceZeroAndRepeatsNeverOpen) {
  CursorCipher viewer(key());
  // Sequence 0 is below every number a sender uses: refused on a fresh cipher.
  Bytes zero = sealedPlaintext(CursorPosition(0.1, 0.2, true).data(), 1);
  storeBE64(zero.data() + 4, 0);
  EXPECT_FALSE(viewer.open(zero));

  CursorCipher host(key());
  const Bytes five = [&] {
    Bytes d;
    for (int i = 0; i < 5; ++i) d = host.seal({0.5, 0.5, true});
    return d;
  }();
  const Bytes three = sealedPlaintext(CursorPosition(0.3, 0.3, true).data(), 3);
  EXPECT_TRUE(viewer.open(five));
  EXPECT_FALSE(viewer.open(five));
  EXPECT_FALSE(viewer.open(three));  // authentic, but older than 5
}

}  // namespace
}  // namespace olvani
