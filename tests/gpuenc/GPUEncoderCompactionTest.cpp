// How the GPU encoders gather the GPU's output on the CPU: checks of the block encoder's entries
// and the texture encoder's run layout. These need no GPU: the GPU's output is made up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared/codec/DesktopTextureFormat.h"
#include "shared/codec/gpu/GPUBlockEncoder.h"
#include "shared/codec/gpu/GPUTextureEncoder.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

// One tile's room in the GPU output: 36864 bytes or 9216 four-byte words, so three tiles give the
// capacity of 110592 in the messages below.
constexpr std::size_t blockTileBytes = GPUBlockEncoder::tileOutputBytes;

// Three tiles of GPU output in which every byte tells its offset, and their entries.
struct BlockOutput {
  std::vector<std::uint8_t> output = std::vector<std::uint8_t>(3 * blockTileBytes);
  std::vector<std::uint32_t> metadata;
  BlockOutput() {
    // The i / 251 term makes the tiles differ. i * 7 alone repeats every 256 bytes, and a tile is
    // 144 times that, so a copy from the wrong tile would go unnoticed. With the term, tile 0
    // begins with 0 and tile 2, at byte 73728, with 37.
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // An entry is three words: the tile, the offset of its output in words, not bytes, and the
    // words written. Zero words means an unchanged tile, which is how each one starts here.
    for (std::uint32_t t = 0; t < 3; ++t) metadata.insert(metadata.end(), {t, t * 9216, 0});
  }
};

const GPUBlockEncoder::FrameLabel label{"test GPU", 7, 260, 132};

TEST(GPUBlockEncoderCompact, CopiesChangedTilesBehindEachOtherAndSkipsUnchanged) {
  BlockOutput gpu;
  gpu.metadata[2] = 1536;  // tile 0: all solid blocks
  gpu.metadata[8] = 9216;  // tile 2: all raw blocks
  std::vector<std::uint8_t> compact(3 * blockTileBytes, 0xEE);
  std::vector<std::uint32_t> entries;
  std::size_t bytes = GPUBlockEncoder::compact(gpu.metadata, gpu.output, compact, entries, label);
  EXPECT_EQ(bytes, (1536u + 9216u) * 4);
  // The offset in a result entry is the place in the compacted bytes, again in words: tile 2 moves
  // from word 18432 to word 1536, straight behind tile 0.
  EXPECT_EQ(entries, (std::vector<std::uint32_t>{0, 0, 1536, 2, 1536, 9216}));
  EXPECT_EQ(0, std::memcmp(compact.data(), gpu.output.data(), 1536 * 4));
  EXPECT_EQ(0, std::memcmp(compact.data() + 1536 * 4, gpu.output.data() + 2 * blockTileBytes, 9216 * 4));
  // The byte behind the last copied one keeps its fill value, so nothing was written past the
  // returned size.
  EXPECT_EQ(compact[bytes], 0xEE);
}

TEST(GPUBlockEncoderCompact, NoChangedTileGivesNoEntry) {
  BlockOutput gpu;
  std::vector<std::uint8_t> compact(3 * blockTileBytes);
  std::vector<std::uint32_t> entries;
  EXPECT_EQ(GPUBlockEncoder::compact(gpu.metadata, gpu.output, compact, entries, label), 0u);
  EXPECT_TRUE(entries.empty());
}

// A faulty entry and the whole message it must raise. Position 0 stays valid, which is why each
// message reports the 6144 bytes already compacted for tile 0.
struct BadEntry {
  const char* name;
  std::uint32_t tile, offset, words;  // the entry at position 1
  std::size_t compactBytes;
  const char* message;
};

class GPUBlockEncoderBadEntry : public testing::TestWithParam<BadEntry> {};

TEST_P(GPUBlockEncoderBadEntry, FailsWithTheComposedMessage) {
  const BadEntry& c = GetParam();
  BlockOutput gpu;
  gpu.metadata[2] = 1536;
  gpu.metadata[3] = c.tile;
  gpu.metadata[4] = c.offset;
  gpu.metadata[5] = c.words;
  std::vector<std::uint8_t> compact(c.compactBytes);
  std::vector<std::uint32_t> entries;
  try {
    GPUBlockEncoder::compact(gpu.metadata, gpu.output, compact, entries, label);
    FAIL() << "accepted " << c.name;
  } catch (const CorvelError& error) {
    EXPECT_EQ(error.message(), c.message);
  }
}

// Word counts of 1535 and 9217 miss the accepted range of 1536 to 9216 by one. PastTheOutput
// starts at byte 104452 and ends at 110596, four past the capacity. 0xFFFFFFFF words are
// 17179869180 bytes, a product that would wrap in 32 bits. NoRoomLeft offers 12284 bytes where the
// two tiles need 12288.
INSTANTIATE_TEST_SUITE_P(
    Entries, GPUBlockEncoderBadEntry,
    testing::Values(
        BadEntry{"TooFewWords", 1, 9216, 1535, 3 * blockTileBytes,
                 "Invalid GPU encoder output on test GPU: frame 7, 260x132, tile 1/3, recorded tile 1, offset 36864, "
                 "bytes 6140, output capacity 110592, compacted bytes 6144."},
        BadEntry{"TooManyWords", 1, 9216, 9217, 3 * blockTileBytes,
                 "Invalid GPU encoder output on test GPU: frame 7, 260x132, tile 1/3, recorded tile 1, offset 36864, "
                 "bytes 36868, output capacity 110592, compacted bytes 6144."},
        BadEntry{"OtherTile", 2, 9216, 1536, 3 * blockTileBytes,
                 "Invalid GPU encoder output on test GPU: frame 7, 260x132, tile 1/3, recorded tile 2, offset 36864, "
                 "bytes 6144, output capacity 110592, compacted bytes 6144."},
        BadEntry{"PastTheOutput", 1, 3 * 9216 - 1535, 1536, 3 * blockTileBytes,
                 "Invalid GPU encoder output on test GPU: frame 7, 260x132, tile 1/3, recorded tile 1, offset 104452, "
                 "bytes 6144, output capacity 110592, compacted bytes 6144."},
        BadEntry{"OffsetBeyond32Bits", 1, 0xFFFFFFFFu, 1536, 3 * blockTileBytes,
                 "Invalid GPU encoder output on test GPU: frame 7, 260x132, tile 1/3, recorded tile 1, offset "
                 "17179869180, bytes 6144, output capacity 110592, compacted bytes 6144."},
        BadEntry{"NoRoomLeft", 1, 9216, 1536, 1536 * 4 + 1536 * 4 - 4,
                 "Invalid GPU encoder output on test GPU: frame 7, 260x132, tile 1/3, recorded tile 1, offset 36864, "
                 "bytes 6144, output capacity 110592, compacted bytes 6144."}),
    [](const auto& info) { return std::string(info.param.name); });

// A tile-grid output in which each block's first two words are its grid column and row.
std::vector<std::uint8_t> gridOutput(std::uint32_t columns, std::uint32_t rows, DesktopTextureFormat format) {
  std::size_t block = blockBytes(format);
  std::vector<std::uint8_t> output(std::size_t{columns} * rows * tileBytes(format));
  for (std::uint32_t by = 0; by < rows * 16; ++by) {
    for (std::uint32_t bx = 0; bx < columns * 32; ++bx) {
      // Blocks run row by row across the whole grid, not tile by tile: with ten columns, block (5,
      // 2) is number 2 x 320 + 5 = 645, at byte 10320 in BC7.
      auto* at = output.data() + (std::size_t{by} * columns * 32 + bx) * block;
      std::memcpy(at, &bx, 4);
      std::memcpy(at + 4, &by, 4);
    }
  }
  return output;
}

struct RunCase {
  const char* name;
  DesktopTextureFormat format;
  std::vector<std::uint16_t> tiles;
};

class GPUTextureEncoderCompact : public testing::TestWithParam<RunCase> {};

// The packet keeps each run of tiles as one picture k tiles wide: a tile at list position q in a
// run that starts at position p holds its block (bx, by) at block (by x k x 32 + (q - p) x 32 + bx)
// after the run's start.
TEST_P(GPUTextureEncoderCompact, LaysEveryRunOutAsOnePicture) {
  const RunCase& c = GetParam();
  // A tile is 32 x 16 blocks of 4 x 4 pixels, so 128 x 64 pixels. 720 / 64 is 11.25, hence twelve
  // rows, the last reaching past the picture.
  constexpr std::uint32_t columns = 10, rows = 12;  // 1280 x 720
  auto output = gridOutput(columns, rows, c.format);
  std::size_t block = blockBytes(c.format);
  std::vector<std::uint8_t> compact(c.tiles.size() * tileBytes(c.format), 0xEE);
  GPUTextureEncoder::compact(output, columns, columns * rows, c.tiles, c.format, compact.data());

  for (std::size_t p = 0; p < c.tiles.size();) {
    // Finds the run without the encoder's help: it grows while the next tile number follows on and
    // does not begin a grid row. {9, 10, 11} gives 9 alone, then 10 and 11 with k = 2.
    std::size_t k = 1;
    while (p + k < c.tiles.size() && c.tiles[p + k] == c.tiles[p] + k && c.tiles[p + k] % columns != 0) ++k;
    for (std::size_t m = 0; m < k; ++m) {
      std::uint32_t tile = c.tiles[p + m];
      for (std::uint32_t by = 0; by < 16; ++by) {
        for (std::uint32_t bx = 0; bx < 32; ++bx) {
          // For tile 11 in that list p = 1, k = 2 and m = 1, so its block (0, 1) lies 64 + 32 = 96
          // blocks into the run, at byte 8192 + 1536 = 9728 in BC7.
          const auto* at = compact.data() + p * tileBytes(c.format) + (by * k * 32 + m * 32 + bx) * block;
          std::uint32_t gridColumn, gridRow;
          std::memcpy(&gridColumn, at, 4);
          std::memcpy(&gridRow, at + 4, 4);
          ASSERT_EQ(gridColumn, tile % columns * 32 + bx) << "tile " << tile << " block " << bx << "," << by;
          ASSERT_EQ(gridRow, tile / columns * 16 + by) << "tile " << tile << " block " << bx << "," << by;
        }
      }
    }
    p += k;
  }
}

std::vector<std::uint16_t> allTiles() {
  std::vector<std::uint16_t> tiles(120);
  for (std::uint16_t t = 0; t < 120; ++t) tiles[t] = t;
  return tiles;
}

// ScatteredAndRowEnds splits into 0 to 2, 8, 19, 20 to 21, 55 and 119: tile 19 ends a row, so 20
// starts a new run although the numbers follow on. The EveryTile cases give twelve runs of ten.
INSTANTIATE_TEST_SUITE_P(
    Runs, GPUTextureEncoderCompact,
    testing::Values(RunCase{"NineTenElevenBC7", DesktopTextureFormat::bc7, {9, 10, 11}},
                    RunCase{"NineTenElevenBC1", DesktopTextureFormat::bc1, {9, 10, 11}},
                    RunCase{"OneTile", DesktopTextureFormat::bc7, {57}},
                    RunCase{"ScatteredAndRowEnds", DesktopTextureFormat::bc1, {0, 1, 2, 8, 19, 20, 21, 55, 119}},
                    RunCase{"EveryTileBC7", DesktopTextureFormat::bc7, allTiles()},
                    RunCase{"EveryTileBC1", DesktopTextureFormat::bc1, allTiles()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvani
