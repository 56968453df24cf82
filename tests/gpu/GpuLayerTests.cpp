/*
 * Checks the GPU layer on a real Vulkan device: pipelines, command buffers, memory, textures and
 * shader libraries. Most tests follow one path: make a queue and a command buffer, record passes
 * through an encoder, end each pass, commit, wait, then read shared memory from the CPU. Tests of
 * refusals stop earlier, because a bad call must already fail while it is recorded. Tests skip
 * when the machine has no device or lacks a feature they need.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <vector>

#include "tests/gpu/GpuTestSupport.h"

namespace olvani::platform::gpu {
namespace {

std::shared_ptr<Library> kernels(Device& device) {
  return device.makeLibrary(OLVANI_TEST_KERNELS);
}

// The optional constant is handed to the pipeline when it is made, so each value needs its own
// pipeline; nullopt leaves the function's default in force.
std::shared_ptr<ComputePipeline> pipeline(Device& device, const std::string& name,
                                          std::optional<std::uint32_t> constant = std::nullopt) {
  auto function = kernels(device)->makeFunction(name);
  EXPECT_TRUE(function.has_value()) << name;
  return device.makeComputePipeline(*function, constant);
}

// Reads through contents(), so the tests pass it shared buffers, and only after waiting for the
// GPU. Bytes beyond the last whole word are left out.
std::vector<std::uint32_t> words(const Buffer& buffer) {
  std::vector<std::uint32_t> out(buffer.length() / 4);
  std::memcpy(out.data(), buffer.contents(), out.size() * 4);
  return out;
}

struct StampCase {
  const char* name;
  std::uint32_t groupSize;
};

class GpuLayer_WorkgroupSize : public testing::TestWithParam<StampCase> {};

// Linked functions keep their own workgroup sizes: a module-wide size would renumber threads.
TEST_P(GpuLayer_WorkgroupSize, EachFunctionRunsWithItsOwnSize) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  const StampCase c = GetParam();
  auto compute = pipeline(*device, c.name);
  EXPECT_EQ(compute->maxTotalThreadsPerThreadgroup(), c.groupSize);
  const std::uint32_t groups = 3;
  // One word for each thread of the three groups.
  auto buffer = device->makeBuffer(groups * c.groupSize * 4, StorageMode::shared);
  auto commands = device->makeCommandQueue()->makeCommandBuffer();
  auto* encoder = commands->makeComputeEncoder();
  encoder->setPipeline(compute);
  encoder->setBuffer(buffer, 0, 0);
  encoder->dispatchThreadgroups({groups, 1, 1}, {c.groupSize, 1, 1});
  encoder->endEncoding();
  commands->commit();
  commands->waitUntilCompleted();
  ASSERT_FALSE(commands->error().has_value());
  auto values = words(*buffer);
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    // Each thread writes its group times 100000 plus its place in the group. With groups of 64,
    // thread 130 must write 200002: group 2, place 2. Both group sizes are far below 100000, so
    // the two parts can't run into each other.
    ASSERT_EQ(values[i], i / c.groupSize * 100000 + i % c.groupSize) << "thread " << i;
  }
}

// The kernel's name becomes the last part of the test's name, so a failure shows which function
// had the wrong size.
INSTANTIATE_TEST_SUITE_P(Kernels, GpuLayer_WorkgroupSize,
                         testing::Values(StampCase{"stamp_small", 64}, StampCase{"stamp_large", 512}),
                         [](const testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

TEST(GpuLayer, DispatchWithAnotherGroupSizeIsRefused) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  auto commands = device->makeCommandQueue()->makeCommandBuffer();
  auto* encoder = commands->makeComputeEncoder();
  encoder->setPipeline(pipeline(*device, "stamp_small"));
  encoder->setBuffer(device->makeBuffer(256, StorageMode::shared), 0, 0);
  // stamp_small has groups of 64, so 128 must be refused while recording; nothing is committed
  // here.
  EXPECT_THROW(encoder->dispatchThreadgroups({1, 1, 1}, {128, 1, 1}), GpuError);
}

TEST(GpuLayer, BytesAndConstantReachTheFunction) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  struct Case {
    std::optional<std::uint32_t> constant;
    std::uint32_t step;
    std::uint32_t expected;
  };
  // The kernel adds step times constant to each word: 5 * 7 = 35. The case without a constant
  // expects 5, so the default acts as 1.
  for (const Case& c : {Case{std::nullopt, 5, 5}, Case{7, 5, 35}, Case{1, 9, 9}}) {
    auto buffer = device->makeBuffer(1000 * 4, StorageMode::shared);
    // The kernel adds to what is there, so the words must start at zero for the sums to hold.
    std::memset(buffer->contents(), 0, buffer->length());
    auto commands = device->makeCommandQueue()->makeCommandBuffer();
    auto* encoder = commands->makeComputeEncoder();
    encoder->setPipeline(pipeline(*device, "add_words", c.constant));
    encoder->setBuffer(buffer, 0, 0);
    encoder->setBytes(&c.step, sizeof c.step);
    // Counts threads, not groups: 1000 threads cover the 1000 words, and each word must be added
    // to exactly once.
    encoder->dispatchThreads({1000, 1, 1});
    encoder->endEncoding();
    commands->commit();
    commands->waitUntilCompleted();
    for (std::uint32_t v : words(*buffer)) ASSERT_EQ(v, c.expected);
  }
}

// Two command buffers in flight on one queue run in commit order, each seeing the other's writes.
TEST(GpuLayer, CommandBuffersRunInCommitOrder) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  auto queue = device->makeCommandQueue();
  auto add = pipeline(*device, "add_words");
  // The CPU can't read private memory, so the last command buffer copies the words into the shared
  // result.
  auto buffer = device->makeBuffer(1 << 20, StorageMode::privateMemory);
  auto result = device->makeBuffer(1 << 20, StorageMode::shared);
  std::vector<std::shared_ptr<CommandBuffer>> committed;
  for (std::uint32_t step : {0u, 1u, 2u, 3u}) {
    auto commands = queue->makeCommandBuffer();
    // The fill belongs to the first command buffer alone and comes before its addition. Were it to
    // run later, it would wipe out steps already added.
    if (step == 0) {
      auto* blit = commands->makeBlitEncoder();
      blit->fillBuffer(buffer, 0, buffer->length(), 0);
      blit->endEncoding();
    }
    auto* encoder = commands->makeComputeEncoder();
    encoder->setPipeline(add);
    encoder->setBuffer(buffer, 0, 0);
    encoder->setBytes(&step, sizeof step);
    encoder->dispatchThreads({(1 << 20) / 4, 1, 1});
    encoder->endEncoding();
    if (step == 3) {
      auto* blit = commands->makeBlitEncoder();
      blit->copyBuffer(buffer, 0, result, 0, buffer->length());
      blit->endEncoding();
    }
    commands->commit();
    committed.push_back(commands);
  }
  // Waiting for the last one is enough, since the queue runs them in commit order. The final value
  // is 0 + 1 + 2 + 3 = 6; a copy that ran too early would hold a smaller sum.
  committed.back()->waitUntilCompleted();
  for (std::uint32_t v : words(*result)) ASSERT_EQ(v, 6u);
}

// A GPU reset loses the device: its work fails with a text the user can read, and the next
// user of the system's device gets a new one that works.
TEST(GpuLayer, LostDeviceFailsItsWorkAndTheSystemDefaultIsMadeAgain) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  auto queue = device->makeCommandQueue();
  auto buffer = device->makeBuffer(4096, StorageMode::shared);
  // Fills a buffer with 7 on the given queue and returns the command buffer's error, or nullopt
  // when the work succeeded. It serves both the working and the lost device, so the completed
  // handler must run in either case, and before the wait returns.
  auto fill = [&](CommandQueue& on, const std::shared_ptr<Buffer>& target) {
    auto commands = on.makeCommandBuffer();
    auto* blit = commands->makeBlitEncoder();
    blit->fillBuffer(target, 0, target->length(), 7);
    blit->endEncoding();
    std::atomic<bool> handled{false};
    commands->addCompletedHandler([&](CommandBuffer&) { handled = true; });
    commands->commit();
    commands->waitUntilCompleted();
    EXPECT_TRUE(handled);
    return commands->error();
  };
  ASSERT_EQ(fill(*queue, buffer), std::nullopt);

  device->loseForTesting();
  EXPECT_TRUE(device->isLost());
  // The queue was made before the loss; work committed to it afterwards must still end with an
  // error instead of leaving the waiter hanging.
  EXPECT_EQ(fill(*queue, buffer), "The GPU was reset and lost the frame's work.");

  auto fresh = Device::systemDefault();
  ASSERT_TRUE(fresh);
  // The test still holds the lost device, so the new one can't have the same address by chance.
  EXPECT_NE(fresh, device);
  EXPECT_FALSE(fresh->isLost());
  EXPECT_EQ(Device::systemDefault(), fresh) << "made once, then kept";
  EXPECT_EQ(fresh->instance(), device->instance()) << "windows made for the lost device's instance still draw";
  auto freshBuffer = fresh->makeBuffer(4096, StorageMode::shared);
  EXPECT_EQ(fill(*fresh->makeCommandQueue(), freshBuffer), std::nullopt);
  // The last byte of the 4096 shows that the fill reached the whole buffer on the new device.
  EXPECT_EQ(static_cast<const std::uint8_t*>(freshBuffer->contents())[4095], 7);
}

TEST(GpuLayer, CompletedHandlerRunsAfterTheWorkAndResourcesLiveUntilThen) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  auto commands = device->makeCommandQueue()->makeCommandBuffer();
  // A weak pointer watches the buffer without keeping it alive. When the inner scope ends, the
  // command buffer's reference is what remains.
  std::weak_ptr<Buffer> watched;
  {
    auto scratch = device->makeBuffer(4096, StorageMode::privateMemory);
    watched = scratch;
    auto* blit = commands->makeBlitEncoder();
    blit->fillBuffer(scratch, 0, 4096, 0xAB);
    blit->endEncoding();
  }
  EXPECT_FALSE(watched.expired()) << "a recorded buffer is kept by its command buffer";
  std::atomic<int> calls{0};
  // Written by the handler and read after the wait, which returns only once the handler has run.
  CommandBufferStatus seen = CommandBufferStatus::recording;
  commands->addCompletedHandler([&](CommandBuffer& done) {
    seen = done.status();
    calls++;
  });
  commands->commit();
  commands->waitUntilCompleted();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen, CommandBufferStatus::completed);
  // The command buffer object itself still exists here, so it must have dropped its resources on
  // completion, not in its destructor.
  EXPECT_TRUE(watched.expired()) << "released once completed";
  EXPECT_EQ(commands->makeBlitEncoder(), nullptr) << "no passes after commit";
}

TEST(GpuLayer, OnePassAtATime) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  auto commands = device->makeCommandQueue()->makeCommandBuffer();
  auto* blit = commands->makeBlitEncoder();
  ASSERT_NE(blit, nullptr);
  // A second pass while one is open gives a null pointer, not an exception. Callers must end the
  // open pass before they ask for another.
  EXPECT_EQ(commands->makeComputeEncoder(), nullptr);
  blit->endEncoding();
  EXPECT_NE(commands->makeComputeEncoder(), nullptr);
}

// The GPU writes straight into page-aligned host memory, which stays alive with the buffer.
TEST(GpuLayer, NoCopyBufferSharesHostMemory) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Both the address and the length are whole pages, as host memory import requires.
  const std::size_t length = 4 * page;
  void* memory = nullptr;
  ASSERT_EQ(posix_memalign(&memory, page, length), 0);
  // Takes over the memory at once, so it is freed even when an assertion or the skip below leaves
  // the test early.
  std::shared_ptr<void> owner(memory, free);
  std::memset(memory, 0, length);
  auto buffer = device->makeBufferNoCopy(memory, length, owner);
  ASSERT_NE(buffer, nullptr);
  // The skip comes after the null check: a driver without import must still return a buffer.
  if (!device->importsHostMemory()) GTEST_SKIP() << "This Vulkan driver cannot import host memory";
  EXPECT_FALSE(buffer->isCopy());
  EXPECT_EQ(buffer->contents(), memory);
  std::weak_ptr<void> watch = owner;
  // From here on the buffer alone keeps the memory alive, so the reads through bytes must come
  // before buffer.reset().
  owner.reset();
  EXPECT_FALSE(watch.expired()) << "the buffer keeps its memory's owner";
  auto commands = device->makeCommandQueue()->makeCommandBuffer();
  auto* blit = commands->makeBlitEncoder();
  // Fills the second of the four pages. The checks then look at the bytes on both sides of its
  // borders, so a wrong offset or length shows.
  blit->fillBuffer(buffer, page, page, 0x5C);
  blit->endEncoding();
  commands->commit();
  commands->waitUntilCompleted();
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  EXPECT_EQ(bytes[page - 1], 0);
  EXPECT_EQ(bytes[page], 0x5C);
  EXPECT_EQ(bytes[2 * page - 1], 0x5C);
  EXPECT_EQ(bytes[2 * page], 0);
  buffer.reset();
  // The command buffer still exists, but it let go of the buffer on completion, so this reset
  // frees the host memory.
  EXPECT_TRUE(watch.expired());
}

TEST(GpuLayer, UnalignedHostMemoryIsCopied) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  std::vector<std::uint8_t> bytes(1000, 7);
  // One byte past the start of the allocation can't be page-aligned. No owner is needed, since the
  // copy doesn't depend on the vector; index 998 is its last byte.
  auto buffer = device->makeBufferNoCopy(bytes.data() + 1, 999, nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->isCopy());
  EXPECT_EQ(static_cast<std::uint8_t*>(buffer->contents())[998], 7);
}

// A driver that announces host-memory import may still refuse one; the caller then gets the
// copy the layer promises, never a missing buffer.
TEST(GpuLayer, RefusedHostImportGivesACopy) {
  OLVANI_GPU_DEVICE_OR_SKIP(shared);
  // A device of its own keeps the forced refusal away from the device that other tests share, and
  // lets hostBuffers() start from zero.
  auto device = Device::create();
  ASSERT_NE(device, nullptr);
  device->refuseHostImportForTesting(true);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory = nullptr;
  ASSERT_EQ(posix_memalign(&memory, page, 2 * page), 0);
  std::unique_ptr<void, decltype(&free)> owner(memory, free);
  std::memset(memory, 0x3A, 2 * page);
  // Address and length are both valid for an import, so only the forced refusal can lead to the
  // copy. No owner is passed; the test frees the memory itself.
  auto buffer = device->makeBufferNoCopy(memory, 2 * page, nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->isCopy());
  EXPECT_NE(buffer->contents(), memory);
  EXPECT_EQ(static_cast<const std::uint8_t*>(buffer->contents())[2 * page - 1], 0x3A);
  EXPECT_EQ(device->hostBuffers(), 1u);
  buffer.reset();
  // A copy also counts as a host buffer, and the count must fall again when it is released.
  EXPECT_EQ(device->hostBuffers(), 0u);
}

// Copies between buffers and textures check their ranges as buffer copies do: the driver would
// otherwise read or write past the buffer.
struct TextureCopyCase {
  const char* name;
  PixelFormat format;
  Origin origin;
  Extent size;
  // bytesPerRow spans one row of pixels, or one row of blocks in a compressed format; the size and
  // origin stay in pixels.
  std::size_t bufferBytes, offset, bytesPerRow, bytesPerImage;
};

class GpuLayer_TextureCopy : public testing::TestWithParam<TextureCopyCase> {};

TEST_P(GpuLayer_TextureCopy, OutsideItsRangesIsRefusedBothWays) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  // The full BGRA8 copy needs 32 * 256 = 8192 bytes, so 8191 bytes, or 8192 with offset 4, are too
  // few. A row of 64 pixels takes 256 bytes and can't use a stride of 128. Origin 32 plus width 64
  // reaches column 96 of 64. For BC1 the 32 rows are 8 block rows of 128 bytes, 1024 in all
  // against 896, and origin 2 lies inside a 4 x 4 block.
  const auto& c = GetParam();
  if (c.format != PixelFormat::bgra8Unorm && !device->supportsBCTextureCompression()) {
    GTEST_SKIP() << "This GPU has no BC textures";
  }
  auto texture = device->makeTexture({c.format, 64, 32, TextureUsage::shaderRead});
  auto buffer = device->makeBuffer(c.bufferBytes, StorageMode::shared);
  ASSERT_TRUE(texture && buffer);
  auto commands = device->makeCommandQueue()->makeCommandBuffer();
  auto* blit = commands->makeBlitEncoder();
  // A refused copy must leave the pass usable, as the valid copy further down is recorded in the
  // same one. Its 4 x 4 region is one whole block, so it suits both formats.
  EXPECT_THROW(blit->copyBufferToTexture(buffer, c.offset, c.bytesPerRow, c.bytesPerImage, c.size, texture, c.origin),
               GpuError);
  EXPECT_THROW(blit->copyTextureToBuffer(texture, c.origin, c.size, buffer, c.offset, c.bytesPerRow, c.bytesPerImage),
               GpuError);
  // The same copy within its ranges is taken.
  EXPECT_NO_THROW(blit->copyTextureToBuffer(texture, {0, 0}, {4, 4, 1}, buffer, 0, c.bytesPerRow, c.bytesPerImage));
  blit->endEncoding();
}

// A 64 x 32 texture; BGRA8 rows of 256 bytes, BC1 rows of 16 blocks of 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Ranges, GpuLayer_TextureCopy,
    testing::Values(
        TextureCopyCase{
            "BufferOneByteShort", PixelFormat::bgra8Unorm, {0, 0}, {64, 32, 1}, 256 * 32 - 1, 0, 256, 256 * 32},
        TextureCopyCase{
            "OffsetPushesTheRowsPastTheEnd", PixelFormat::bgra8Unorm, {0, 0}, {64, 32, 1}, 256 * 32, 4, 256, 256 * 32},
        TextureCopyCase{"OffsetBeyondTheBuffer", PixelFormat::bgra8Unorm, {0, 0}, {4, 4, 1}, 4096, 8192, 256, 1024},
        TextureCopyCase{"RowsShorterThanTheRegion", PixelFormat::bgra8Unorm, {0, 0}, {64, 4, 1}, 65536, 0, 128, 512},
        TextureCopyCase{"RegionPastTheTexture", PixelFormat::bgra8Unorm, {32, 0}, {64, 32, 1}, 65536, 0, 256, 8192},
        TextureCopyCase{"BlockRegionNotWholeBlocks", PixelFormat::bc1Rgba, {2, 0}, {8, 8, 1}, 65536, 0, 128, 1024},
        TextureCopyCase{"BlockBufferOneRowShort", PixelFormat::bc1Rgba, {0, 0}, {64, 32, 1}, 128 * 7, 0, 128, 128 * 8}),
    [](const auto& info) { return std::string(info.param.name); });

// BGRA8 pixels go through shaders as exact words, and through copies byte for byte.
TEST(GpuLayer, PixelWordsAreExact) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  const std::uint32_t width = 37, height = 19;
  std::vector<std::uint32_t> pixels(width * height);
  // The multiplier is odd, so the 703 products stay distinct even though they wrap at 32 bits; a
  // misplaced pixel can't look right.
  for (std::uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = i * 0x9E3779B9u;
  TextureDescriptor descriptor{PixelFormat::bgra8Unorm, width, height,
                               TextureUsage::shaderRead | TextureUsage::shaderWrite};
  auto source = device->makeTexture(descriptor);
  auto target = device->makeTexture(descriptor);
  ASSERT_TRUE(source && target);
  source->replace({0, 0, width, height}, pixels.data(), width * 4);
  auto commands = device->makeCommandQueue()->makeCommandBuffer();
  auto* encoder = commands->makeComputeEncoder();
  encoder->setPipeline(pipeline(*device, "invert_pixels"));
  encoder->setTexture(source, 0);
  encoder->setTexture(target, 1);
  encoder->dispatchThreads({width, height, 1});
  encoder->endEncoding();
  // A row holds 37 * 4 = 148 bytes but the rows start 256 apart, so the check below steps by
  // stride, not by width.
  const std::size_t stride = 256;
  auto readBack = device->makeBuffer(stride * height, StorageMode::shared);
  auto* blit = commands->makeBlitEncoder();
  blit->copyTextureToBuffer(target, {0, 0}, {width, height, 1}, readBack, 0, stride, stride * height);
  blit->endEncoding();
  commands->commit();
  commands->waitUntilCompleted();
  const auto* base = static_cast<const std::uint8_t*>(readBack->contents());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t word;
      std::memcpy(&word, base + y * stride + x * 4, 4);
      // The kernel flips all 32 bits of a word. Rounding or a lost channel on the way through the
      // shader would break the exact complement.
      ASSERT_EQ(word, ~pixels[y * width + x]) << x << "," << y;
    }
  }
  std::vector<std::uint32_t> region(5 * 3);
  // Index 14 is the last of the 5 x 3 region: column 30 + 4 and row 10 + 2. A region from column
  // 33 would reach 38 in a texture 37 wide, so it must be refused.
  source->getBytes(region.data(), 5 * 4, {30, 10, 5, 3});
  EXPECT_EQ(region[0], pixels[10 * width + 30]);
  EXPECT_EQ(region[14], pixels[12 * width + 34]);
  EXPECT_THROW(source->getBytes(region.data(), 5 * 4, {33, 10, 5, 3}), GpuError);
}

TEST(GpuLayer, TexturesOfEveryFormat) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  EXPECT_FALSE(device->name().empty());
  auto bgra = device->makeTexture({PixelFormat::bgra8Unorm, 64, 32, TextureUsage::renderTarget});
  EXPECT_NE(bgra, nullptr);
  // A zero width gives a null pointer, not an exception, as does a render target in a compressed
  // format below.
  EXPECT_EQ(device->makeTexture({PixelFormat::bgra8Unorm, 0, 32, TextureUsage::shaderRead}), nullptr);
  if (!device->supportsBCTextureCompression()) GTEST_SKIP() << "This GPU has no BC textures";
  for (PixelFormat format : {PixelFormat::bc1Rgba, PixelFormat::bc7RgbaUnorm}) {
    auto texture = device->makeTexture({format, 128, 64, TextureUsage::shaderRead});
    ASSERT_NE(texture, nullptr);
    // 128 x 64 pixels are 32 x 16 blocks of 4 x 4, and the row length given to replace and
    // getBytes is 32 blocks, not 128 pixels.
    std::vector<std::uint8_t> blocks(32 * 16 * formatBlockBytes(format));
    std::iota(blocks.begin(), blocks.end(), 0);
    texture->replace({0, 0, 128, 64}, blocks.data(), 32 * formatBlockBytes(format));
    std::vector<std::uint8_t> back(blocks.size());
    texture->getBytes(back.data(), 32 * formatBlockBytes(format), {0, 0, 128, 64});
    EXPECT_EQ(back, blocks);
    EXPECT_EQ(device->makeTexture({format, 128, 64, TextureUsage::renderTarget}), nullptr);
  }
}

TEST(GpuLayer, LibraryFunctionsByName) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  auto library = kernels(*device);
  EXPECT_TRUE(library->makeFunction("add_words").has_value());
  // Unknown names give an empty optional and don't throw, so callers have to check before they use
  // the result.
  EXPECT_FALSE(library->makeFunction("main").has_value());
  EXPECT_FALSE(library->makeFunction("no_such_function").has_value());
}

TEST(GpuLayer, BrokenLibraryFilesFailWithTheReason) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("olvani-gpu-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // 13 bytes are not a whole number of the 32-bit words that SPIR-V consists of. The truncated
  // case passes its length of 24 explicitly, because its bytes contain zeros that would otherwise
  // end the string early.
  for (const Case& c : {Case{"empty", ""}, Case{"text", "not a library"}, Case{"odd", std::string(13, 'x')},
                        Case{"truncated", std::string("\x03\x02\x23\x07\x00\x00\x01\x00\x00\x00\x00\x00"
                                                      "\x10\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\x04\x00",
                                                      24)}}) {
    const auto path = folder / c.name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before makeLibrary opens it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_THROW(device->makeLibrary(path), GpuError) << c.name;
  }
  EXPECT_THROW(device->makeLibrary(folder / "missing"), GpuError);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace olvani::platform::gpu
