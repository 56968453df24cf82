// The sound datagram's plaintext and the sound status record: byte layouts, clamps and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/channels/AudioPacket.h"
#include "shared/channels/AudioStatus.h"

namespace olvani {
namespace {

// Pins the byte layout of the sound packet and the status record, and what their constructors and
// readers do with values out of range. The packet tests build on ramp for sample data and on
// packetBytes for a valid encoding that a callback can then damage. Constructors adjust some
// values, while fromData refuses a bad datagram instead of repairing it, so the two are tested
// apart. Samples from ramp are interleaved two per frame, and their values wrap in 16 bits from
// index 462 on, which does no harm because the tests only compare them.
std::vector<std::int16_t> ramp(int frames) {
  std::vector<std::int16_t> samples(2 * static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 97 - 12000);
  return samples;
}

// A well-formed packet's bytes with one header field changed.
Bytes packetBytes(int frames, const std::function<void(Bytes&)>& change = {}) {
  // The values here all lie within the reader's limits, so a refusal in a test comes from the
  // change alone. Without a change the bytes are returned as encoded.
  Bytes bytes = AudioPacket(false, 0.25, 48'000, 20, 7, ramp(frames)).data();
  if (change) change(bytes);
  return bytes;
}

TEST(AudioPacket, WritesTheHeaderBigEndianAndReadsBackAnEqualPacket) {
  const AudioPacket packet(false, 0.5, 48'000, 40, 1'000, ramp(256));
  const Bytes bytes = packet.data();
  // 20 header bytes plus 256 frames of two 16-bit samples: 20 + 256 * 4 = 1044.
  ASSERT_EQ(bytes.size(), 1044u);
  // Volume travels in thousandths, so 0.5 becomes 500, or 0x01F4. The rate 48000 is 0x0000BB80 and
  // the delay 40 is 0x0028.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 10),
            (Bytes{0x01, 0x00, 0x01, 0xF4, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x28}));
  EXPECT_EQ(Bytes(bytes.begin() + 10, bytes.begin() + 18), (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE8}));
  // 256 frames is 0x0100, so swapped count bytes would show here.
  EXPECT_EQ(bytes[18], 0x01);
  EXPECT_EQ(bytes[19], 0x00);
  EXPECT_EQ(packet.frames(), 256);
  EXPECT_EQ(AudioPacket::fromData(bytes), packet);

  const AudioPacket muted(true, 1, 192'000, 1000, std::numeric_limits<std::uint64_t>::max(), ramp(1));
  EXPECT_EQ(muted.data()[1], 1);
  EXPECT_EQ(AudioPacket::fromData(muted.data()), muted);
}

TEST(AudioPacket, SamplesTravelLittleEndian) {
  const AudioPacket packet(false, 1, 8'000, 0, 0, {0x1234, -2});
  const Bytes bytes = packet.data();
  ASSERT_EQ(bytes.size(), 24u);
  // Unlike the header fields, samples put the low byte first: -2 is 0xFFFE and is written FE FF.
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.end()), (Bytes{0x34, 0x12, 0xFE, 0xFF}));
  EXPECT_EQ(AudioPacket::fromData(bytes)->samples, (std::vector<std::int16_t>{0x1234, -2}));
}

TEST(AudioPacket, ConstructorClampsVolumeAndDelayOnly) {
  struct Case {
    double volume;
    int delay;
    double storedVolume;
    int storedDelay;
    std::uint16_t volumeField;
  };
  // Non-finite volumes become full volume, even negative infinity, so that check has to come
  // before the clamp to 0..1. The stored volume keeps its precision; rounding happens only in the
  // encoded field, where 0.9995 gives 999.5 and then 1000.
  const Case cases[] = {
      {std::nan(""), 40, 1, 40, 1000},
      {std::numeric_limits<double>::infinity(), 40, 1, 40, 1000},
      {-std::numeric_limits<double>::infinity(), 40, 1, 40, 1000},
      {-0.2, -5, 0, 0, 0},
      {1.7, 5000, 1, 1000, 1000},
      {0.0005, 1001, 0.0005, 1000, 1},  // half a thousandth rounds away from zero
      {0.0004, 999, 0.0004, 999, 0},
      {0.9995, 0, 0.9995, 0, 1000},
  };
  for (const auto& c : cases) {
    // A rate of 7 is below what the reader accepts, so this test inspects the encoded bytes and
    // doesn't read them back.
    const AudioPacket packet(false, c.volume, 7, c.delay, 3, {1, 2});
    EXPECT_EQ(packet.volume, c.storedVolume) << c.volume;
    EXPECT_EQ(packet.delayMilliseconds, c.storedDelay) << c.delay;
    EXPECT_EQ(packet.sampleRate, 7) << "the rate is stored as given";
    const Bytes bytes = packet.data();
    EXPECT_EQ(loadBE16(bytes.data() + 2), c.volumeField) << c.volume;
    EXPECT_EQ(loadBE16(bytes.data() + 8), c.storedDelay);
  }
}

TEST(AudioPacket, ReaderRefusesEveryMalformedPacket) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"header only", packetBytes(1, [](Bytes& b) { b.resize(20); })},
      {"version 0", packetBytes(4, [](Bytes& b) { b[0] = 0; })},
      {"version 2", packetBytes(4, [](Bytes& b) { b[0] = 2; })},
      {"muted byte 2", packetBytes(4, [](Bytes& b) { b[1] = 2; })},
      {"volume 1001", packetBytes(4, [](Bytes& b) { storeBE16(b.data() + 2, 1001); })},
      {"rate 7999", packetBytes(4, [](Bytes& b) { storeBE32(b.data() + 4, 7'999); })},
      {"rate 192001", packetBytes(4, [](Bytes& b) { storeBE32(b.data() + 4, 192'001); })},
      {"rate 0", packetBytes(4, [](Bytes& b) { storeBE32(b.data() + 4, 0); })},
      {"delay 1001", packetBytes(4, [](Bytes& b) { storeBE16(b.data() + 8, 1001); })},
      {"0 frames", packetBytes(4, [](Bytes& b) { storeBE16(b.data() + 18, 0); })},
      {"257 frames",
       [] {
         // The body grows along with the count, so the length agrees with the header and only the
         // 256-frame limit can refuse this packet.
         Bytes b = packetBytes(256);
         storeBE16(b.data() + 18, 257);
         b.resize(20 + 4 * 257);
         return b;
       }()},
      {"one byte short", packetBytes(4, [](Bytes& b) { b.pop_back(); })},
      {"one byte long", packetBytes(4, [](Bytes& b) { b.push_back(0); })},
      {"frame count above the body", packetBytes(4, [](Bytes& b) { storeBE16(b.data() + 18, 5); })},
  };
  for (const auto& c : cases) EXPECT_FALSE(AudioPacket::fromData(c.bytes)) << c.name;
}

TEST(AudioPacket, ReaderAcceptsTheLimits) {
  const Bytes accepted[] = {
      packetBytes(1, [](Bytes& b) { storeBE32(b.data() + 4, 8'000); }),
      packetBytes(256, [](Bytes& b) { storeBE32(b.data() + 4, 192'000); }),
      packetBytes(2,
                  [](Bytes& b) {
                    storeBE16(b.data() + 2, 1000);
                    storeBE16(b.data() + 8, 1000);
                    b[1] = 1;
                  }),
  };
  for (const auto& bytes : accepted) {
    const auto packet = AudioPacket::fromData(bytes);
    ASSERT_TRUE(packet) << bytes.size();
    // Encoding again must give the same bytes, which shows that reading altered no field at its
    // limit.
    EXPECT_EQ(packet->data(), bytes);
  }
}

TEST(AudioStatus, ClampsEachFieldToItsWireRange) {
  // The fields take 2, 2, 4 and 4 bytes. 70000 stops at 65535, -3 at 0 and 2^40 at 4294967295,
  // where plain truncation would have turned 2^40 into 0.
  const AudioStatus status(70'000, -3, 5, std::int64_t{1} << 40);
  EXPECT_EQ(status, AudioStatus(65'535, 0, 5, 4'294'967'295));
  EXPECT_EQ(status.data(), (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(AudioStatus(-1, 65'536, -9, -1), AudioStatus(0, 65'535, 0, 0));
}

TEST(AudioStatus, ReadsBackExactlyTwelveBytes) {
  const AudioStatus status(120, 14, 3, 9'600);
  const Bytes bytes = status.data();
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes, (Bytes{0x00, 0x78, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x25, 0x80}));
  EXPECT_EQ(AudioStatus::fromData(bytes), status);
  // The length must match exactly: a byte missing, a byte extra and an empty input are each
  // refused.
  EXPECT_FALSE(AudioStatus::fromData(Bytes(bytes.begin(), bytes.end() - 1)));
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(AudioStatus::fromData(longer));
  EXPECT_FALSE(AudioStatus::fromData({}));
}

}  // namespace
}  // namespace olvani
