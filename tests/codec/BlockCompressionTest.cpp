/*
 * Checks that block payloads come back unchanged after encoding and decoding, that the encoder
 * picks its form exactly at its thresholds, and that malformed payloads, tables and arguments are
 * refused. An encoded payload is a prefix plus regions; the tests flatten it and hand it to decode
 * with the raw size and the flags, which travel outside the bytes. The threshold tests hard-code
 * no compressed size: they measure samples with the LZ4 encoder itself and search for the input
 * where the choice flips. The table tests write chunk tables by hand, so that each field can
 * contradict the others, and read them directly or through decode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/formats/BlockChunks.h"
#include "shared/foundation/CorvelError.h"
#include "tests/codec/CodecTestSupport.h"

namespace olvani {
namespace {

// Also the chunk size: a payload of exactly this many bytes can be one stream, one byte more makes
// two chunks, and every chunk but the last must have this raw size.
constexpr std::size_t MiB = 1'048'576;

// Joins the prefix and the regions into the contiguous bytes that decode takes. Regions may point
// into the raw input, so that input has to be alive when this is called.
Bytes payloadBytes(const BlockPayload& payload) {
  Bytes out;
  payload.append(out);
  return out;
}

// Turns the outcome of decode into a string, so that refusals can be compared in a table.
// "decoded" means nothing was thrown, which fails a comparison with any expected message;
// exceptions of other types are not caught here.
std::string decodeFailure(BlockCompressionWorkspace& workspace, const Bytes& payload, std::size_t rawCount,
                          unsigned flags) {
  Bytes out(rawCount + 1);
  try {
    workspace.decode(payload.data(), payload.size(), rawCount, flags, out.data());
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "decoded";
}

// Grey noise: the three colour bytes equal, alpha constant. Plain LZ4 finds nothing; the
// mode-1 shuffle turns two planes into zeros.
Bytes greyNoise(std::size_t count) {
  Bytes out(count);
  // One noise byte serves four output bytes; the extra one covers a count that is not a multiple
  // of four. For count 6, i / 4 reaches 1, and 6 / 4 + 1 gives the two bytes needed.
  const Bytes noise = test::randomBytes(count / 4 + 1, 11);
  for (std::size_t i = 0; i < count; ++i) out[i] = (i % 4 == 3) ? 0xFF : noise[i / 4];
  return out;
}

// The flags are the form the encoder is expected to choose: 0 raw, 2 one LZ4 stream, 4 a chunk
// table followed by the chunks.
struct RoundTrip {
  const char* name;
  Bytes (*make)();
  bool skipIncompressible;
  std::uint16_t flags;
};

// Sizes sit on both sides of the limits: 65,535 and 65,536 for sampling, 1 MiB and 1 MiB + 1 for
// chunking. Random data ends raw with or without sampling, so those rows fix the result and not
// the path to it. The three random megabytes show that a payload above 1 MiB goes without a table
// when its chunks do not shrink.
const RoundTrip roundTrips[] = {
    {"one byte", [] { return Bytes{42}; }, false, 0},
    {"small compressible", [] { return Bytes(1000, 7); }, false, 2},
    {"65,535 random bytes are never sampled", [] { return test::randomBytes(65'535); }, true, 0},
    {"65,536 random bytes are sent raw", [] { return test::randomBytes(65'536); }, true, 0},
    {"one MiB is one stream", [] { return test::desktopLikeBytes(MiB); }, false, 2},
    {"one MiB and one byte is two chunks", [] { return test::desktopLikeBytes(MiB + 1); }, false, 4},
    {"ten MiB desktop", [] { return test::desktopLikeBytes(10 * MiB + 123, 4); }, true, 4},
    {"grey noise shuffles", [] { return greyNoise(3 * MiB); }, true, 4},
    {"random megabytes stay raw", [] { return test::randomBytes(3 * MiB); }, false, 0},
    {"largest payload", [] { return test::desktopLikeBytes(wq_block_raw_max, 9); }, true, 4},
};

TEST(BlockCompression, BlockCompression_RoundTripsEveryPayloadForm) {
  BlockCompressionWorkspace workspace(4);
  // Decoding uses another workspace with a different worker count, so the result cannot lean on
  // anything the encoder kept. Both are reused for all cases, which also covers a large payload
  // followed by a small one and the reverse.
  BlockCompressionWorkspace decoder(2);
  for (const auto& c : roundTrips) {
    SCOPED_TRACE(c.name);
    const Bytes raw = c.make();
    const BlockPayload payload = workspace.encode(raw.data(), raw.size(), c.skipIncompressible);
    EXPECT_EQ(payload.flags, c.flags);
    const Bytes bytes = payloadBytes(payload);
    EXPECT_EQ(bytes.size(), payload.byteCount());
    if (c.flags == 0) {
      EXPECT_TRUE(bytes == raw);
    }
    Bytes back(raw.size());
    // Bit 0 does not change the form, so decode must take 1, 3 and 5 just as it takes 0, 2 and 4.
    decoder.decode(bytes.data(), bytes.size(), raw.size(), c.flags | 1u, back.data());
    EXPECT_TRUE(back == raw);
  }
}

TEST(BlockCompression, BlockCompression_StoresTheOneByteTailChunkRaw) {
  BlockCompressionWorkspace workspace(4);
  const Bytes raw = test::desktopLikeBytes(MiB + 1);
  const BlockPayload payload = workspace.encode(raw.data(), raw.size(), false);
  ASSERT_EQ(payload.flags, 4);
  // A 4-byte chunk count and two entries of 12 bytes: raw size, stored size, flags, all
  // big-endian. The first entry starts at offset 4 and the second at 16, which gives the offsets
  // read below.
  ASSERT_EQ(payload.prefix.size(), 4u + 24);
  EXPECT_EQ(loadBE32(payload.prefix.data()), 2u);
  EXPECT_EQ(loadBE32(payload.prefix.data() + 16), 1u);  // raw size of the tail
  EXPECT_EQ(loadBE32(payload.prefix.data() + 20), 1u);  // stored size
  EXPECT_EQ(loadBE32(payload.prefix.data() + 24), 0u);  // stored unchanged
  // The stored chunk's region points into the caller's buffer and is not a copy, so the raw bytes
  // must outlive the payload.
  EXPECT_EQ(payload.regions[1].data(), raw.data() + MiB);
}

TEST(BlockCompression, BlockCompression_ChoosesModeOneShuffleForGreyNoise) {
  BlockCompressionWorkspace workspace(2);
  const Bytes raw = greyNoise(2 * MiB);
  const BlockPayload payload = workspace.encode(raw.data(), raw.size(), false);
  ASSERT_EQ(payload.flags, 4);
  // Offsets 12 and 24 hold the flags of the two entries. 7 is compressed (1), shuffled (2) and
  // shuffle mode 1 (4).
  EXPECT_EQ(loadBE32(payload.prefix.data() + 12), 7u);
  EXPECT_EQ(loadBE32(payload.prefix.data() + 24), 7u);
}

// Where holds(n) is true and holds(n + 1) false, between low (true) and high (false).
template <typename Predicate>
std::size_t boundary(const Predicate& holds, std::size_t low, std::size_t high) {
  // Every pass keeps holds(low) true and holds(high) false, so the loop ends on two neighbours
  // with the change between them. The end points themselves are never tested here, which is why
  // callers assert both first. While the gap is at least 2, the middle lies strictly between them
  // and the range shrinks.
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    (holds(middle) ? low : high) = middle;
  }
  return low;
}

// The compressed size the encoder's probes see: what a buffer of `capacity` takes, or the
// whole capacity when it does not fit.
std::size_t probeSize(const std::uint8_t* bytes, std::size_t count) {
  Bytes out(count);
  const std::size_t size = platform::FramedLZ4::encode(out.data(), out.size(), bytes, count);
  return size == 0 ? count : size;
}

// Payloads of 64 KiB or more are sampled at four places, 4 KiB each; when the samples do not
// shrink below 95 % together, the payload goes raw without a compression. Here every sample is
// the same 4 KiB (a run of zeros, then noise), so the sum is four times one sample's size: just
// at 95 % it goes raw, though whole it would shrink to almost nothing; just below it is
// compressed.
TEST(BlockCompression, BlockCompression_SampledPayloadGoesRawFromNinetyFivePercent) {
  constexpr std::size_t page = 4096;
  const Bytes noise = test::randomBytes(page, 5);
  // A longer run of zeros makes the page compress better, so the count steers the sample's size
  // across the limit.
  auto sample = [&](std::size_t zeros) {
    Bytes out = noise;
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(zeros), 0);
    return out;
  };
  // 95 % of four samples: 4 x 4096 x 0.95 = 15,564.8 bytes.
  auto incompressible = [&](std::size_t zeros) {
    const Bytes bytes = sample(zeros);
    // The 95 % rule in whole numbers: 95 x 16,384 = 1,556,480. A sample of 3,892 bytes gives
    // 1,556,800 and counts as incompressible; one of 3,891 gives 1,556,400 and does not.
    return 100 * 4 * probeSize(bytes.data(), page) >= 1'556'480;
  };
  ASSERT_TRUE(incompressible(0));
  ASSERT_FALSE(incompressible(page / 2)) << "no sample crosses 95 %";
  const std::size_t zeros = boundary(incompressible, 0, page / 2);
  BlockCompressionWorkspace workspace(1);
  // 16 pages: the samples at 0, h / 3, 2h / 3 and h (h = 61,440) all start on a page.
  for (const auto& [count, expectRaw] : {std::pair{zeros, true}, std::pair{zeros + 1, false}}) {
    SCOPED_TRACE(std::to_string(count) + " zeros per sample");
    Bytes raw;
    // Sixteen pages make 65,536 bytes, the smallest payload that is sampled; with one page fewer
    // the raw result would not come from sampling.
    for (int i = 0; i < 16; ++i) {
      const Bytes one = sample(count);
      raw.insert(raw.end(), one.begin(), one.end());
    }
    const BlockPayload payload = workspace.encode(raw.data(), raw.size(), true);
    EXPECT_EQ(payload.flags == BlockPayload::raw, expectRaw);
    // The same bytes do compress when sampling is off, which proves that the raw result above came
    // from the samples and not from a compression that gained nothing.
    EXPECT_EQ(workspace.encode(raw.data(), raw.size(), false).flags, BlockPayload::oneStream) << "unsampled";
  }
}

// A chunk is shuffled only when its probe's byte planes come out more than an eighth smaller
// than the probe itself. The probe (the chunk's first 16 KiB) holds words of three noise bytes
// and a fourth byte that is noise for the first `noisy` words and constant after; the planes'
// sum grows with `noisy` while the plain probe stays incompressible.
TEST(BlockCompression, BlockCompression_ShufflesOnlyWhenThePlanesWinByAnEighth) {
  // A probe holds 4,096 words of four bytes, so 4,096 is both the length of one plane and the
  // largest count of noisy words.
  constexpr std::size_t probe = 16'384, plane = 4096;
  const Bytes noise = test::randomBytes(probe, 13);
  auto chunk = [&](std::size_t noisy) {
    // The one byte above 1 MiB forces the chunked form, whose table records the shuffle decision.
    // Everything after the probe is zero, so the first chunk shrinks whether or not it is
    // shuffled.
    Bytes out(MiB + 1, 0);
    for (std::size_t i = 0; i < probe; ++i) out[i] = (i % 4 == 3 && i / 4 >= noisy) ? 0x80 : noise[i];
    return out;
  };
  // Repeats the encoder's comparison for both shuffle modes; a win by either is enough. With the
  // plain probe at its full 16,384 bytes, the planes must total less than 14,336. Three planes of
  // noise take 12,288 of that, so the fourth has to come out below 2,048.
  auto planesWin = [&](std::size_t noisy) {
    const Bytes bytes = chunk(noisy);
    const std::size_t best = probeSize(bytes.data(), probe);
    bool wins = false;
    for (int mode : {0, 1}) {
      Bytes shuffled(probe);
      EXPECT_EQ(wq_shuffle_block_bytes(bytes.data(), probe, shuffled.data(), probe, mode), 1);
      std::size_t planes = 0;
      for (std::size_t p = 0; p < 4; ++p) planes += probeSize(shuffled.data() + p * plane, plane);
      wins = wins || planes + best / 8 < best;
    }
    return wins;
  };
  ASSERT_TRUE(planesWin(0));
  ASSERT_FALSE(planesWin(plane)) << "the planes never lose";
  const std::size_t noisy = boundary(planesWin, 0, plane);
  BlockCompressionWorkspace workspace(1);
  for (const auto& [count, expectShuffled] : {std::pair{noisy, true}, std::pair{noisy + 1, false}}) {
    SCOPED_TRACE(std::to_string(count) + " noisy words");
    const Bytes raw = chunk(count);
    const BlockPayload payload = workspace.encode(raw.data(), raw.size(), false);
    ASSERT_EQ(payload.flags, BlockPayload::chunked);
    // Only the shuffled bit of the first chunk is compared, since the mode bit may differ with
    // whichever mode won.
    EXPECT_EQ((loadBE32(payload.prefix.data() + 12) & wq_chunk_shuffled) != 0, expectShuffled);
  }
}

TEST(BlockCompression, BlockCompression_EncodeRejectsSizesOutOfRange) {
  BlockCompressionWorkspace workspace(1);
  const std::uint8_t byte = 0;
  // A single byte stands behind the pointer, so the upper case also relies on the size being
  // refused before the data is read.
  for (std::size_t count : {std::size_t{0}, wq_block_raw_max + 1}) {
    try {
      workspace.encode(&byte, count, false);
      FAIL() << count;
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), "Invalid block compression size.");
    }
  }
}

TEST(BlockCompression, BlockCompression_WorkersFollowTheProcessorCount) {
  // One processor is left free where there is more than one, with at least one worker and at most
  // four: 4 processors give 3 workers, 64 give 4.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 4}, {64, 4}};
  for (auto [processors, workers] : cases) EXPECT_EQ(BlockCompressionWorkspace::workersFor(processors), workers);
}

// A chunk table written as is, followed by the given stored bytes.
struct Chunk {
  std::uint32_t raw;
  std::uint32_t stored;
  std::uint32_t flags;
};
// The count, the entries and the number of stored bytes are independent, so a table can claim more
// or fewer chunks or bytes than follow it. The stored bytes are zeros, because the table reader
// looks only at sizes and flags.
Bytes chunkPayload(std::uint32_t n, const std::vector<Chunk>& chunks, std::size_t storedBytes) {
  ByteWriter w;
  w.u32(n);
  for (const auto& c : chunks) w.u32(c.raw).u32(c.stored).u32(c.flags);
  w.bytes(Bytes(storedBytes, 0));
  return w.take();
}

// An expected count of 0 means the table is refused.
struct TableCase {
  const char* name;
  Bytes payload;
  std::size_t rawLength;
  std::size_t expected;
};

// Most refused rows change one thing in the first, valid table. That table needs exactly 4 + 2 x
// 12 + 1005 = 1033 bytes, so one stored byte more or less is refused. Of the chunk flags only 0,
// 1, 3 and 7 are valid: shuffling requires compression, and mode 1 requires shuffling.
std::vector<TableCase> tableCases() {
  const std::uint32_t M = MiB;
  return {
      {"two chunks", chunkPayload(2, {{M, 1000, 1}, {5, 5, 0}}, 1005), M + 5, 2},
      {"shuffled chunks", chunkPayload(2, {{M, 1000, 3}, {M, 2000, 7}}, 3000), 2 * M, 2},
      {"n = 1", chunkPayload(1, {{100, 50, 1}}, 50), 100, 0},
      {"n = 65", chunkPayload(65, {}, 0), 65 * std::size_t{M}, 0},
      {"n not the chunk count", chunkPayload(3, {{M, 10, 1}, {5, 5, 0}, {5, 5, 0}}, 20), M + 5, 0},
      {"wrong remainder", chunkPayload(2, {{M, 1000, 1}, {6, 6, 0}}, 1006), M + 5, 0},
      {"first chunk not 1 MiB", chunkPayload(2, {{M - 1, 1000, 1}, {6, 6, 0}}, 1006), M + 5, 0},
      {"zero stored size", chunkPayload(2, {{M, 0, 1}, {5, 5, 0}}, 5), M + 5, 0},
      {"chunk flags 2", chunkPayload(2, {{M, 1000, 2}, {5, 5, 0}}, 1005), M + 5, 0},
      {"chunk flags 4", chunkPayload(2, {{M, 1000, 4}, {5, 5, 0}}, 1005), M + 5, 0},
      {"chunk flags 5", chunkPayload(2, {{M, 1000, 5}, {5, 5, 0}}, 1005), M + 5, 0},
      {"chunk flags 6", chunkPayload(2, {{M, 1000, 6}, {5, 5, 0}}, 1005), M + 5, 0},
      {"stored chunk not its raw size", chunkPayload(2, {{M, 1000, 0}, {5, 5, 0}}, 1005), M + 5, 0},
      {"compressed chunk as large as raw", chunkPayload(2, {{M, 1000, 1}, {5, 5, 1}}, 1005), M + 5, 0},
      {"trailing byte", chunkPayload(2, {{M, 1000, 1}, {5, 5, 0}}, 1006), M + 5, 0},
      {"stored bytes missing", chunkPayload(2, {{M, 1000, 1}, {5, 5, 0}}, 1004), M + 5, 0},
      {"stored size past the payload", chunkPayload(2, {{M, 0xFFFFFFF0u, 1}, {5, 5, 0}}, 1005), M + 5, 0},
      {"table longer than the payload", chunkPayload(2, {{M, 1000, 1}}, 0), M + 5, 0},
      {"raw length 0", chunkPayload(2, {{M, 1000, 1}, {5, 5, 0}}, 1005), 0, 0},
      {"short payload", Bytes{0, 0, 0}, M + 5, 0},
  };
}

TEST(BlockChunks, ReadBlockChunks_ChecksEveryTableRule) {
  for (const auto& c : tableCases()) {
    SCOPED_TRACE(c.name);
    WQBlockChunk entries[64];
    // A recognisable fill shows whether a refused table wrote to the first entry before the fault
    // in it was found.
    std::memset(entries, 0xCD, sizeof entries);
    const std::size_t n = wq_read_block_chunks(c.payload.data(), c.payload.size(), c.rawLength, entries, 64);
    EXPECT_EQ(n, c.expected);
    if (n == 0) {
      EXPECT_EQ(entries[0].raw_size, 0xCDCDCDCDu);  // untouched
    }
  }
}

TEST(BlockChunks, ReadBlockChunks_FillsOffsetsAndRespectsCapacity) {
  const Bytes payload = chunkPayload(2, {{MiB, 1000, 3}, {5, 5, 0}}, 1005);
  WQBlockChunk entries[2];
  ASSERT_EQ(wq_read_block_chunks(payload.data(), payload.size(), MiB + 5, entries, 2), 2u);
  EXPECT_EQ(entries[0].raw_offset, 0u);
  // Offsets count from the start of the payload: 4 + 2 x 12 = 28 for the first chunk's data, then
  // 28 + 1000 = 1028 for the second's.
  EXPECT_EQ(entries[0].stored_offset, 28u);
  EXPECT_EQ(entries[0].flags, 3u);
  EXPECT_EQ(entries[1].raw_offset, MiB);
  EXPECT_EQ(entries[1].stored_offset, 1028u);
  EXPECT_EQ(entries[1].stored_size, 5u);
  // Too little room for the entries refuses the whole table with 0 instead of returning the part
  // that fits.
  EXPECT_EQ(wq_read_block_chunks(payload.data(), payload.size(), MiB + 5, entries, 1), 0u);
}

TEST(BlockCompression, BlockCompression_DecodeRejectsBadSizesAndPayloads) {
  BlockCompressionWorkspace workspace(2);
  const Bytes compressible = test::desktopLikeBytes(5000);
  // Holds 5000 raw bytes, so asking for 5001 or 4999 below tests that a stream must give exactly
  // the announced size, neither less nor more.
  const Bytes stream = test::framed(compressible);
  // A valid table over zeros that are not LZ4 data: it passes the table check, so its failure has
  // to come from decoding the chunk.
  const Bytes table = chunkPayload(2, {{MiB, 1000, 1}, {5, 5, 0}}, 1005);
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t raw;
    unsigned flags;
    const char* message;
  } cases[] = {
      {"flags 6", Bytes(10, 0), 10, 6, "Invalid block decompression size."},
      {"empty payload", Bytes{}, 10, 0, "Invalid block decompression size."},
      {"payload above raw", Bytes(11, 0), 10, 0, "Invalid block decompression size."},
      {"raw above the largest", Bytes(11, 0), wq_block_raw_max + 1, 0, "Invalid block decompression size."},
      {"stored short", Bytes(9, 0), 10, 1, "Invalid raw block length."},
      {"stream short", stream, 5001, 2, "GPU block decompression failed."},
      {"stream long", stream, 4999, 3, "GPU block decompression failed."},
      {"stream garbage", Bytes(100, 1), 5000, 2, "GPU block decompression failed."},
      {"bad table", chunkPayload(1, {{100, 50, 1}}, 50), 100, 4, "Invalid parallel compression chunk table."},
      {"chunk not LZ4", table, MiB + 5, 5, "Parallel block decompression failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeFailure(workspace, c.payload, c.raw, c.flags), c.message);
  }
}

TEST(BlockCompression, BlockCompression_ShuffledChunkDecodingShortFails) {
  BlockCompressionWorkspace workspace(2);
  // The first chunk's LZ4 data gives one byte fewer than its raw size.
  const Bytes shortChunk = test::framed(Bytes(MiB - 1, 3));
  ByteWriter w;
  // The table itself is consistent, with a full first chunk and a 5-byte tail stored unchanged, so
  // only the decoded length can give the fault away.
  w.u32(2).u32(MiB).u32(static_cast<std::uint32_t>(shortChunk.size())).u32(7).u32(5).u32(5).u32(0);
  w.bytes(shortChunk).bytes(Bytes(5, 1));
  EXPECT_EQ(decodeFailure(workspace, w.data(), MiB + 5, 4), "Parallel block decompression failed.");
}

// Byte b of word w goes to position b x words + w, and bytes beyond the last whole word are copied
// to the end. With nine bytes there are two words, so the value 6 (word 1, byte 1) lands at
// position 3 and the 9 stays last. Mode 1 also stores the second and third bytes relative to the
// first, so 0x11 next to 0x10 becomes 0x01, while the fourth is kept.
TEST(BlockShuffle, ShuffleBlockBytes_WritesPlanesAndTail) {
  struct Case {
    Bytes in;
    int mode;
    Bytes out;
  } cases[] = {
      {{1, 2, 3, 4}, 0, {1, 2, 3, 4}},
      {{0x10, 0x11, 0x12, 0x13}, 1, {0x10, 0x01, 0x02, 0x13}},
      {{0x10, 0x11, 0x12, 0x13, 7, 8}, 1, {0x10, 0x01, 0x02, 0x13, 7, 8}},
      {{1, 2, 3}, 1, {1, 2, 3}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, {1, 5, 2, 6, 3, 7, 4, 8, 9}},
  };
  for (const auto& c : cases) {
    Bytes out(c.in.size());
    ASSERT_EQ(wq_shuffle_block_bytes(c.in.data(), c.in.size(), out.data(), out.size(), c.mode), 1);
    EXPECT_TRUE(out == c.out);
    Bytes back(c.in.size());
    ASSERT_EQ(wq_unshuffle_block_bytes(out.data(), out.size(), back.data(), back.size(), c.mode), 1);
    EXPECT_TRUE(back == c.in);
  }
}

TEST(BlockShuffle, ShuffleBlockBytes_RefusesBadArguments) {
  Bytes buffer(3 * MiB, 1);
  std::uint8_t* a = buffer.data();
  // Shuffling cannot work in place, so ranges that share even one byte are refused: a source of
  // 100 bytes and a destination at a + 99 overlap in the last one. Both directions must refuse the
  // same arguments.
  struct Case {
    const char* name;
    const std::uint8_t* source;
    std::size_t length;
    std::uint8_t* destination;
    std::size_t destinationLength;
    int mode;
  } cases[] = {
      {"onto itself", a, 100, a, 100, 0},
      {"destination inside the source", a, 100, a + 99, 100, 1},
      {"source inside the destination", a + 50, 100, a, 200, 0},
      {"mode 2", a, 100, a + 100, 100, 2},
      {"destination short", a, 100, a + 100, 99, 0},
      {"length 0", a, 0, a + 100, 100, 0},
      {"longer than 1 MiB", a, MiB + 1, a + 2 * MiB, MiB + 1, 0},
      {"no source", nullptr, 100, a, 100, 0},
      {"no destination", a, 100, nullptr, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wq_shuffle_block_bytes(c.source, c.length, c.destination, c.destinationLength, c.mode), 0);
    EXPECT_EQ(wq_unshuffle_block_bytes(c.source, c.length, c.destination, c.destinationLength, c.mode), 0);
  }
  EXPECT_EQ(wq_shuffle_block_bytes(a, 100, a + 100, 100, 0), 1);  // adjacent ranges are fine
}

TEST(BlockPayload, BlockPayload_CountsAndAppendsPrefixAndRegions) {
  const Bytes a = {1, 2, 3};
  const Bytes b = {4, 5};
  // The empty region in the middle adds no bytes and must not disturb the order: 1 + 3 + 0 + 2 =
  // 6.
  BlockPayload payload(4, Bytes{9}, {ByteView(a), ByteView(), ByteView(b)});
  EXPECT_EQ(payload.byteCount(), 6u);
  // Starts with a byte already in it, to show that append adds to the end and does not replace
  // what is there.
  Bytes out = {0};
  payload.append(out);
  EXPECT_TRUE(out == (Bytes{0, 9, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace olvani
