/*
 * Checks the frame codec from the outside: pictures are encoded to packets, packets are decoded,
 * and the bytes, codec numbers and error texts are compared. A packet is a 32-byte big-endian
 * header followed by its payload. Bit 0 of the codec marks an XOR delta against the previous
 * picture, bit 1 an LZ4 payload. Sender and receiver each carry their own previous frame, so a
 * stream has to be decoded in id order, starting at 1. Later tests build headers and payloads by
 * hand to reach the decoder's error paths, then check the XOR and row-packing helpers alone.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/compression/FramedLZ4.h"
#include "shared/codec/FrameCodec.h"
#include "shared/codec/formats/FramePacket.h"
#include "shared/foundation/CorvelError.h"
#include "tests/host/TestPictures.h"

namespace olvani {
namespace {

using test::Picture;

// Pseudo-random colours leave LZ4 nothing to shorten, while the seed keeps the bytes the same on
// each run. Tests rely on this to get stored packets.
Bytes noise(int width, int height, std::uint32_t seed) {
  Picture p{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  p.fillPattern(seed);
  return p.packed();
}

Bytes flat(int width, int height, std::uint8_t shade) {
  return Bytes(std::size_t(width) * height * 4, shade);
}

// Only CorvelError is turned into text; another exception type escapes and fails the test. A call
// that returns normally gives "no error", so a comparison with an expected message fails too.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "no error";
}

// Byte 7 is the low byte of the codec: 0 stored, 1 stored delta, 2 LZ4, 3 LZ4 delta.
std::uint8_t codecOf(const Bytes& packet) {
  return packet[7];
}
std::uint32_t payloadSizeOf(const Bytes& packet) {
  return loadBE32(packet.data() + 28);
}

// The 36 bytes are 32 of header plus one BGRA pixel of 4, which is stored as it is.
TEST(FrameCodec, OnePixelStoredPacketIs36Bytes) {
  const Bytes pixel = {1, 2, 3, 4};
  const Bytes packet = FrameCodec::encode(pixel, std::nullopt, 1, 1, 1);
  ASSERT_EQ(packet.size(), 36u);
  EXPECT_EQ(codecOf(packet), 0);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), (Bytes{'W', 'Q', '5', 'K', 0, 1, 0, 0}));
  // The header holds two lengths: the raw picture size at byte 24 and the payload size at byte 28.
  // They are equal here because a stored payload is the picture itself.
  EXPECT_EQ(loadBE32(packet.data() + 24), 4u);
  EXPECT_EQ(payloadSizeOf(packet), 4u);
  const DecodedFrame frame = FrameCodec::decode(packet, nullptr);
  EXPECT_EQ(frame.id, 1u);
  EXPECT_EQ(frame.pixels, pixel);
}

TEST(FrameCodec, PicturesComeBackByteForByteAcrossDeltas) {
  const int w = 640, h = 360;
  Bytes p1 = noise(w, h, 1);
  Bytes p2 = p1;
  // Changes 8,000 bytes of 921,600, so the XOR with the first picture is mostly zeros and
  // compresses well.
  for (std::size_t i = 1000; i < 9000; ++i) p2[i] ^= 0x5A;
  Bytes p3 = p2;
  // A change in the very last byte is lost if the XOR or the decoder stops short of the end.
  p3.back() ^= 1;
  const Bytes pictures[] = {p1, p2, p3};
  std::optional<FrameCodec::Previous> previous;
  std::optional<DecodedFrame> shown;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    const Bytes& picture = pictures[id - 1];
    const Bytes packet = FrameCodec::encode(picture, previous, w, h, id);
    // The first picture has no predecessor and is noise, so it is stored (0). The next two become
    // compressed deltas (3).
    EXPECT_EQ(codecOf(packet), id == 1 ? 0 : 3) << id;
    // The old frame is the baseline while the new one is built; the assignment replaces it only
    // after decode has returned.
    shown = FrameCodec::decode(packet, shown ? &*shown : nullptr);
    ASSERT_EQ(shown->pixels, picture) << id;
    EXPECT_EQ(shown->width, w);
    EXPECT_EQ(shown->height, h);
    previous = FrameCodec::Previous{picture, w, h};
  }
}

// A codec object that keeps its buffers makes the one-shot forms' packets and pictures, over a
// stream of key frames, deltas, stored pictures and a size change; its receiver, keeping only its
// last frame, works in two pixel buffers in turn.
TEST(FrameCodec, KeptBuffersGiveTheOneShotResultsInTwoPixelBuffers) {
  struct Step {
    int width, height;
    Bytes picture;
  };
  std::vector<Step> steps;
  Bytes moving = noise(320, 200, 11);
  for (int i = 0; i < 6; ++i) {
    // The touched bytes lie 13 apart and 4,000 x 13 = 52,000 is below the 256,000 bytes of the
    // picture, so no byte is flipped twice in one step. Each step starts 7,919 bytes further on.
    for (std::size_t k = 0; k < 4000; ++k) moving[(i * 7919 + k * 13) % moving.size()] ^= 0x33;
    steps.push_back({320, 200, moving});
  }
  steps.push_back({320, 200, noise(320, 200, 12)});  // incompressible: stored
  steps.push_back({160, 100, flat(160, 100, 3)});    // a new size: a key frame
  steps.push_back({160, 100, flat(160, 100, 4)});

  FrameCodec encoder, decoder;
  DecodedFrame shown;
  std::optional<FrameCodec::Previous> previous;
  std::optional<DecodedFrame> oneShot;
  std::set<const std::uint8_t*> buffers;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    const std::uint64_t id = i + 1;
    // The one-shot call sets the expected packet, so leftovers from an earlier, larger frame in
    // the encoder's kept buffers would show up as a difference.
    const Bytes expected = FrameCodec::encode(step.picture, previous, step.width, step.height, id);
    const ByteView packet = encoder.encodeFrame(step.picture, previous, step.width, step.height, id);
    ASSERT_EQ(Bytes(packet.begin(), packet.end()), expected);

    // The same object is baseline and output, so the decoder has to finish reading the old pixels
    // before it replaces them. The first packet has no baseline and passes null.
    decoder.decodeFrame(packet, id == 1 ? nullptr : &shown, shown);
    oneShot = FrameCodec::decode(expected, oneShot ? &*oneShot : nullptr);
    ASSERT_EQ(shown.pixels, step.picture);
    EXPECT_EQ(shown.pixels, oneShot->pixels);
    EXPECT_EQ(shown.id, id);
    EXPECT_EQ(shown.width, step.width);
    // Counts addresses only for the third to sixth frames: both buffers have had a frame to be set
    // up in, and the stored picture and the size change are still to come.
    if (i >= 2 && i < 6) buffers.insert(shown.pixels.data());
    previous = FrameCodec::Previous{step.picture, step.width, step.height};
  }
  // Four frames at exactly two addresses show that the decoder alternates between buffers: one
  // address would mean overwriting the baseline, more would mean fresh allocations.
  EXPECT_EQ(buffers.size(), 2u);
}

// A packet that fails leaves the receiver's frame as it was, and the next good packet decodes.
TEST(FrameCodec, KeptBuffersFailureLeavesTheFrameAsItWas) {
  const Bytes first = noise(64, 64, 1);
  Bytes second = first;
  second[100] ^= 0xFF;
  FrameCodec decoder;
  DecodedFrame shown;
  decoder.decodeFrame(FrameCodec::encode(first, std::nullopt, 64, 64, 1), nullptr, shown);
  const Bytes good = FrameCodec::encode(second, FrameCodec::Previous{first, 64, 64}, 64, 64, 2);
  ASSERT_EQ(codecOf(good), 3);
  // Cuts 3 bytes off the compressed payload.
  Bytes broken = good;
  broken.resize(broken.size() - 3);
  // The payload size is rewritten to the shortened length. Otherwise the header check would refuse
  // the packet and decompression would never be reached.
  storeBE32(broken.data() + 28, static_cast<std::uint32_t>(broken.size() - 32));
  // The address is kept as well as the content, since a failed decode must not swap the pixel
  // buffer either.
  const std::uint8_t* const pixels = shown.pixels.data();
  EXPECT_EQ(errorOf([&] { decoder.decodeFrame(broken, &shown, shown); }), "Frame decompression failed.");
  // Without a previous frame the decoder expects id 1, so the intact packet with id 2 fails on
  // sequence before its delta is applied.
  EXPECT_EQ(errorOf([&] { decoder.decodeFrame(good, nullptr, shown); }), "Frame sequence is out of order.");
  EXPECT_EQ(shown.id, 1u);
  EXPECT_EQ(shown.pixels.data(), pixels);
  EXPECT_EQ(shown.pixels, first);
  // The packet refused a moment ago now decodes, so neither failure moved the sequence on or
  // damaged the baseline.
  decoder.decodeFrame(good, &shown, shown);
  EXPECT_EQ(shown.pixels, second);
}

// The picture XORed with itself is 8,294,400 zero bytes, so the delta has to shrink below 300,000
// bytes although the picture itself is incompressible.
TEST(FrameCodec, UnchangedLargePictureGivesACompressedDelta) {
  const Bytes picture = noise(1920, 1080, 2);
  const Bytes packet = FrameCodec::encode(picture, FrameCodec::Previous{picture, 1920, 1080}, 1920, 1080, 2);
  EXPECT_EQ(codecOf(packet), 3);
  EXPECT_LT(packet.size(), 300'000u);
  const DecodedFrame base{1, 1920, 1080, picture};
  EXPECT_EQ(FrameCodec::decode(packet, &base).pixels, picture);
}

// The XOR of two unrelated noise pictures is noise again, so a delta gains nothing. The encoder
// then falls back to codec 0 rather than a stored delta, and the packet can be decoded without a
// baseline.
TEST(FrameCodec, IncompressiblePicturesAreStoredEvenWithAPrevious) {
  const Bytes before = noise(256, 256, 3);
  const Bytes picture = noise(256, 256, 4);
  for (const auto& previous : {std::optional<FrameCodec::Previous>{},
                               std::optional<FrameCodec::Previous>{FrameCodec::Previous{before, 256, 256}}}) {
    const Bytes packet = FrameCodec::encode(picture, previous, 256, 256, 5);
    EXPECT_EQ(codecOf(packet), 0);
    EXPECT_EQ(payloadSizeOf(packet), picture.size());
    // The payload must be the picture itself; a delta of the same length would pass the size check
    // above.
    EXPECT_EQ(Bytes(packet.begin() + 32, packet.end()), picture);
  }
}

// A single repeated byte compresses without any help from a previous picture, which gives codec 2:
// the LZ4 bit set and the delta bit clear.
TEST(FrameCodec, FlatKeyFrameIsCompressedWithoutDelta) {
  const Bytes picture = flat(300, 200, 7);
  const Bytes packet = FrameCodec::encode(picture, std::nullopt, 300, 200, 1);
  EXPECT_EQ(codecOf(packet), 2);
  EXPECT_EQ(FrameCodec::decode(packet, nullptr).pixels, picture);
}

// The shape a previous picture claims and the number of bytes it really has, kept apart so that
// they can disagree.
struct PreviousCase {
  const char* name;
  int width, height;
  std::size_t bytes;
};

class FrameCodecOtherPrevious : public testing::TestWithParam<PreviousCase> {};

TEST_P(FrameCodecOtherPrevious, GivesAKeyFrameTheDecoderTakes) {
  const PreviousCase& c = GetParam();
  const Bytes picture = flat(64, 32, 9);
  const Bytes old(c.bytes, 0x11);
  const Bytes packet = FrameCodec::encode(picture, FrameCodec::Previous{old, c.width, c.height}, 64, 32, 2);
  // Only the delta bit matters here; whether the key frame is compressed is left open.
  EXPECT_EQ(codecOf(packet) & 1, 0);
  // Id 1 keeps the sequence valid for packet 2. The baseline is just as unsuitable on the
  // receiving side, and a key frame has to decode regardless.
  const DecodedFrame base{1, c.width, c.height, old};
  EXPECT_EQ(FrameCodec::decode(packet, &base).pixels, picture);
}

// The picture is 64 x 32, or 8,192 bytes. A 32 x 64 predecessor has the same length, so comparing
// lengths is not enough; the last case has the right shape but only 100 bytes, so comparing shapes
// is not enough either.
INSTANTIATE_TEST_SUITE_P(Cases, FrameCodecOtherPrevious,
                         testing::Values(PreviousCase{"OtherLength", 64, 31, 64 * 31 * 4},
                                         PreviousCase{"SameLengthOtherShape", 32, 64, 64 * 32 * 4},
                                         PreviousCase{"ShapeWithoutItsBytes", 64, 32, 100}),
                         [](const testing::TestParamInfo<PreviousCase>& info) { return info.param.name; });

// Byte counts in the size-limit cases match their dimensions, so only the limit can cause the
// error. A 10 x 10 picture needs exactly 400 bytes, and 399 and 401 both fail. Id 0 passes the
// size checks and is refused when the header is written, hence its different message.
TEST(FrameCodec, EncodeChecksSizesAndId) {
  struct Case {
    int width, height;
    std::size_t bytes;
    std::uint64_t id;
    const char* error;
  } cases[] = {
      {0, 1, 0, 1, "Invalid frame dimensions."},          {5121, 1, 5121 * 4, 1, "Invalid frame dimensions."},
      {1, 0, 0, 1, "Invalid frame dimensions."},          {1, 2881, 2881 * 4, 1, "Invalid frame dimensions."},
      {10, 10, 399, 1, "Invalid frame dimensions."},      {10, 10, 401, 1, "Invalid frame dimensions."},
      {10, 10, 400, 0, "Could not encode frame header."},
  };
  for (const auto& c : cases) {
    const Bytes pixels(c.bytes, 1);
    EXPECT_EQ(errorOf([&] { FrameCodec::encode(pixels, std::nullopt, c.width, c.height, c.id); }), c.error)
        << c.width << "x" << c.height << " " << c.bytes;
  }
  // The limits are inclusive: 5120 x 2880, or 58,982,400 bytes, still goes through.
  const Bytes large = flat(5120, 2880, 0);
  const Bytes packet = FrameCodec::encode(large, std::nullopt, 5120, 2880, 1);
  EXPECT_EQ(FrameCodec::decode(packet, nullptr).pixels.size(), large.size());
}

// Header values are in the order codec, width, height, id, raw size, payload size. The raw size
// must be width x height x 4, so 16 for 2 x 2. A stored payload, delta or not, must have exactly
// that length, while a compressed one may have 1 to 16 bytes.
TEST(FrameCodec, HeaderRules) {
  struct Case {
    const char* name;
    WQFrameHeader header;
    bool valid;
  } cases[] = {
      {"Smallest", {0, 1, 1, 1, 4, 4}, true},
      {"Largest", {0, 5120, 2880, 7, 58'982'400, 58'982'400}, true},
      {"WidthZero", {0, 0, 1, 1, 0, 1}, false},
      {"WidthTooLarge", {0, 5121, 1, 1, 20'484, 20'484}, false},
      {"HeightZero", {0, 1, 0, 1, 0, 1}, false},
      {"HeightTooLarge", {0, 1, 2881, 1, 11'524, 11'524}, false},
      {"CodecFour", {4, 1, 1, 1, 4, 4}, false},
      {"IdZero", {0, 1, 1, 0, 4, 4}, false},
      {"RawSizeWrong", {0, 2, 2, 1, 15, 15}, false},
      {"StoredPayloadShort", {0, 2, 2, 1, 16, 15}, false},
      {"StoredDeltaPayloadShort", {1, 2, 2, 1, 16, 15}, false},
      {"CompressedPayloadOfRawSize", {2, 2, 2, 1, 16, 16}, true},
      {"CompressedPayloadShort", {3, 2, 2, 1, 16, 5}, true},
      {"CompressedPayloadTooLong", {2, 2, 2, 1, 16, 17}, false},
      {"PayloadZero", {2, 2, 2, 1, 16, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xCC filling makes a partly written header visible when a refused one is compared with
    // the untouched copy.
    Bytes packet(32 + c.header.payload_size, 0xCC);
    const Bytes untouched = packet;
    ASSERT_EQ(wq_write_header(packet.data(), 32, &c.header), c.valid ? 1 : 0);
    if (!c.valid) {
      EXPECT_EQ(packet, untouched);
      continue;
    }
    WQFrameHeader read{};
    ASSERT_EQ(wq_read_header(packet.data(), packet.size(), &read), 1);
    EXPECT_EQ(read.width, c.header.width);
    EXPECT_EQ(read.height, c.header.height);
    EXPECT_EQ(read.raw_size, c.header.raw_size);
    EXPECT_EQ(read.codec, c.header.codec);
    EXPECT_EQ(read.id, c.header.id);
    EXPECT_EQ(read.payload_size, c.header.payload_size);
    // The packet length must be exactly 32 plus the payload size, so one byte more or less is
    // refused.
    EXPECT_EQ(wq_read_header(packet.data(), packet.size() + 1, &read), 0);
    EXPECT_EQ(wq_read_header(packet.data(), packet.size() - 1, &read), 0);
  }
  const WQFrameHeader good{0, 1, 1, 1, 4, 4};
  std::uint8_t out[32];
  // The output needs room for all 32 bytes, and a null output or header is reported as 0.
  EXPECT_EQ(wq_write_header(out, 31, &good), 0);
  EXPECT_EQ(wq_write_header(nullptr, 32, &good), 0);
  EXPECT_EQ(wq_write_header(out, 32, nullptr), 0);
}

// Each case changes one byte of a valid packet, so a single rule is at work. Numbers are
// big-endian: setting byte 27 to 5 turns the raw size from 4 into 5, and setting byte 31 to 3
// makes the payload size 3.
TEST(FrameCodec, DecodeRejectsMalformedPackets) {
  const Bytes good = FrameCodec::encode(Bytes{1, 2, 3, 4}, std::nullopt, 1, 1, 1);
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } cases[] = {{"Magic", 0, 'X'},   {"FormatHigh", 4, 1},   {"FormatLow", 5, 2}, {"Reserved", 6, 1},
               {"CodecFour", 7, 4}, {"CodecHigh", 7, 0x80}, {"RawSize", 27, 5},  {"PayloadSize", 31, 3}};
  for (const auto& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    EXPECT_EQ(errorOf([&] { FrameCodec::decode(bad, nullptr); }), "Rejected an invalid frame header.") << c.name;
  }
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(trailing, nullptr); }), "Rejected an invalid frame header.");
  // One byte short of a full header.
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(ByteView(good).first(31), nullptr); }),
            "Rejected an invalid frame header.");
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(ByteView(), nullptr); }), "Rejected an invalid frame header.");
}

// The first frame must have id 1 and each later one the previous id plus 1.
TEST(FrameCodec, DecodeKeepsTheSequence) {
  const Bytes pixel = {1, 2, 3, 4};
  const Bytes second = FrameCodec::encode(pixel, std::nullopt, 1, 1, 2);
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(second, nullptr); }), "Frame sequence is out of order.");
  // After the largest 64-bit id the sequence has no successor: a stream may not start over at 1.
  const DecodedFrame last{std::numeric_limits<std::uint64_t>::max(), 1, 1, pixel};
  const Bytes wrapped = FrameCodec::encode(pixel, std::nullopt, 1, 1, 1);
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(wrapped, &last); }), "Frame sequence is out of order.");
  const DecodedFrame first{1, 1, 1, pixel};
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(FrameCodec::encode(pixel, std::nullopt, 1, 1, 3), &first); }),
            "Frame sequence is out of order.");
  // A key frame may change the size.
  const Bytes bigger = flat(100, 50, 3);
  EXPECT_EQ(FrameCodec::decode(FrameCodec::encode(bigger, std::nullopt, 100, 50, 2), &first).pixels, bigger);
}

// A packet by hand: header, then the given payload.
Bytes packetOf(std::uint16_t codec, int width, int height, std::uint64_t id, ByteView payload) {
  const WQFrameHeader header{codec,
                             std::uint32_t(width),
                             std::uint32_t(height),
                             id,
                             std::uint32_t(width * height * 4),
                             std::uint32_t(payload.size())};
  // Room for the header only; the payload is appended once the header has been written.
  Bytes packet(32);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns Bytes.
  EXPECT_EQ(wq_write_header(packet.data(), 32, &header), 1);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes lz4(ByteView bytes) {
  // The 64 spare bytes leave room for framing when the input does not shrink; the resize then
  // trims the buffer to the length written.
  Bytes out(bytes.size() + 64);
  out.resize(platform::FramedLZ4::encode(out.data(), out.size(), bytes.data(), bytes.size()));
  return out;
}

// A delta of zeros reproduces its baseline, so a correct decode returns the picture. The 8 x 16
// baseline has the same 512 bytes as 16 x 8, and the last two cases have the right shape with 448
// or 576 bytes, so shape and length must both be checked.
TEST(FrameCodec, DeltaNeedsTheExactBaseline) {
  const Bytes picture = flat(16, 8, 5);
  const Bytes delta(picture.size(), 0);
  const Bytes stored = packetOf(1, 16, 8, 2, delta);
  const Bytes packed = packetOf(3, 16, 8, 2, lz4(delta));
  struct Case {
    const char* name;
    std::optional<DecodedFrame> previous;
  } cases[] = {
      {"None", std::nullopt},
      {"OtherWidth", DecodedFrame{1, 8, 16, picture}},
      {"OtherHeight", DecodedFrame{1, 16, 4, flat(16, 4, 5)}},
      {"PixelsShort", DecodedFrame{1, 16, 8, flat(16, 7, 5)}},
      {"PixelsLong", DecodedFrame{1, 16, 8, flat(16, 9, 5)}},
  };
  for (const auto& c : cases) {
    for (const Bytes* packet : {&stored, &packed}) {
      const DecodedFrame* previous = c.previous ? &*c.previous : nullptr;
      // Without a previous frame, id 2 would already fail the sequence check. The packet is
      // rebuilt with id 1 and the same codec and payload so that the missing baseline is what gets
      // reported.
      const Bytes renumbered = c.previous ? *packet : packetOf((*packet)[7], 16, 8, 1, ByteView(*packet).subspan(32));
      EXPECT_EQ(errorOf([&] { FrameCodec::decode(renumbered, previous); }), "A delta frame has no matching baseline.")
          << c.name;
    }
  }
  const DecodedFrame base{1, 16, 8, picture};
  EXPECT_EQ(FrameCodec::decode(stored, &base).pixels, picture);
  EXPECT_EQ(FrameCodec::decode(packed, &base).pixels, picture);
}

// The header promises 512 bytes. Payloads that unpack to 511 or 513 are valid LZ4 and still have
// to fail, as the result must fill the picture exactly.
TEST(FrameCodec, ShortOrBrokenLz4PayloadFailsDecompression) {
  const Bytes picture = flat(16, 8, 5);
  const Bytes shortPayload = lz4(ByteView(picture).first(picture.size() - 1));
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(packetOf(2, 16, 8, 1, shortPayload), nullptr); }),
            "Frame decompression failed.");
  Bytes longer = picture;
  longer.push_back(5);
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(packetOf(2, 16, 8, 1, lz4(longer)), nullptr); }),
            "Frame decompression failed.");
  Bytes broken = lz4(picture);
  broken[0] ^= 0xFF;
  // The payload is read before the baseline is looked for.
  EXPECT_EQ(errorOf([&] { FrameCodec::decode(packetOf(3, 16, 8, 1, broken), nullptr); }),
            "Frame decompression failed.");
}

// Lengths 0 to 41 cover the empty call and every possible remainder after blocks of 8 or 16 bytes.
TEST(FrameCodec, XorMatchesAByteLoop) {
  Bytes a(41), b(41);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::uint8_t(i * 37 + 1), b[i] = std::uint8_t(i * 11 + 200);
  for (std::size_t count = 0; count <= a.size(); ++count) {
    Bytes expected(count);
    for (std::size_t i = 0; i < count; ++i) expected[i] = a[i] ^ b[i];
    // One extra byte stands guard behind the output and must keep its 0xEE.
    Bytes out(count + 1, 0xEE);
    wq_xor(out.data(), a.data(), b.data(), count);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + std::ptrdiff_t(count)), expected) << count;
    EXPECT_EQ(out[count], 0xEE) << count;
    // The output may be the same buffer as the first input.
    Bytes inPlace(a.begin(), a.begin() + std::ptrdiff_t(count));
    wq_xor(inPlace.data(), inPlace.data(), b.data(), count);
    EXPECT_EQ(inPlace, expected) << count;
  }
  EXPECT_EQ(FrameCodec::xorBytes(Bytes{1, 2}, Bytes{3, 3}), (Bytes{2, 1}));
  EXPECT_EQ(errorOf([] { FrameCodec::xorBytes(Bytes{1, 2}, Bytes{3}); }), "Frame buffers differ in length.");
}

TEST(FrameCodec, PackDropsRowPadding) {
  // A row has 5 x 4 = 20 bytes of pixels and 12 of padding, so rows start 32 bytes apart while the
  // packed output holds 60 bytes.
  Picture padded(5, 3, 12);
  padded.fillPattern(6);
  Bytes out(5 * 3 * 4, 0);
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), padded.data(), padded.stride, 5, 3), 1);
  EXPECT_EQ(out, padded.packed());
  Picture exact(5, 3);
  exact.fillPattern(7);
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), exact.data(), exact.stride, 5, 3), 1);
  EXPECT_EQ(out, exact.bytes);

  const Bytes before = out;
  // A stride of 19 is shorter than the 20-byte row. The calls below each break one other rule:
  // output room, dimensions, null source.
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), exact.data(), 19, 5, 3), 0);
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size() - 1, exact.data(), 20, 5, 3), 0);
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), exact.data(), 20, 0, 3), 0);
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), exact.data(), 20, 5, 2881), 0);
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), exact.data(), 20, 5121, 3), 0);
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), nullptr, 20, 5, 3), 0);
  // Two such strides plus a last row of 20 bytes exceed the range of size_t, so the size
  // calculation has to notice the overflow instead of wrapping to a small number.
  EXPECT_EQ(wq_pack_bgra(out.data(), out.size(), exact.data(), std::numeric_limits<std::size_t>::max() / 2, 5, 3), 0);
  EXPECT_EQ(out, before);

  EXPECT_EQ(FrameCodec::pack(padded.data(), padded.stride, 5, 3), padded.packed());
  EXPECT_EQ(errorOf([&] { FrameCodec::pack(padded.data(), 19, 5, 3); }), "Invalid capture stride.");
  EXPECT_EQ(errorOf([&] { FrameCodec::pack(nullptr, 20, 5, 3); }), "Empty captured frame.");
  // The stride of 20 is also too short for this width; the message shows that dimensions are
  // checked before the stride.
  EXPECT_EQ(errorOf([&] { FrameCodec::pack(padded.data(), 20, 5121, 3); }),
            "Capture did not return supported BGRA pixels (maximum 5120 × 2880).");
  EXPECT_EQ(errorOf([&] { FrameCodec::pack(padded.data(), 20, 5, 0); }),
            "Capture did not return supported BGRA pixels (maximum 5120 × 2880).");
}

}  // namespace
}  // namespace olvani
