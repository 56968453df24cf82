// The datagram sealing both encrypted side channels share: layout, sequence rules, refusals and
// the two moments at which a channel may commit a sequence number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "shared/channels/DatagramCipher.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/SecureChannel.h"

namespace olvani {
namespace {

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

Bytes fromHex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes bytesOf(std::string_view text) {
  return Bytes(asBytes(text).begin(), asBytes(text).end());
}

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::size_t soundMaximum = 1044;

// Datagrams computed independently of this code (a general-purpose AES-GCM implementation)
// with the key 00 01 … 1F: the wire form the other end relies on.
TEST(DatagramCipher, MatchesIndependentlyComputedDatagramsForBothLabels) {
  struct Case {
    std::string_view label;
    std::uint64_t sequence;
    Bytes plaintext;
    std::string_view datagram;
  };
  const Case cases[] = {
      {cursorDatagramLabel,
       1,
       {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF},
       "00000000000000000000000114d6bffcbb0b460bee09f234cc14b125587252afe08e"},
      {audioDatagramLabel, 7, bytesOf("sound"), "00000000000000000000000793026671738c884f454cfea6f17e033d634f26573f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    DatagramCipher sender(counting(32), c.label, soundMaximum);
    Bytes datagram;
    for (std::uint64_t i = 0; i < c.sequence; ++i) datagram = sender.seal(c.plaintext);
    EXPECT_EQ(datagram, fromHex(c.datagram));

    DatagramCipher receiver(counting(32), c.label, soundMaximum);
    auto opened = receiver.open(fromHex(c.datagram));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sequence, c.sequence);
    EXPECT_EQ(opened->plaintext, c.plaintext);
  }
}

TEST(DatagramCipher, SequenceStartsAtOneAndRisesByOnePerSeal) {
  DatagramCipher cipher(counting(32), audioDatagramLabel, soundMaximum);
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    const Bytes datagram = cipher.seal(bytesOf("abc"));
    ASSERT_EQ(datagram.size(), 3u + DatagramCipher::overhead);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(loadBE64(datagram.data() + 4), expected);
    EXPECT_EQ(cipher.sent(), expected);
  }
}

TEST(DatagramCipher, RefusesWrongKeysAndOversizedPlaintexts) {
  for (std::size_t size : {0, 16, 31, 33}) {
    EXPECT_THAT([&] { DatagramCipher(Bytes(size, 1), audioDatagramLabel, soundMaximum); },
                ThrowsMessage<CorvelError>(StrEq("Invalid datagram key.")))
        << size;
  }
  DatagramCipher cipher(counting(32), audioDatagramLabel, soundMaximum);
  EXPECT_THAT([&] { cipher.seal(Bytes(soundMaximum + 1)); }, ThrowsMessage<CorvelError>(StrEq("Datagram too large.")));
  EXPECT_EQ(cipher.sent(), 0u);
  EXPECT_EQ(cipher.seal(Bytes(soundMaximum)).size(), 1072u);
}

// One sender, one receiver of the same key and label: each case changes one thing about a
// genuine datagram, or about the receiver, and the datagram must not open.
struct Refusal {
  const char* name;
  // Returns the datagram to offer, given a receiver that already accepted sequence 5 and the
  // genuine datagrams with sequence numbers 1 to 8 (index 0 is sequence 1).
  Bytes (*make)(const std::vector<Bytes>& genuine);
};

Bytes withByte(Bytes bytes, std::size_t index, std::uint8_t xorWith) {
  bytes[index] ^= xorWith;
  return bytes;
}

const Refusal refusals[] = {
    {"ShorterThanTheSmallestDatagram", [](const auto&) { return Bytes(28, 0); }},
    {"LongerThanTheLargestDatagram", [](const auto&) { return Bytes(soundMaximum + 29, 0); }},
    {"NonZeroPrefix", [](const auto& g) { return withByte(g[6], 0, 0x01); }},
    {"NonZeroLastPrefixByte", [](const auto& g) { return withByte(g[6], 3, 0x80); }},
    {"ReplayOfTheAcceptedSequence", [](const auto& g) { return g[4]; }},
    {"OlderSequence", [](const auto& g) { return g[2]; }},
    {"SequenceZero", [](const auto& g) { return withByte(g[6], 11, 0x07); }},
    {"AlteredTag", [](const auto& g) { return withByte(g[6], g[6].size() - 1, 0x01); }},
    {"AlteredCiphertext", [](const auto& g) { return withByte(g[6], 12, 0x40); }},
    {"SequenceMovedUp", [](const auto& g) { return withByte(g[6], 11, 0x10); }},
    {"Truncated", [](const auto& g) { return Bytes(g[6].begin(), g[6].end() - 1); }},
};

class DatagramRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DatagramRefusal, DoesNotOpenAndChangesNothing) {
  DatagramCipher sender(counting(32), audioDatagramLabel, soundMaximum);
  DatagramCipher receiver(counting(32), audioDatagramLabel, soundMaximum);
  std::vector<Bytes> genuine;
  for (int i = 0; i < 8; ++i) genuine.push_back(sender.seal(bytesOf("payload")));
  receiver.accept(5);

  EXPECT_FALSE(receiver.open(GetParam().make(genuine)));
  EXPECT_EQ(receiver.received(), 5u);
  // The receiver still takes the next genuine datagram.
  auto next = receiver.open(genuine[6]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, 7u);
}

INSTANTIATE_TEST_SUITE_P(DatagramCipher, DatagramRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DatagramCipher, OpensOnlyWithTheSameKeyAndLabel) {
  DatagramCipher sender(counting(32), cursorDatagramLabel, soundMaximum);
  const Bytes datagram = sender.seal(bytesOf("position"));
  Bytes otherKey = counting(32);
  otherKey[31] ^= 1;
  DatagramCipher wrongKey(otherKey, cursorDatagramLabel, soundMaximum);
  DatagramCipher wrongLabel(counting(32), audioDatagramLabel, soundMaximum);
  DatagramCipher right(counting(32), cursorDatagramLabel, soundMaximum);
  EXPECT_FALSE(wrongKey.open(datagram));
  EXPECT_FALSE(wrongLabel.open(datagram));
  EXPECT_TRUE(right.open(datagram));
}

// The sound channel commits a number as soon as the datagram authenticates: a replay of it is
// refused even when its plaintext was of no use.
TEST(DatagramCipher, AcceptingOnAuthenticationRefusesTheReplay) {
  DatagramCipher sender(counting(32), audioDatagramLabel, soundMaximum);
  DatagramCipher receiver(counting(32), audioDatagramLabel, soundMaximum);
  const Bytes datagram = sender.seal(bytesOf("not a packet"));
  auto opened = receiver.open(datagram);
  ASSERT_TRUE(opened);
  receiver.accept(opened->sequence);
  EXPECT_EQ(receiver.received(), 1u);
  EXPECT_FALSE(receiver.open(datagram));
}

// The pointer channel commits only once the plaintext parses: an opened datagram that is never
// accepted leaves the window where it was, and opening alone moves nothing.
TEST(DatagramCipher, OpeningWithoutAcceptingLeavesTheSequenceOpen) {
  DatagramCipher sender(counting(32), cursorDatagramLabel, 6);
  DatagramCipher receiver(counting(32), cursorDatagramLabel, 6);
  const Bytes first = sender.seal(Bytes(6, 9));
  const Bytes second = sender.seal(Bytes(6, 9));
  ASSERT_TRUE(receiver.open(second));
  EXPECT_EQ(receiver.received(), 0u);
  EXPECT_TRUE(receiver.open(first));
  receiver.accept(2);
  EXPECT_FALSE(receiver.open(first));
  // Accepting never lowers the mark.
  receiver.accept(1);
  EXPECT_EQ(receiver.received(), 2u);
}

}  // namespace
}  // namespace olvani
