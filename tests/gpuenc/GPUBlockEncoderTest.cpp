// The GPU block encoder on the real GPU (lavapipe here): its packets are decoded and drawn by the
// Viewer's own block decoder and renderer and must give back the capture exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/Gpu.h"
#include "shared/codec/BlockDecoder.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/CaptureTexture.h"
#include "shared/codec/gpu/GPUBlockEncoder.h"
#include "shared/codec/gpu/GPUBlockRenderer.h"
#include "shared/foundation/CorvelError.h"
#include "tests/gpu/GpuTestSupport.h"
#include "tests/gpuenc/DesktopPicture.h"
#include "tests/gpuenc/EncoderTestSupport.h"

namespace olvani {

// Reaches the encoder's seam for a faulty GPU.
class GPUBlockEncoderProbe {
 public:
  // Installs a function that the encoder calls with the GPU's tile entries, which it may read or
  // change before the packet is made. It stays in place for later frames until replaced; nullptr
  // removes it.
  static void afterGPUPass(GPUBlockEncoder& encoder, std::function<void(std::span<std::uint32_t>)> change) {
    encoder.afterGPUPass_ = std::move(change);
  }
};

namespace {

namespace gpu = platform::gpu;
using Picture = std::vector<std::uint32_t>;

// The Viewer's side: decodes block packets and draws them into one picture texture.
class BlockViewer {
 public:
  explicit BlockViewer(std::shared_ptr<gpu::Device> device)
      : device_(device), queue_(device->makeCommandQueue()), renderer_(device) {}

  // The picture texture outlives the call, so a partial packet is drawn over what earlier packets
  // left there. Packets must therefore be shown in the order they were encoded.
  Picture show(const Bytes& packet, int width, int height) {
    TileUpdate update = decoder_.decode(packet);
    auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    // A new texture only on a change of size; making one each time would lose the tiles that a
    // partial packet does not carry.
    if (!picture_ || picture_->width() != w || picture_->height() != h) {
      gpu::TextureDescriptor descriptor;
      descriptor.width = w;
      descriptor.height = h;
      descriptor.usage = gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite;
      picture_ = device_->makeTexture(descriptor);
    }
    auto storage = update.storage();
    // The GPU reads the decoded bytes in place, without a copy, so the storage must stay alive and
    // unchanged until the command has completed.
    auto input = device_->makeBufferNoCopy(storage->pointer(), storage->capacity(), storage);
    auto command = queue_->makeCommandBuffer();
    renderer_.encode(*command, input, *update.blockMetadata(), picture_);
    command->commit();
    // The pixels may be read back only after the GPU has finished drawing.
    command->waitUntilCompleted();
    EXPECT_FALSE(command->error());
    Picture pixels(std::size_t{w} * h);
    picture_->getBytes(pixels.data(), std::size_t{w} * 4, gpu::Region{0, 0, w, h});
    return pixels;
  }

 private:
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::CommandQueue> queue_;
  BlockDecoder decoder_;
  GPUBlockRenderer renderer_;
  std::shared_ptr<gpu::Texture> picture_;
};

// The block tile the CPU's palette encoder makes for a tile of a picture (pixels outside the
// picture count as 0).
std::vector<std::uint32_t> referenceTile(const Picture& picture, int width, int height, std::uint32_t tile) {
  std::uint32_t columns = TileGeometry::columns(static_cast<std::uint32_t>(width));
  // The first 512 words are a table with one offset for each 4 x 4 block, 32 across and 16 down in
  // a tile of 128 x 64. The encoded blocks follow it.
  std::vector<std::uint32_t> words(512);
  for (std::uint32_t b = 0; b < 512; ++b) {
    std::uint32_t pixels[16], out[17];
    for (std::uint32_t i = 0; i < 16; ++i) {
      // Block b and pixel i both count row by row. In a picture 260 wide, which has 3 tile
      // columns, tile 4 with b = 33 and i = 5 gives x = 128 + 4 + 1 = 133 and y = 64 + 4 + 1 = 69.
      std::uint32_t x = tile % columns * 128 + b % 32 * 4 + i % 4, y = tile / columns * 64 + b / 32 * 4 + i / 4;
      pixels[i] = x < static_cast<std::uint32_t>(width) && y < static_cast<std::uint32_t>(height)
                      ? picture[std::size_t{y} * width + x]
                      : 0;
    }
    // Taken before the block is appended, so it is the word offset of its start, counted from the
    // start of the tile; block 0 has 512.
    words[b] = static_cast<std::uint32_t>(words.size());
    // Returns how many words of out it filled; only those are kept, so blocks differ in length.
    int n = wq_encode_palette_block(pixels, out);
    words.insert(words.end(), out, out + n);
  }
  return words;
}

// The parsed header together with the tile numbers in the order the packet lists them.
struct Header {
  WQBlockHeader fields{};
  std::vector<std::uint32_t> tiles;
};

Header readHeader(const Bytes& packet) {
  Header header;
  EXPECT_EQ(wq_read_block_header(packet.data(), packet.size(), &header.fields), 1);
  // Tile entries start at byte 40 and take 12 bytes each, beginning with the tile number in
  // big-endian order; entry 2 is at byte 64.
  for (std::uint32_t i = 0; i < header.fields.count; ++i) header.tiles.push_back(loadBE32(packet.data() + 40 + 12 * i));
  return header;
}

std::vector<std::uint32_t> allTiles(int width, int height) {
  std::vector<std::uint32_t> tiles(
      TileGeometry::tiles(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
  for (std::uint32_t t = 0; t < tiles.size(); ++t) tiles[t] = t;
  return tiles;
}

// Each test gets a fixture object and an encoder of its own, so its first encode has no baseline
// and gives a full frame.
class GPUBlockEncoderTest : public testing::Test {
 protected:
  void SetUp() override {
    device_ = gpu::Device::systemDefault();
    // Skipping in SetUp also keeps the test body from running, so the bodies may use encoder_
    // without checking it.
    if (!device_) GTEST_SKIP() << "No Vulkan 1.3 device on this machine (lavapipe comes with mesa-vulkan-drivers)";
    encoder_ = std::make_unique<GPUBlockEncoder>(device_);
  }

  // Passes the picture as tightly packed rows, four bytes per pixel.
  std::optional<EncodedTiles> encode(const Picture& picture, int width, int height, std::uint64_t id) {
    return encoder_->encode(CapturedPicture{picture.data(), std::size_t(width) * 4, width, height}, id);
  }

  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<GPUBlockEncoder> encoder_;
};

struct Size {
  int width, height;
};

class GPUBlockEncoderSizes : public GPUBlockEncoderTest, public testing::WithParamInterface<Size> {};

TEST_P(GPUBlockEncoderSizes, FirstFrameCarriesEveryTileAsThePaletteEncoderWritesIt) {
  auto [width, height] = GetParam();
  Picture picture = test::DesktopPicture::make(width, height, 3);
  auto frame = encode(picture, width, height, 1);
  ASSERT_TRUE(frame);
  Header header = readHeader(frame->packet);
  // Bit 0 of the mode marks a full frame; partial frames have it clear.
  EXPECT_EQ(header.fields.mode & 1, 1) << "a first frame is full";
  EXPECT_EQ(header.tiles, allTiles(width, height));
  EXPECT_EQ(frame->count, frame->total);
  EXPECT_FALSE(frame->whole);

  BlockDecoder decoder;
  TileUpdate update = decoder.decode(frame->packet);
  const auto& entries = *update.blockMetadata();
  // The metadata holds three words per tile: the tile number, the offset of its data in the
  // storage and its length, both counted in words.
  for (std::size_t e = 0; e < entries.size(); e += 3) {
    auto expected = referenceTile(picture, width, height, entries[e]);
    // The lengths are compared first, and a mismatch ends the test, so memcmp does not read past
    // the shorter of the two.
    ASSERT_EQ(entries[e + 2], expected.size()) << "tile " << entries[e];
    ASSERT_EQ(0, std::memcmp(update.storage()->bytes() + std::size_t{entries[e + 1]} * 4, expected.data(),
                             expected.size() * 4))
        << "tile " << entries[e];
  }
}

TEST_P(GPUBlockEncoderSizes, ViewerRebuildsFirstAndChangedFramesExactly) {
  auto [width, height] = GetParam();
  Picture base = test::DesktopPicture::make(width, height, 4);
  Picture changed = base;
  // The first pixel lies in tile 0 and the last in the last tile, so exactly these two must be
  // sent. An XOR with a non-zero value is sure to change a pixel.
  changed.front() ^= 0x7F;
  changed.back() ^= 0xA50000;
  BlockViewer viewer(device_);
  auto first = encode(base, width, height, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(viewer.show(first->packet, width, height), base);
  auto second = encode(changed, width, height, 2);
  ASSERT_TRUE(second);
  Header header = readHeader(second->packet);
  EXPECT_EQ(header.fields.mode & 1, 0);
  std::uint32_t last = static_cast<std::uint32_t>(second->total - 1);
  std::vector<std::uint32_t> expected{0};
  // In the 1 x 1 picture both changes hit the same pixel, and the list holds tile 0 just once.
  if (last != 0) expected.push_back(last);
  EXPECT_EQ(header.tiles, expected);
  // Works only because the same viewer has shown the first packet: the second one carries just the
  // changed tiles.
  EXPECT_EQ(viewer.show(second->packet, width, height), changed);
}

// The sizes cover edge tiles cut in different ways: 260 x 132 is 3 x 3 tiles with strips 4 pixels
// wide at the right and bottom, 130 x 2880 ends in half a block, and 1 x 1 is smaller than a
// block.
INSTANTIATE_TEST_SUITE_P(Pictures, GPUBlockEncoderSizes,
                         testing::Values(Size{1, 1}, Size{260, 132}, Size{1280, 720}, Size{130, 2880}));

TEST_F(GPUBlockEncoderTest, UnchangedCaptureGivesNoPacket) {
  Picture picture = test::DesktopPicture::make(260, 132, 5);
  ASSERT_TRUE(encode(picture, 260, 132, 1));
  EXPECT_FALSE(encode(picture, 260, 132, 2));
  // The third encode shows that a frame without changes leaves the baseline usable.
  EXPECT_FALSE(encode(picture, 260, 132, 3));
}

TEST_F(GPUBlockEncoderTest, OnlyChangedTilesAreSentWherever) {
  constexpr int width = 1280, height = 720;
  Picture base = test::DesktopPicture::make(width, height, 6);
  ASSERT_TRUE(encode(base, width, height, 1));
  Picture changed = base;
  // With 10 tiles per row these are two neighbours, one in the second row, the first of a row and
  // the very last, of which only 16 of the 64 pixel rows lie in the picture.
  std::vector<std::uint16_t> tiles{3, 4, 17, 60, 119};
  test::changeTiles(changed, width, height, tiles);
  auto frame = encode(changed, width, height, 2);
  ASSERT_TRUE(frame);
  EXPECT_EQ(readHeader(frame->packet).tiles, (std::vector<std::uint32_t>{3, 4, 17, 60, 119}));
  EXPECT_EQ(frame->total, 120);
}

TEST_F(GPUBlockEncoderTest, SizeChangeMakesTheNextFrameFull) {
  Picture small = test::DesktopPicture::make(260, 132, 7);
  Picture large = test::DesktopPicture::make(1280, 720, 7);
  ASSERT_TRUE(encode(small, 260, 132, 1));
  auto frame = encode(large, 1280, 720, 2);
  ASSERT_TRUE(frame);
  EXPECT_EQ(readHeader(frame->packet).fields.mode & 1, 1);
  EXPECT_EQ(frame->count, 120);
  // The small picture was sent before, yet all 3 x 3 tiles come again, because the large one has
  // replaced it as the baseline.
  frame = encode(small, 260, 132, 3);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->count, 9);
}

TEST_F(GPUBlockEncoderTest, PaddedRowsGiveTheSamePacketAsPackedRows) {
  constexpr int width = 260, height = 132, stride = 300 * 4;
  Picture picture = test::DesktopPicture::make(width, height, 8);
  // Rows are 1200 bytes apart but hold 1040 bytes of pixels. The filler differs from zero padding,
  // so reading it as pixels could show up in the packet.
  std::vector<std::uint8_t> padded(std::size_t{stride} * height, 0xCD);
  for (int y = 0; y < height; ++y) std::memcpy(padded.data() + y * stride, picture.data() + y * width, width * 4);
  auto packed = encode(picture, width, height, 1);
  // A second encoder is needed, since the first now has this picture as its baseline and would
  // return nothing. Both use id 1 so that the packets can be equal byte for byte.
  GPUBlockEncoder other(device_);
  auto fromPadded = other.encode(CapturedPicture{padded.data(), stride, width, height}, 1);
  ASSERT_TRUE(packed && fromPadded);
  EXPECT_EQ(packed->packet, fromPadded->packet);
}

TEST_F(GPUBlockEncoderTest, TextureCaptureGivesTheSamePacketAsMemory) {
  Picture picture = test::DesktopPicture::make(260, 132, 9);
  auto texture = CaptureTexture::makePicture(*device_, 260, 132);
  texture->replace(gpu::Region{0, 0, 260, 132}, picture.data(), 260 * 4);
  auto fromTexture = encoder_->encode(texture, 1);
  GPUBlockEncoder other(device_);
  auto fromMemory = other.encode(CapturedPicture{picture.data(), 260 * 4, 260, 132}, 1);
  ASSERT_TRUE(fromTexture && fromMemory);
  EXPECT_EQ(fromTexture->packet, fromMemory->packet);
  // The texture path keeps a baseline too: the same texture under a new id gives no packet.
  EXPECT_FALSE(encoder_->encode(texture, 2));
}

// One capture to refuse; pixels set to false passes a null pointer instead of the buffer.
struct BadCapture {
  const char* name;
  int width, height;
  std::size_t bytesPerRow;
  bool pixels;
  std::uint64_t id;
  const char* message;
};

class GPUBlockEncoderBadCapture : public GPUBlockEncoderTest, public testing::WithParamInterface<BadCapture> {};

TEST_P(GPUBlockEncoderBadCapture, IsRefused) {
  const BadCapture& c = GetParam();
  // Large enough for the widest and the tallest case below, so their declared sizes stay within
  // the buffer.
  std::vector<std::uint32_t> pixels(5121 * 4, 0xFF000000u);
  CapturedPicture capture{c.pixels ? pixels.data() : nullptr, c.bytesPerRow, c.width, c.height};
  try {
    encoder_->encode(capture, c.id);
    FAIL() << "encoded " << c.name;
  } catch (const CorvelError& error) {
    EXPECT_EQ(error.message(), c.message);
  }
}

// TooWide and TooTall go one past 5120 and 2880, and ShortRows gives 12 bytes per row where 4
// pixels need 16.
INSTANTIATE_TEST_SUITE_P(
    Captures, GPUBlockEncoderBadCapture,
    testing::Values(BadCapture{"TooWide", 5121, 1, 5121 * 4, true, 1, "Invalid GPU capture size/format."},
                    BadCapture{"TooTall", 1, 2881, 4, true, 1, "Invalid GPU capture size/format."},
                    BadCapture{"Empty", 0, 4, 0, true, 1, "Invalid GPU capture size/format."},
                    BadCapture{"FrameIdZero", 4, 4, 16, true, 0, "Invalid GPU capture size/format."},
                    BadCapture{"NoPixels", 4, 4, 16, false, 1, "Could not map the captured image to the GPU."},
                    BadCapture{"ShortRows", 4, 4, 12, true, 1, "Could not map the captured image to the GPU."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GPUBlockEncoderTest, TextureOfAnotherFormatIsRefused) {
  gpu::TextureDescriptor descriptor;
  descriptor.format = gpu::PixelFormat::bc7RgbaUnorm;
  descriptor.width = 128;
  descriptor.height = 64;
  auto texture = device_->makeTexture(descriptor);
  if (!texture) GTEST_SKIP() << "This device makes no BC7 textures";
  EXPECT_THROW(
      {
        try {
          encoder_->encode(texture, 1);
        } catch (const CorvelError& error) {
          EXPECT_EQ(error.message(), "Invalid GPU capture size/format.");
          // Rethrown so that EXPECT_THROW still sees the exception after its text has been
          // checked.
          throw;
        }
      },
      CorvelError);
}

// A frame that fails after its GPU pass has already replaced the baseline: without a fresh full
// frame the Viewer would never receive that frame's changes.
TEST_F(GPUBlockEncoderTest, FrameFailingAfterTheGPUPassMakesTheNextFrameFull) {
  Picture base = test::DesktopPicture::make(260, 132, 10);
  Picture changed = base;
  test::changeTiles(changed, 260, 132, {4});
  ASSERT_TRUE(encode(base, 260, 132, 1));
  // Index 14 is the third word of tile 4's entry, its length. The false value makes the frame fail
  // after the GPU has already compared the pictures.
  GPUBlockEncoderProbe::afterGPUPass(*encoder_, [](std::span<std::uint32_t> entries) { entries[4 * 3 + 2] = 1535; });
  EXPECT_THROW(encode(changed, 260, 132, 2), CorvelError);
  // Without this the next encode would have its entry overwritten as well.
  GPUBlockEncoderProbe::afterGPUPass(*encoder_, nullptr);
  // Id 2 is used again, as the failed call returned no packet with it.
  auto frame = encode(changed, 260, 132, 2);
  ASSERT_TRUE(frame) << "the lost change was not sent again";
  EXPECT_EQ(readHeader(frame->packet).fields.mode & 1, 1);
  EXPECT_EQ(frame->count, 9);
}

TEST_F(GPUBlockEncoderTest, EntriesAreRewrittenForUnchangedTiles) {
  Picture base = test::DesktopPicture::make(260, 132, 11);
  ASSERT_TRUE(encode(base, 260, 132, 1));
  // Stale entries from an earlier frame must not survive: the GPU writes every tile's entry.
  std::vector<std::uint32_t> seen;
  // Copies the entries, because the span is the encoder's and is read here only after encode has
  // returned.
  GPUBlockEncoderProbe::afterGPUPass(
      *encoder_, [&](std::span<std::uint32_t> entries) { seen.assign(entries.begin(), entries.end()); });
  EXPECT_FALSE(encode(base, 260, 132, 2));
  // Nine tiles of three words each; the hook has run although no packet came out.
  ASSERT_EQ(seen.size(), 27u);
  for (std::uint32_t t = 0; t < 9; ++t) {
    EXPECT_EQ(seen[t * 3], t);
    // A length of 0 marks a tile without changes.
    EXPECT_EQ(seen[t * 3 + 2], 0u) << "tile " << t;
  }
}

}  // namespace
}  // namespace olvani
