/*
 * Checks the renderer that rebuilds picture tiles on the GPU from decoded words and a list of tile
 * entries. Most tests only record: they pass a list to encode() and compare the text of its
 * refusal, or an empty text when it accepts, without committing the command buffer. One test runs
 * the whole path, from packets through the decoder and the renderer to pixels read back, and
 * compares them with the source. The staging tests look at the private buffer that the renderer
 * keeps between calls.
 */
#include <cstring>
#include <vector>

#include "shared/codec/BlockDecoder.h"
#include "shared/codec/gpu/GPUBlockRenderer.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "shared/codec/gpu/StorageBuffer.h"
#include "shared/foundation/CorvelError.h"
#include "tests/gpu/GpuTestSupport.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;

// Entries of n tiles of `count` words each, back to back.
std::vector<std::uint32_t> entries(std::uint32_t tiles, std::uint32_t count = 1536) {
  std::vector<std::uint32_t> list;
  for (std::uint32_t t = 0; t < tiles; ++t) list.insert(list.end(), {t, t * count, count});
  return list;
}

class BlockRendererTest : public testing::Test {
 protected:
  void SetUp() override {
    device_ = gpu::Device::systemDefault();
    // A skip in SetUp also keeps the test body from running, so the tests may use device_ without
    // checking it.
    if (!device_) GTEST_SKIP() << "No Vulkan 1.3 device on this machine";
    picture_ = device_->makeTexture(
        {gpu::PixelFormat::bgra8Unorm, 256, 128, gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite});
  }
  std::string encode(GPUBlockRenderer& renderer, std::size_t inputWords, const std::vector<std::uint32_t>& list) {
    auto command = device_->makeCommandQueue()->makeCommandBuffer();
    // Lengths are in bytes, hence the factor 4. At least one word is allocated even for an input
    // of zero words.
    auto input = device_->makeBuffer(std::max<std::size_t>(inputWords, 1) * 4, gpu::StorageMode::shared);
    return messageOf([&] { renderer.encode(*command, input, list, picture_); });
  }

  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::Texture> picture_;
};

TEST_F(BlockRendererTest, EntryCountsOutsideOneTo1800TilesAreRefused) {
  GPUBlockRenderer renderer(device_);
  struct Case {
    std::size_t entryCount;
    bool accepted;
  };
  // 5400 is 1800 triples and 5403 one more; 4 is not a whole number of triples. The input holds
  // 1800 tiles of 1536 words, so an accepted list also fits. The 1801st tile would lie past the
  // input, yet the count message is expected, so the count is checked first.
  for (const Case& c : {Case{0, false}, Case{3, true}, Case{4, false}, Case{5400, true}, Case{5403, false}}) {
    std::vector<std::uint32_t> list = entries(static_cast<std::uint32_t>((c.entryCount + 2) / 3));
    list.resize(c.entryCount);
    EXPECT_EQ(encode(renderer, 1800 * 1536, list), c.accepted ? "" : "Invalid GPU reconstruction metadata count.")
        << c.entryCount;
  }
}

// Every entry is checked, not only the last: an earlier tile beyond the input would make the
// GPU read outside it.
TEST_F(BlockRendererTest, EveryEntryMustLieInsideTheInput) {
  GPUBlockRenderer renderer(device_);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> list;
    std::size_t inputWords;
    const char* message;
  };
  // An entry ends at offset plus length: 1536 + 1536 = 3072 just fits, and 3071 words are one too
  // few. Lengths run from 1536 to 9216; the long tile gets 9217 words of input so that its length
  // alone is wrong. Tile numbers must rise and stay below 1800. The limit of 16,588,800 is 1800
  // tiles of 9216 words, and that entry would end 536 words beyond it.
  const std::vector<Case> cases = {
      {"fits", {0, 0, 1536, 1, 1536, 1536}, 3072, ""},
      {"last beyond input", {0, 0, 1536, 1, 1536, 1536}, 3071, "GPU reconstruction input exceeds its allocation."},
      {"earlier beyond input", {0, 4000, 1536, 1, 0, 1536}, 3072, "GPU reconstruction input exceeds its allocation."},
      {"offset overflows 32 bits", {0, 0xFFFFFFFF, 9216}, 3072, "GPU reconstruction input exceeds its allocation."},
      {"too many words", {0, 16'588'800 - 1000, 1536}, 3072, "GPU reconstruction input exceeds its allocation."},
      {"short tile", {0, 0, 1535}, 3072, "Rejected unsafe GPU block offsets or palette."},
      {"long tile", {0, 0, 9217}, 9217, "Rejected unsafe GPU block offsets or palette."},
      {"tiles not rising", {1, 0, 1536, 1, 1536, 1536}, 3072, "Rejected unsafe GPU block offsets or palette."},
      {"tile beyond any picture", {1800, 0, 1536}, 3072, "Rejected unsafe GPU block offsets or palette."},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(renderer, c.inputWords, c.list), c.message) << c.name;
}

TEST_F(BlockRendererTest, LargeInputsAreStagedInWholeMebibytes) {
  GPUBlockRenderer renderer(device_, true);
  ASSERT_TRUE(renderer.privateUploads());
  // The single entry is placed so that it ends on the input's last word. The threshold is 262,144
  // words, exactly 1 MiB, so the first staged input fills its buffer.
  const std::uint32_t below = GPUBlockRenderer::stagingWords - 1;
  EXPECT_EQ(encode(renderer, below, {0, below - 9216, 9216}), "");
  EXPECT_EQ(renderer.privateInput(), nullptr) << "262,143 words are used in place";
  const std::uint32_t at = GPUBlockRenderer::stagingWords;
  EXPECT_EQ(encode(renderer, at, {0, at - 9216, 9216}), "");
  ASSERT_NE(renderer.privateInput(), nullptr);
  EXPECT_EQ(renderer.privateInput()->length(), 1u << 20);
  EXPECT_EQ(renderer.privateInput()->storageMode(), gpu::StorageMode::privateMemory);
  auto staging = renderer.privateInput();
  // 263,144 words are 1,052,576 bytes, just over 1 MiB, which rounds up to 2 MiB.
  EXPECT_EQ(encode(renderer, at + 1000, {0, at + 1000 - 9216, 9216}), "");
  EXPECT_NE(renderer.privateInput(), staging) << "grown";
  EXPECT_EQ(renderer.privateInput()->length(), 2u << 20);
}

TEST_F(BlockRendererTest, DefaultStagingFollowsUnifiedMemory) {
  // Without the second argument the renderer stages when the device lacks unified memory; an
  // explicit argument overrides that.
  EXPECT_EQ(GPUBlockRenderer(device_).privateUploads(), !device_->hasUnifiedMemory());
  EXPECT_FALSE(GPUBlockRenderer(device_, false).privateUploads());
}

// A tile drawn at the picture's right and bottom edges is clipped there, and pixels outside
// the listed tiles keep what was drawn before.
TEST_F(BlockRendererTest, RebuildsListedTilesExactlyAndLeavesTheRest) {
  const std::uint32_t width = 200, height = 100;  // 2 x 2 tiles, the last ones cut
  auto picture = device_->makeTexture(
      {gpu::PixelFormat::bgra8Unorm, width, height, gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite});
  // A constant fill makes an untouched pixel recognisable when the picture is read back.
  Bytes before(width * height * 4, 0xEE);
  picture->replace({0, 0, width, height}, before.data(), width * 4);
  Bytes pixels(width * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 / 3);
  BlockDecoder decoder;
  // Tiles 0 to 3 cover the whole picture. The second packet then carries two of them, so its
  // metadata must list just tiles 1 and 3.
  decoder.decode(GPUCheck::referencePacket(pixels, width, height, {0, 1, 2, 3}, 1, false));
  TileUpdate update = decoder.decode(GPUCheck::referencePacket(pixels, width, height, {1, 3}, 2, false));
  ASSERT_FALSE(update.full());
  auto command = device_->makeCommandQueue()->makeCommandBuffer();
  GPUBlockRenderer renderer(device_);
  renderer.encode(*command, wrapStorage(*device_, update.storage()), *update.blockMetadata(), picture);
  command->commit();
  // The pixels may be read back only once the GPU has finished.
  command->waitUntilCompleted();
  ASSERT_FALSE(command->error());
  Bytes after(width * height * 4);
  picture->getBytes(after.data(), width * 4, {0, 0, width, height});
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = (std::size_t{y} * width + x) * 4;
      const bool drawn = x >= 128;  // tiles 1 and 3 are the right column
      ASSERT_EQ(std::memcmp(&after[at], drawn ? &pixels[at] : &before[at], 4), 0) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace olvani
