/*
 * Checks picture decoding at three levels: single BC1 and BC7 blocks, a canvas that gathers
 * decoded updates, and the decode tool run as a process of its own. The block tests feed
 * hand-written bits to the decoders and compare packed pixels. The canvas test passes generated
 * packets through DesktopDecoder and compares chosen pixels with the same generated data. The
 * process tests find the tool through OLVANI_DECODE_TOOL, are skipped without it, and judge exit
 * status, output files and the first error line.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/codec/DesktopDecoder.h"
#include "tests/codec/CodecTestSupport.h"
#include "tools/decode/BcBlocks.h"
#include "tools/decode/PictureCanvas.h"

namespace olvani {
namespace {

// Builds a 16-byte block lowest bit first.
struct BlockBits {
  std::uint8_t bytes[16] = {};
  // Next free bit; all counts put into one block may add up to at most 128. Bits never put stay
  // zero, so a test can leave out trailing indices.
  int at = 0;
  BlockBits& put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++at) {
      if ((value >> i) & 1) bytes[at / 8] |= static_cast<std::uint8_t>(1 << (at % 8));
    }
    return *this;
  }
};

// Blue is the low byte and alpha the high one: opaque red is 0xFFFF0000. A channel above 255 would
// spill into its neighbour.
std::uint32_t bgra(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return b | (g << 8) | (r << 16) | (a << 24);
}

TEST(DecodeTool, DecodeBC1_FourAndThreeColourPalettes) {
  // White over black: four colours, thirds between.
  const std::uint8_t four[8] = {0xFF, 0xFF, 0x00, 0x00, 0b11100100, 0, 0, 0};
  std::uint32_t pixels[16];
  // The first endpoint, 0xFFFF, is the greater, which selects four colours. The index byte is read
  // two bits at a time from the low end, so pixels 0 to 3 get indices 0 to 3.
  tools::decodeBC1(four, pixels);
  EXPECT_EQ(pixels[0], bgra(255, 255, 255, 255));
  EXPECT_EQ(pixels[1], bgra(0, 0, 0, 255));
  EXPECT_EQ(pixels[2], bgra(170, 170, 170, 255));
  EXPECT_EQ(pixels[3], bgra(85, 85, 85, 255));
  EXPECT_EQ(pixels[4], bgra(255, 255, 255, 255));
  // Black first: three colours and transparent black.
  const std::uint8_t three[8] = {0x00, 0x00, 0x00, 0xF8, 0b11100100, 0, 0, 0};
  // The little-endian endpoints are 0x0000 and 0xF800, pure red. The first is not greater, so
  // index 2 is the midpoint, 127, and index 3 is transparent.
  tools::decodeBC1(three, pixels);
  EXPECT_EQ(pixels[1], bgra(255, 0, 0, 255));
  EXPECT_EQ(pixels[2], bgra(127, 0, 0, 255));
  EXPECT_EQ(pixels[3], 0u);
}

TEST(DecodeTool, DecodeBC7_ModeSixInterpolatesWithPBits) {
  BlockBits b;
  b.put(1 << 6, 7);
  b.put(0, 7).put(0x7F, 7);     // red 0 to 255 with the p-bits below
  b.put(0x20, 7).put(0x20, 7);  // green 0x40
  b.put(0x10, 7).put(0x10, 7);  // blue 0x20
  b.put(0x7F, 7).put(0x7F, 7);  // alpha 255
  // Each p-bit becomes the lowest bit of every channel of its endpoint: 0x20 turns into 0x40 for
  // the first and 0x41 for the second.
  b.put(0, 1).put(1, 1);
  // Pixel 0 has one index bit fewer, as the format implies its top bit is zero. Index 8 weighs 34
  // of 64, so red is (255 * 34 + 32) >> 6 = 135.
  b.put(0, 3).put(15, 4).put(8, 4);
  std::uint32_t pixels[16];
  tools::decodeBC7(b.bytes, pixels);
  EXPECT_EQ(pixels[0], bgra(0, 0x40, 0x20, 0xFE));
  EXPECT_EQ(pixels[1], bgra(255, 0x41, 0x21, 0xFF));
  EXPECT_EQ(pixels[2], bgra(135, 0x41, 0x21, 0xFF));
}

TEST(DecodeTool, DecodeBC7_ModeOneSplitsByPartition) {
  BlockBits b;
  b.put(0b10, 2).put(0, 6);
  for (int channel = 0; channel < 3; ++channel) b.put(0, 6).put(0, 6).put(0x3F, 6).put(0x3F, 6);
  // Both endpoints of a subset share one p-bit. Subset 1 gets 0x3F with a 1 appended, 0x7F in
  // seven bits, which widens to 255.
  b.put(0, 1).put(1, 1);
  std::uint32_t pixels[16];
  tools::decodeBC7(b.bytes, pixels);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pixels[i], i % 4 < 2 ? bgra(0, 0, 0, 255) : bgra(255, 255, 255, 255));
  }
}

TEST(DecodeTool, DecodeBC7_ModeFiveRotatesAlphaIntoRed) {
  BlockBits b;
  b.put(1 << 5, 6).put(1, 2);
  b.put(0x7F, 7).put(0x7F, 7).put(0, 7).put(0, 7).put(0, 7).put(0, 7);
  // Equal endpoints make the indices irrelevant. Before the rotation red is 255 and alpha 0x10;
  // the swap exchanges them.
  b.put(0x10, 8).put(0x10, 8);
  std::uint32_t pixels[16];
  tools::decodeBC7(b.bytes, pixels);
  EXPECT_EQ(pixels[5], bgra(0x10, 0, 0, 255));
  const std::uint8_t reserved[16] = {};
  // A block with no mode bit set is reserved and must come out as transparent black, not keep the
  // old pixels.
  tools::decodeBC7(reserved, pixels);
  EXPECT_EQ(pixels[0], 0u);
}

TEST(DecodeTool, PictureCanvas_AppliesExactAndBlockTiles) {
  DesktopDecoder exact(1);
  tools::PictureCanvas canvas;
  canvas.apply(exact.decode(test::tileUpdatePacket(200, 70, 1, true, test::allTiles(200, 70), true, 3)));
  ASSERT_EQ(canvas.width(), 200);
  ASSERT_EQ(canvas.height(), 70);
  // Tiles are 128 x 64 pixels, so four cover 200 x 70. Edge tiles keep their full size in the
  // data, hence the row stride of 128 below.
  const Bytes tiles = test::tilePixels(4, 3);
  // Pixel (130, 65) lies in tile 3 at (2, 1).
  EXPECT_EQ(canvas.pixels()[65 * 200 + 130], loadLE32(tiles.data() + 3 * 32'768 + (1 * 128 + 2) * 4));

  DesktopDecoder blocks(1);
  canvas.apply(blocks.decode(test::blockPacket(256, 64, 1, true, {0, 1}, {2}, true, 0)));
  const auto tile = test::blockTile({2}, 1);
  std::uint32_t colours[16];
  // Block 33 of tile 1 (four colours), its pixel 5.
  ASSERT_EQ(wq_decode_palette_block(tile.data() + tile[33], 6, colours), 1);
  // Tile 1 starts at x = 128. A tile has 32 blocks of 4 x 4 per row, so block 33 starts at (4, 4),
  // and its pixel 5 is (1, 1) within it.
  EXPECT_EQ(canvas.pixels()[(4 + 1) * 256 + 128 + 4 + 1], colours[5]);
}

TEST(DecodeTool, OlvaniDecode_WritesTheLastPictureAndFailsOnABadPacket) {
  const char* tool = std::getenv("OLVANI_DECODE_TOOL");
  if (!tool) GTEST_SKIP() << "OLVANI_DECODE_TOOL is not set";
  const std::string dir = ::testing::TempDir();
  // Puts a 32-bit big-endian length before each packet. The stream closes on return, so the file
  // is complete before the tool reads it.
  auto write = [&](const std::string& name, const std::vector<Bytes>& packets) {
    std::ofstream out(dir + name, std::ios::binary);
    for (const auto& p : packets) {
      std::uint8_t length[4];
      storeBE32(length, static_cast<std::uint32_t>(p.size()));
      out.write(reinterpret_cast<const char*>(length), 4);
      out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  };
  const Bytes first = test::tileUpdatePacket(256, 64, 1, true, {0, 1}, false, 1);
  const Bytes second = test::tileUpdatePacket(256, 64, 2, false, {1}, true, 2);
  write("good.bin", {first, second});
  // Id 3 straight after id 1 leaves the gap that the tool must report.
  write("bad.bin", {first, test::tileUpdatePacket(256, 64, 3, false, {1}, true, 2)});
  const std::string run = std::string(tool) + " " + dir;
  ASSERT_EQ(std::system((run + "good.bin --raw " + dir + "good.raw > /dev/null").c_str()), 0);
  std::ifstream raw(dir + "good.raw", std::ios::binary);
  const Bytes picture((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  ASSERT_EQ(picture.size(), 256u * 64 * 4);
  const Bytes left = test::tilePixels(2, 1);
  const Bytes right = test::tilePixels(1, 2);
  // 512 bytes are one tile row of 128 pixels. The right half must come from the second packet,
  // which replaced tile 1.
  EXPECT_EQ(std::memcmp(picture.data(), left.data(), 512), 0);
  EXPECT_EQ(std::memcmp(picture.data() + 512, right.data(), 512), 0);
  ASSERT_EQ(std::system((run + "good.bin --png " + dir + "good.png > /dev/null").c_str()), 0);
  EXPECT_TRUE(std::ifstream(dir + "good.png").good());
  const int status = std::system((run + "bad.bin --raw " + dir + "bad.raw 2> " + dir + "bad.txt").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream message(dir + "bad.txt");
  std::string line;
  std::getline(message, line);
  EXPECT_EQ(line, "Tile sequence is out of order.");
}

TEST(DecodeTool, OlvaniDecode_EndsWithStatusOneWhenMemoryRunsOut) {
  const char* tool = std::getenv("OLVANI_DECODE_TOOL");
  if (!tool) GTEST_SKIP() << "OLVANI_DECODE_TOOL is not set";
  const std::string dir = ::testing::TempDir();
  {
    // The inner scope closes the file, so all 16 MiB are written out before the tool starts.
    std::ofstream out(dir + "huge.bin", std::ios::binary);
    const std::vector<char> zeros(1 << 20);
    for (int i = 0; i < 16; ++i) out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  // The 16 MB file cannot be read into memory when no allocation may exceed 8 MB: the read
  // throws std::bad_alloc, as it would for a file larger than the machine's memory. The
  // allocation functions that throw are preloaded ahead of the sanitizer's.
  const std::string command =
      std::string("LD_PRELOAD=") + OLVANI_FAILING_NEW +
      " OLVANI_FAILING_NEW_ABOVE=8388608 ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + tool + " " + dir +
      "huge.bin --raw " + dir + "huge.raw 2> " + dir + "huge.txt";
  // The variables set in the command reach only the tool, so this process keeps its normal
  // allocator.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "the tool died of a signal";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream message(dir + "huge.txt");
  std::string line;
  std::getline(message, line);
  EXPECT_EQ(line, "Not enough memory to decode " + dir + "huge.bin.");
  std::remove((dir + "huge.bin").c_str());
}

}  // namespace
}  // namespace olvani
