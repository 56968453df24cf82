/*
 * Tests FramedLZ4 by round trips, by checks on the stream layout and by hand-built or damaged
 * streams. A compressed block is "bv41", the decoded size, the encoded size and the data; a stored
 * one is "bv4-", the size and the raw bytes; "bv4$" ends the stream. Sizes are 32-bit
 * little-endian. Both encode and decode return the number of bytes written, and 0 when they
 * refuse, which is how the tests recognise failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/compression/FramedLZ4.h"
#include "tests/codec/CodecTestSupport.h"

namespace olvani {
namespace {

using platform::FramedLZ4;

Bytes encodeAll(const Bytes& raw) {
  // The spare room covers the 12 bytes that storing adds. A refused encode returns 0 and so leaves
  // an empty result, which callers check by size or content.
  Bytes out(raw.size() + 64);
  out.resize(FramedLZ4::encode(out.data(), out.size(), raw.data(), raw.size()));
  return out;
}

void appendLE32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies exactly four characters, leaving out the terminating zero of the literal.
void appendMagic(Bytes& out, const char* magic) {
  out.insert(out.end(), magic, magic + 4);
}

class FramedLZ4RoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FramedLZ4RoundTrip, FramedLZ4_RoundTripsDesktopLikeBytes) {
  const Bytes raw = test::desktopLikeBytes(GetParam(), static_cast<std::uint32_t>(GetParam()));
  const Bytes stream = encodeAll(raw);
  ASSERT_GT(stream.size(), 0u);
  Bytes back(raw.size());
  ASSERT_EQ(FramedLZ4::decode(back.data(), back.size(), stream.data(), stream.size()), raw.size());
  EXPECT_TRUE(back == raw);
}

// The sizes step across 64 KiB and 1 MiB by single bytes; 65,535 is also the greatest offset an
// LZ4 match can express.
INSTANTIATE_TEST_SUITE_P(Sizes, FramedLZ4RoundTrip,
                         ::testing::Values(1, 2, 15, 100, 4096, 65'535, 65'536, 65'537, 1'048'576, 1'048'577,
                                           66'355'200));

TEST(FramedLZ4, FramedLZ4_StoresWhatCannotShrinkAndRoundTrips) {
  const Bytes raw = test::randomBytes(10'000);
  const Bytes stream = encodeAll(raw);
  // Eight bytes of magic and size, the 10,000 raw bytes, then four bytes of end marker: 10,012.
  ASSERT_EQ(stream.size(), raw.size() + 12);
  EXPECT_EQ(std::memcmp(stream.data(), "bv4-", 4), 0);
  Bytes back(raw.size());
  ASSERT_EQ(FramedLZ4::decode(back.data(), back.size(), stream.data(), stream.size()), raw.size());
  EXPECT_TRUE(back == raw);
}

TEST(FramedLZ4, FramedLZ4_WritesOneCompressedBlockAndTheEndMarker) {
  const Bytes raw(5000, 0x41);
  const Bytes stream = encodeAll(raw);
  ASSERT_GT(stream.size(), 16u);
  EXPECT_EQ(std::memcmp(stream.data(), "bv41", 4), 0);
  EXPECT_EQ(loadLE32(stream.data() + 4), 5000u);
  // The encoded size counts only the data: the 12-byte header and the 4-byte end marker make up
  // the other 16 bytes.
  EXPECT_EQ(loadLE32(stream.data() + 8), stream.size() - 16);
  EXPECT_EQ(std::memcmp(stream.data() + stream.size() - 4, "bv4$", 4), 0);
}

TEST(FramedLZ4, FramedLZ4_EncodeFitsExactlyAndNotOneByteShort) {
  const Bytes raw = test::desktopLikeBytes(200'000);
  const Bytes stream = encodeAll(raw);
  ASSERT_GT(stream.size(), 0u);
  // A stream shorter than its source cannot be the stored form, so the capacity checks below
  // exercise the compressed path.
  ASSERT_LT(stream.size(), raw.size());
  Bytes out(stream.size());
  EXPECT_EQ(FramedLZ4::encode(out.data(), stream.size(), raw.data(), raw.size()), stream.size());
  EXPECT_TRUE(out == stream);
  EXPECT_EQ(FramedLZ4::encode(out.data(), stream.size() - 1, raw.data(), raw.size()), 0u);
}

TEST(FramedLZ4, FramedLZ4_EncodeWithScratchMatchesEncodeWithout) {
  const Bytes raw = test::desktopLikeBytes(100'000, 3);
  // 64-bit words give the scratch memory 8-byte alignment. Dividing rounds down, so the extra word
  // keeps it large enough: 20 bytes would need 20 / 8 + 1 = 3 words.
  std::vector<std::uint64_t> scratch(FramedLZ4::encodeScratchSize() / 8 + 1);
  Bytes out(raw.size() + 64);
  out.resize(FramedLZ4::encode(out.data(), out.size(), raw.data(), raw.size(), scratch.data()));
  EXPECT_TRUE(out == encodeAll(raw));
}

TEST(FramedLZ4, FramedLZ4_EncodeRefusesEmptySourceAndTinyCapacity) {
  Bytes out(64);
  const std::uint8_t one = 1;
  EXPECT_EQ(FramedLZ4::encode(out.data(), out.size(), &one, 0), 0u);
  EXPECT_EQ(FramedLZ4::encode(out.data(), 12, &one, 1), 0u);
  EXPECT_EQ(FramedLZ4::encode(out.data(), 13, &one, 1), 13u);  // stored: 8 + 1 + end marker
}

TEST(FramedLZ4, FramedLZ4_DecodeFitsExactlyAndNotOneByteShort) {
  const Bytes raw = test::desktopLikeBytes(70'000);
  const Bytes stream = encodeAll(raw);
  Bytes back(raw.size());
  EXPECT_EQ(FramedLZ4::decode(back.data(), raw.size(), stream.data(), stream.size()), raw.size());
  // With one byte too little room, decode must return 0 instead of a shortened result.
  EXPECT_EQ(FramedLZ4::decode(back.data(), raw.size() - 1, stream.data(), stream.size()), 0u);
}

// A stored block followed by a compressed block whose only match reaches back into it: the
// decoder must use the output so far as the dictionary.
TEST(FramedLZ4, FramedLZ4_CompressedBlockMatchesIntoStoredBlockBefore) {
  Bytes stored(100);
  // A step of 3 repeats no value within 100 bytes, so a match copied from the wrong place would
  // show in the comparison.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 3 + 1);
  Bytes stream;
  appendMagic(stream, "bv4-");
  appendLE32(stream, 100);
  stream.insert(stream.end(), stored.begin(), stored.end());
  // One sequence with no literals and a 91-byte match at offset 100, then 5 closing literals.
  const Bytes block = {0x0F, 100, 0, 91 - 4 - 15, 0x50, 'a', 'b', 'c', 'd', 'e'};
  appendMagic(stream, "bv41");
  // The block decodes to 96 bytes. Its match length is 15 from the token, 72 from the extra length
  // byte and LZ4's minimum of 4, together 91; five literals follow.
  appendLE32(stream, 96);
  appendLE32(stream, static_cast<std::uint32_t>(block.size()));
  stream.insert(stream.end(), block.begin(), block.end());
  appendMagic(stream, "bv4$");

  Bytes out(196);
  ASSERT_EQ(FramedLZ4::decode(out.data(), out.size(), stream.data(), stream.size()), 196u);
  Bytes expected = stored;
  // The match starts at output position 100 with offset 100, so it copies from byte 0 of the
  // stored block.
  expected.insert(expected.end(), stored.begin(), stored.begin() + 91);
  for (char c : std::string("abcde")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_TRUE(out == expected);
}

struct Rejection {
  const char* name;
  // Derives the damaged stream from a valid one; the lambdas capture nothing, so they convert to
  // this plain function pointer.
  Bytes (*make)(const Bytes& valid);
  std::size_t capacity;  // 0: the raw size
};

Bytes withByte(Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}

// The edits rely on the layout of a single compressed block: byte 3 ends the magic, bytes 4 to 7
// hold the decoded size and bytes 8 to 11 the encoded size. For 1000 raw bytes, byte 4 is 0xE8, so
// adding or subtracting one gives 1001 or 999 without a carry. Putting 0x7F in byte 11 makes the
// encoded size exceed 2 billion.
const Rejection rejections[] = {
    {"empty input", [](const Bytes&) { return Bytes{}; }, 0},
    {"unknown magic", [](const Bytes& v) { return withByte(v, 3, 'x'); }, 0},
    {"magic only", [](const Bytes& v) { return Bytes(v.begin(), v.begin() + 4); }, 0},
    {"truncated header", [](const Bytes& v) { return Bytes(v.begin(), v.begin() + 10); }, 0},
    {"truncated data", [](const Bytes& v) { return Bytes(v.begin(), v.end() - 10); }, 0},
    {"missing end marker", [](const Bytes& v) { return Bytes(v.begin(), v.end() - 4); }, 0},
    {"bytes after the end marker",
     [](const Bytes& v) {
       Bytes b = v;
       b.push_back(0);
       return b;
     },
     0},
    {"second end marker",
     [](const Bytes& v) {
       Bytes b = v;
       appendMagic(b, "bv4$");
       return b;
     },
     0},
    {"encoded size past the stream", [](const Bytes& v) { return withByte(v, 11, 0x7F); }, 0},
    {"decoded size larger than the block gives", [](const Bytes& v) { return withByte(v, 4, v[4] + 1); }, 0},
    {"decoded size smaller than the block gives", [](const Bytes& v) { return withByte(v, 4, v[4] - 1); }, 0},
    {"output past the capacity", [](const Bytes& v) { return v; }, 999},
};

TEST(FramedLZ4, FramedLZ4_DecodeRejectsMalformedStreams) {
  const Bytes raw = test::desktopLikeBytes(1000, 5);
  const Bytes valid = encodeAll(raw);
  // The byte positions in the table hold only for a compressed first block, so a stored one must
  // stop the test here.
  ASSERT_EQ(std::memcmp(valid.data(), "bv41", 4), 0);
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.name);
    const Bytes stream = r.make(valid);
    // The buffer is larger than the capacity passed on, so it is the argument that limits the
    // output.
    Bytes out(raw.size() + 100);
    const std::size_t capacity = r.capacity ? r.capacity : raw.size();
    EXPECT_EQ(FramedLZ4::decode(out.data(), capacity, stream.data(), stream.size()), 0u);
  }
}

TEST(FramedLZ4, FramedLZ4_DecodeRejectsMatchBeforeTheStart) {
  const Bytes raw(1000, 'A');
  Bytes stream = encodeAll(raw);
  // The first sequence is one literal and a match at offset 1; move the offset before the output.
  ASSERT_EQ(stream.at(14), 1);
  // After the 12-byte header come the token and one literal, so bytes 14 and 15 are the match
  // offset. It becomes 65,535 when only one byte has been written.
  stream[14] = 0xFF;
  stream[15] = 0xFF;
  Bytes out(raw.size());
  EXPECT_EQ(FramedLZ4::decode(out.data(), out.size(), stream.data(), stream.size()), 0u);
}

TEST(FramedLZ4, FramedLZ4_DecodeRejectsStoredBlockPastItsData) {
  Bytes stream;
  appendMagic(stream, "bv4-");
  appendLE32(stream, 5);
  // Three bytes where five are announced. Taking two from the end marker would fill the block but
  // leave "4$", which is no valid magic.
  stream.insert(stream.end(), {1, 2, 3});
  appendMagic(stream, "bv4$");
  Bytes out(16);
  EXPECT_EQ(FramedLZ4::decode(out.data(), out.size(), stream.data(), stream.size()), 0u);
}

TEST(FramedLZ4, FramedLZ4_DecodesManyBlocksInOrder) {
  Bytes stream;
  Bytes expected;
  for (int k = 0; k < 3; ++k) {
    // A different seed for each block makes the parts differ, so swapped or repeated blocks would
    // be noticed.
    const Bytes part = test::randomBytes(50, k);
    appendMagic(stream, "bv4-");
    appendLE32(stream, 50);
    stream.insert(stream.end(), part.begin(), part.end());
    expected.insert(expected.end(), part.begin(), part.end());
  }
  appendMagic(stream, "bv4$");
  Bytes out(150);
  ASSERT_EQ(FramedLZ4::decode(out.data(), out.size(), stream.data(), stream.size()), 150u);
  EXPECT_TRUE(out == expected);
}

}  // namespace
}  // namespace olvani
