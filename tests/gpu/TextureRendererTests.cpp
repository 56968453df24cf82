/*
 * Tests the path of block-compressed tiles from a TileUpdate's storage into a texture, and from
 * there into a BGRA picture. Seeded blocks fill the storage, GPUTextureRenderer::upload records
 * their copy into a texture, and PictureSeed draws that texture over a whole picture or over
 * listed tiles. The results are read back and compared with TextureCheck's CPU decoding of the
 * same update. The fixture holds the device and queue and skips its tests on a GPU without BC
 * textures. Other tests check that mismatched textures or buffers are refused while commands are
 * being recorded.
 */
#include <cstring>
#include <vector>

#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/GPUTextureRenderer.h"
#include "shared/codec/gpu/PictureSeed.h"
#include "shared/codec/gpu/StorageBuffer.h"
#include "shared/codec/gpu/TextureCheck.h"
#include "shared/foundation/CorvelError.h"
#include "tests/gpu/GpuTestSupport.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;

// A texture update whose blocks are the check's seeded blocks, numbered through the whole
// update so that every block differs.
TileUpdate textureUpdate(DesktopTextureFormat format, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint16_t> indices) {
  // The storage holds only the listed tiles, packed in list order. In BC7 a tile takes 512 blocks
  // of 16 bytes, 8192 bytes, so four tiles need 32768.
  const std::size_t bytes = indices.size() * tileBytes(format);
  auto storage = TileStorage::make(bytes);
  for (std::size_t b = 0; b * blockBytes(format) < bytes; ++b) {
    // Seeds run from 0 to 4092 and then start again. As 4093 shares no factor with the 512 blocks
    // of a tile, later tiles do not start on the same seed: tile 8 begins at 4096 % 4093 = 3.
    const Bytes block = TextureCheck::referenceBlock(format, static_cast<std::uint32_t>(b % 4093));
    std::memcpy(storage->bytes() + b * blockBytes(format), block.data(), block.size());
  }
  // Fullness is judged by the number of indices alone, so callers must not list a tile twice. It
  // has to be worked out before the list is moved into the update.
  const bool full = indices.size() == TileGeometry::tiles(width, height);
  return TileUpdate(1, static_cast<int>(width), static_cast<int>(height), full, std::move(indices), storage,
                    std::nullopt, format);
}

class TextureRendererTest : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies can use the device and
  // queue without checking them.
  void SetUp() override {
    device_ = gpu::Device::systemDefault();
    if (!device_) GTEST_SKIP() << "No Vulkan 1.3 device on this machine";
    if (!device_->supportsBCTextureCompression()) GTEST_SKIP() << "This GPU has no BC textures";
    queue_ = device_->makeCommandQueue();
  }
  // These textures can be sampled but not drawn into, which the refusal tests at the end rely on.
  std::shared_ptr<gpu::Texture> bcTexture(DesktopTextureFormat format, std::uint32_t width, std::uint32_t height) {
    return device_->makeTexture(
        {static_cast<gpu::PixelFormat>(pixelFormat(format)), width, height, gpu::TextureUsage::shaderRead});
  }
  std::shared_ptr<gpu::Texture> picture(std::uint32_t width, std::uint32_t height) {
    return device_->makeTexture(
        {gpu::PixelFormat::bgra8Unorm, width, height, gpu::TextureUsage::shaderRead | gpu::TextureUsage::renderTarget});
  }
  // Records, submits and waits, so the caller may read textures back as soon as this returns. A
  // failed assertion here leaves only this helper, not the test that called it.
  void run(const std::function<void(gpu::CommandBuffer&)>& record) {
    auto command = queue_->makeCommandBuffer();
    record(*command);
    command->commit();
    command->waitUntilCompleted();
    ASSERT_FALSE(command->error().has_value());
  }
  Bytes pixels(gpu::Texture& texture) {
    // Rows are packed without padding, four bytes to a pixel. Starting from size_t keeps the
    // product out of 32-bit arithmetic.
    Bytes out(std::size_t{texture.width()} * texture.height() * 4);
    texture.getBytes(out.data(), texture.width() * 4, {0, 0, texture.width(), texture.height()});
    return out;
  }

  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::CommandQueue> queue_;
};

TEST_F(TextureRendererTest, UploadRefusesWhatDoesNotFit) {
  const TileUpdate bc7 = textureUpdate(DesktopTextureFormat::bc7, 256, 128, {0, 1, 2, 3});
  // Same size, tiles and storage as the update above but without a texture format, so the format
  // is all that can make upload refuse it.
  const TileUpdate exact(1, 256, 128, true, {0, 1, 2, 3}, bc7.storage());
  auto input = wrapStorage(*device_, bc7.storage());
  // Sixteen bytes less than the four tiles need: 32752 in place of 32768, exactly one BC7 block
  // short.
  auto shortInput = device_->makeBuffer(4 * 8192 - 16, gpu::StorageMode::shared);
  struct Case {
    const char* name;
    const TileUpdate* update;
    std::shared_ptr<gpu::Buffer> input;
    std::shared_ptr<gpu::Texture> texture;
    const char* message;
  };
  // Each refused case changes one thing from the case that fits. The texture must match the
  // update's size exactly, so a larger one is refused just like a smaller one.
  const std::vector<Case> cases = {
      {"fits", &bc7, input, bcTexture(DesktopTextureFormat::bc7, 256, 128), ""},
      {"no texture format", &exact, input, bcTexture(DesktopTextureFormat::bc7, 256, 128),
       "Invalid BC texture upload."},
      {"other format", &bc7, input, bcTexture(DesktopTextureFormat::bc1, 256, 128), "Invalid BC texture upload."},
      {"smaller texture", &bc7, input, bcTexture(DesktopTextureFormat::bc7, 128, 128), "Invalid BC texture upload."},
      {"larger texture", &bc7, input, bcTexture(DesktopTextureFormat::bc7, 256, 192), "Invalid BC texture upload."},
      {"short input", &bc7, shortInput, bcTexture(DesktopTextureFormat::bc7, 256, 128), "Invalid BC texture upload."},
  };
  for (const Case& c : cases) {
    // Every case gets a fresh command buffer that is never committed: the refusal has to come
    // while recording, before the GPU does any work.
    auto command = queue_->makeCommandBuffer();
    EXPECT_EQ(messageOf([&] { GPUTextureRenderer::upload(*command, c.input, *c.update, c.texture); }), c.message)
        << c.name;
  }
}

struct UploadCase {
  const char* name;
  DesktopTextureFormat format;
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint16_t> indices;
};

class TextureRenderer_Upload : public TextureRendererTest, public testing::WithParamInterface<UploadCase> {};

// The blocks land where the runs of the tile list put them: compared through the sampler with
// the CPU's decoding of the same update.
TEST_P(TextureRenderer_Upload, BlocksLandInTheirTiles) {
  const UploadCase& c = GetParam();
  const TileUpdate update = textureUpdate(c.format, c.width, c.height, c.indices);
  std::shared_ptr<gpu::Texture> slot;
  const Bytes sampled = TextureCheck::render(update, device_, slot);
  Bytes reference(std::size_t{c.width} * c.height * 4, 0);
  // Tiles outside the list are whatever a new texture holds; compare only the listed ones.
  TextureCheck::referenceApply(update, reference);
  const std::uint32_t columns = TileGeometry::columns(c.width);
  for (std::uint16_t t : c.indices) {
    // Division comes first, giving the tile's row, and the product is its top edge. In a picture
    // of 260 by 132, tile 8 is in row 2 and column 2, so it covers y 128 to 131 and x 256 to 259
    // after clipping.
    for (std::uint32_t y = t / columns * 64; y < std::min(c.height, t / columns * 64 + 64); ++y) {
      const std::uint32_t x0 = t % columns * 128;
      const std::uint32_t x1 = std::min(c.width, x0 + 128);
      const std::size_t at = (std::size_t{y} * c.width + x0) * 4;
      // Comparing row by row lets a failure name its tile and row. BC7 decoding is defined to the
      // bit, while GPUs may round BC1's blended colours differently, hence the tolerance of 3.
      ASSERT_NO_THROW(TextureCheck::compare(ByteView(sampled).subspan(at, (x1 - x0) * 4),
                                            ByteView(reference).subspan(at, (x1 - x0) * 4),
                                            c.format == DesktopTextureFormat::bc7 ? 0 : 3))
          << "tile " << t << " row " << y;
    }
  }
}

// Tiles are numbered row by row from 0. The indices are 16 bits wide, so this suits pictures of at
// most 65536 tiles.
std::vector<std::uint16_t> allTiles(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> list(TileGeometry::tiles(width, height));
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint16_t>(i);
  return list;
}

// A height of 768 is exactly 12 tile rows, while 720 leaves a last row only 16 pixels high. In the
// third layout, with 10 columns, tiles 9, 10 and 11 are consecutive but cross from row 0 into row
// 1. The last one lists the right-hand column, where tiles are 4 pixels wide and tile 8 is 4 by 4.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TextureRenderer_Upload,
    testing::Values(UploadCase{"FullAlignedOneCopy", DesktopTextureFormat::bc7, 1280, 768, allTiles(1280, 768)},
                    UploadCase{"FullUnalignedRunPerRow", DesktopTextureFormat::bc7, 1280, 720, allTiles(1280, 720)},
                    UploadCase{"RunsAcrossRowEnds", DesktopTextureFormat::bc1, 1280, 192, {9, 10, 11, 15, 29}},
                    UploadCase{"EdgeTilesClipped", DesktopTextureFormat::bc1, 260, 132, {2, 5, 8}}),
    [](const testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// At the texture's own size every pixel of the drawing is exactly its texel.
TEST_F(TextureRendererTest, CopyDrawsEveryTexelExactly) {
  const std::uint32_t width = 300, height = 140;
  auto source = picture(width, height);
  Bytes bytes(std::size_t{width} * height * 4);
  // The first term alone would repeat every 256 bytes, and so every 16 rows of 1200 bytes. The
  // slowly growing second term breaks that up, so a picture shifted by 16 rows would not match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  source->replace({0, 0, width, height}, bytes.data(), width * 4);
  auto target = picture(width, height);
  auto pipeline = PictureSeed::pipeline(device_);
  run([&](gpu::CommandBuffer& command) { PictureSeed::copy(source, target, pipeline, command); });
  EXPECT_EQ(pixels(*target), bytes);
}

TEST_F(TextureRendererTest, CopyOfABC7PictureMatchesTheReferenceDecoder) {
  const TileUpdate update = textureUpdate(DesktopTextureFormat::bc7, 256, 128, {0, 1, 2, 3});
  auto texture = bcTexture(DesktopTextureFormat::bc7, 256, 128);
  auto target = picture(256, 128);
  auto pipeline = PictureSeed::pipeline(device_);
  run([&](gpu::CommandBuffer& command) {
    // The upload must be recorded before the copy, which samples the texture it fills. Both go
    // into one command buffer.
    GPUTextureRenderer::upload(command, wrapStorage(*device_, update.storage()), update, texture);
    PictureSeed::copy(texture, target, pipeline, command);
  });
  Bytes reference(256 * 128 * 4, 0);
  TextureCheck::referenceApply(update, reference);
  // The render target keeps the texels' alpha; the reference is opaque.
  Bytes drawn = pixels(*target);
  for (std::size_t i = 3; i < drawn.size(); i += 4) drawn[i] = 255;
  EXPECT_NO_THROW(TextureCheck::compare(drawn, reference, 0));
}

TEST_F(TextureRendererTest, LayChangesOnlyTheListedTiles) {
  const std::uint32_t width = 384, height = 136;  // 3 x 3 tiles, the last row 8 pixels high
  const TileUpdate update = textureUpdate(DesktopTextureFormat::bc1, width, height, allTiles(width, height));
  auto texture = bcTexture(DesktopTextureFormat::bc1, width, height);
  auto exact = picture(width, height);
  // A fill value that marks untouched pixels. Its 0x3C in the alpha byte cannot be mistaken for
  // the 255 of a decoded pixel.
  const Bytes before(std::size_t{width} * height * 4, 0x3C);
  auto pipeline = PictureSeed::pipeline(device_);
  struct Case {
    std::vector<std::uint16_t> indices;
  };
  // The empty list must leave the picture as it was. The second list mixes tiles of the top row
  // with one of the shallow bottom row, and the third takes only the last tile.
  for (const Case& c : {Case{{}}, Case{{1, 2, 7}}, Case{{8}}}) {
    // Undoes the previous case's drawing, as all cases share one target.
    exact->replace({0, 0, width, height}, before.data(), width * 4);
    run([&](gpu::CommandBuffer& command) {
      GPUTextureRenderer::upload(command, wrapStorage(*device_, update.storage()), update, texture);
      PictureSeed::lay(texture, exact, c.indices, pipeline, command);
    });
    Bytes reference(before);
    // Blocks of a listed tile sit at its position in the full update, so decode the full one
    // and keep the listed tiles.
    Bytes full(before.size(), 0);
    TextureCheck::referenceApply(update, full);
    for (std::uint16_t t : c.indices) {
      // Only the height needs clipping, because 384 is exactly three tiles wide. Tile 7 gives row
      // 2 and column 1, so y runs from 128 to 135 and x starts at 128.
      for (std::uint32_t y = t / 3 * 64; y < std::min(height, t / 3 * 64 + 64u); ++y) {
        const std::size_t at = (std::size_t{y} * width + t % 3 * 128) * 4;
        std::memcpy(&reference[at], &full[at], 128 * 4);
      }
    }
    Bytes drawn = pixels(*exact);
    for (std::size_t i = 3; i < drawn.size(); i += 4) {
      // The reference's alpha tells the two kinds of pixel apart. Drawn tiles may carry any alpha
      // and are set to opaque, while untouched pixels keep theirs so that a stray change to it can
      // still be noticed.
      if (reference[i] != 0x3C) drawn[i] = 255;
    }
    EXPECT_NO_THROW(TextureCheck::compare(drawn, reference, 3)) << c.indices.size() << " tiles";
  }
}

TEST_F(TextureRendererTest, SeedingRefusesMismatchedTextures) {
  auto pipeline = PictureSeed::pipeline(device_);
  auto command = queue_->makeCommandBuffer();
  auto bc = bcTexture(DesktopTextureFormat::bc7, 128, 64);
  // Has the right format and size and lacks only the render target usage, so that alone must cause
  // the refusal.
  auto notTarget = device_->makeTexture({gpu::PixelFormat::bgra8Unorm, 128, 64, gpu::TextureUsage::shaderRead});
  // Here the target can be drawn into but is twice as high as the source.
  EXPECT_EQ(messageOf([&] { PictureSeed::copy(bc, picture(128, 128), pipeline, *command); }),
            "The picture showing cannot be taken over for exact pixels.");
  EXPECT_EQ(messageOf([&] { PictureSeed::copy(bc, notTarget, pipeline, *command); }),
            "The picture showing cannot be taken over for exact pixels.");
  const std::vector<std::uint16_t> first{0};
  EXPECT_EQ(messageOf([&] { PictureSeed::lay(bc, picture(256, 64), first, pipeline, *command); }),
            "Textures cannot be laid over this picture.");
  // The texture matches itself in size, but it is block-compressed and was not made as a render
  // target.
  EXPECT_EQ(messageOf([&] { PictureSeed::lay(bc, bc, first, pipeline, *command); }),
            "Textures cannot be laid over this picture.");
}

}  // namespace
}  // namespace olvani
