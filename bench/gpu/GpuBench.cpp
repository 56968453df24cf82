// The Viewer's GPU paths on this machine's GPU at 5120 x 2880: the block rebuild of a full
// 1800-tile update against the same rebuild on the CPU, full BC uploads, picture seeding and
// the whole display check.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/codec/DesktopPicture.h"
#include "bench/support/BenchMain.h"
#include "platform/gpu/Gpu.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/GPUBlockRenderer.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "shared/codec/gpu/GPUTextureRenderer.h"
#include "shared/codec/gpu/PictureSeed.h"
#include "shared/codec/gpu/StorageBuffer.h"
#include "shared/codec/gpu/TextureCheck.h"

namespace olvani::bench {
namespace {

namespace gpu = platform::gpu;

constexpr std::uint32_t W = 5120;
constexpr std::uint32_t H = 2880;

// The block tiles of the full update in page-aligned storage, as the decoder leaves them.
struct BlockUpdate {
  std::shared_ptr<TileStorage> storage;
  std::vector<std::uint32_t> entries;
};

const BlockUpdate& blockUpdate() {
  static const BlockUpdate update = [] {
    BlockUpdate u;
    const Bytes tiles = fiveKPicture().blockTiles(fiveKTiles(), u.entries);
    u.storage = TileStorage::make(tiles.size());
    std::memcpy(u.storage->bytes(), tiles.data(), tiles.size());
    return u;
  }();
  return update;
}

TileUpdate textureUpdate(DesktopTextureFormat format, const std::vector<std::uint16_t>& indices) {
  const Bytes blocks = fiveKPicture().textureTiles(indices, format);
  auto storage = TileStorage::make(blocks.size());
  std::memcpy(storage->bytes(), blocks.data(), blocks.size());
  return TileUpdate(1, W, H, indices.size() == TileGeometry::tiles(W, H), indices, storage, std::nullopt, format);
}

std::shared_ptr<gpu::Device> deviceOrSkip(benchmark::State& state) {
  auto device = gpu::Device::systemDefault();
  if (!device) state.SkipWithError("No Vulkan device on this machine");
  return device;
}

std::shared_ptr<gpu::Texture> exactPicture(gpu::Device& device) {
  return device.makeTexture(
      {gpu::PixelFormat::bgra8Unorm, W, H,
       gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget});
}

void commitAndWait(gpu::CommandBuffer& command) {
  command.commit();
  command.waitUntilCompleted();
}

// Arg 0: the renderer's default uploads; 1: staged through private GPU memory.
void BM_GpuBlockDecode(benchmark::State& state) {
  auto device = deviceOrSkip(state);
  if (!device) return;
  const BlockUpdate& update = blockUpdate();
  GPUBlockRenderer renderer(device, state.range(0) ? std::optional<bool>(true) : std::nullopt);
  auto queue = device->makeCommandQueue();
  auto texture = exactPicture(*device);
  auto input = wrapStorage(*device, update.storage);
  // The first run builds the driver's code for the functions; it is not measured.
  auto draw = [&] {
    auto command = queue->makeCommandBuffer();
    renderer.encode(*command, input, update.entries, texture);
    commitAndWait(*command);
  };
  draw();
  for (auto _ : state) draw();
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * 4);
}

// The same rebuild on one CPU core, block by block into the picture.
void BM_CpuBlockDecode(benchmark::State& state) {
  const BlockUpdate& update = blockUpdate();
  std::vector<std::uint32_t> pixels(std::size_t{W} * H);
  const std::uint32_t columns = TileGeometry::columns(W);
  const auto* words = reinterpret_cast<const std::uint32_t*>(update.storage->bytes());
  for (auto _ : state) {
    for (std::size_t e = 0; e < update.entries.size(); e += 3) {
      const std::uint32_t tile = update.entries[e];
      const std::uint32_t* base = words + update.entries[e + 1];
      const std::uint32_t count = update.entries[e + 2];
      for (std::uint32_t b = 0; b < 512; ++b) {
        const std::uint32_t at = base[b];
        const std::uint32_t end = b == 511 ? count : base[b + 1];
        std::uint32_t colours[16];
        wq_decode_palette_block(base + at, end - at, colours);
        const std::uint32_t x0 = tile % columns * 128 + b % 32 * 4;
        const std::uint32_t y0 = tile / columns * 64 + b / 32 * 4;
        for (std::uint32_t i = 0; i < 16; ++i) {
          const std::uint32_t x = x0 + i % 4, y = y0 + i / 4;
          if (x < W && y < H) pixels[std::size_t{y} * W + x] = colours[i];
        }
      }
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * 4);
}

// Arg: the format's wire value (7 BC7, 1 BC1); a full tile-aligned picture is one copy.
void BM_TextureUpload(benchmark::State& state) {
  auto device = deviceOrSkip(state);
  if (!device) return;
  const auto format = *desktopTextureFormat(static_cast<std::uint8_t>(state.range(0)));
  const TileUpdate update = textureUpdate(format, fiveKTiles());
  auto texture =
      device->makeTexture({static_cast<gpu::PixelFormat>(pixelFormat(format)), W, H, gpu::TextureUsage::shaderRead});
  auto queue = device->makeCommandQueue();
  auto input = wrapStorage(*device, update.storage());
  // The first run builds the driver's code for the functions; it is not measured.
  auto draw = [&] {
    auto command = queue->makeCommandBuffer();
    GPUTextureRenderer::upload(*command, input, update, texture);
    commitAndWait(*command);
  };
  draw();
  for (auto _ : state) draw();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(update.storage()->capacity()));
}

// A BC7 picture drawn into a new exact picture.
void BM_PictureSeedCopy(benchmark::State& state) {
  auto device = deviceOrSkip(state);
  if (!device) return;
  const TileUpdate update = textureUpdate(DesktopTextureFormat::bc7, fiveKTiles());
  auto texture = device->makeTexture({gpu::PixelFormat::bc7RgbaUnorm, W, H, gpu::TextureUsage::shaderRead});
  auto target = exactPicture(*device);
  auto queue = device->makeCommandQueue();
  auto pipeline = PictureSeed::pipeline(device);
  auto upload = queue->makeCommandBuffer();
  GPUTextureRenderer::upload(*upload, wrapStorage(*device, update.storage()), update, texture);
  commitAndWait(*upload);
  // The first run builds the driver's code for the functions; it is not measured.
  auto draw = [&] {
    auto command = queue->makeCommandBuffer();
    PictureSeed::copy(texture, target, pipeline, *command);
    commitAndWait(*command);
  };
  draw();
  for (auto _ : state) draw();
}

// A BC1 update of 180 tiles laid over an exact picture, upload included.
void BM_PictureSeedLay(benchmark::State& state) {
  auto device = deviceOrSkip(state);
  if (!device) return;
  const TileUpdate update = textureUpdate(DesktopTextureFormat::bc1, movedWindowTiles());
  auto texture = device->makeTexture({gpu::PixelFormat::bc1Rgba, W, H, gpu::TextureUsage::shaderRead});
  auto target = exactPicture(*device);
  auto queue = device->makeCommandQueue();
  auto pipeline = PictureSeed::pipeline(device);
  auto input = wrapStorage(*device, update.storage());
  // The first run builds the driver's code for the functions; it is not measured.
  auto draw = [&] {
    auto command = queue->makeCommandBuffer();
    GPUTextureRenderer::upload(*command, input, update, texture);
    PictureSeed::lay(texture, target, update.indices(), pipeline, *command);
    commitAndWait(*command);
  };
  draw();
  for (auto _ : state) draw();
}

// The Viewer's display check: both block checks and the texture check.
void BM_DisplayCheck(benchmark::State& state) {
  auto device = deviceOrSkip(state);
  if (!device) return;
  GPUCheck::runDecoder();  // builds the driver's code for the functions
  for (auto _ : state) {
    benchmark::DoNotOptimize(TextureCheck::runDecoder());
    benchmark::DoNotOptimize(GPUCheck::runDecoder());
    benchmark::DoNotOptimize(GPUCheck::runLargeUpdates());
  }
}

const bool registered = [] {
  BENCHMARK(BM_GpuBlockDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_CpuBlockDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_TextureUpload)->Arg(7)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_PictureSeedCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_PictureSeedLay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_DisplayCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  // The CPU's time over the GPU's: above 1 the GPU rebuilds the update faster.
  addRatio("gpu-vs-cpu-block-decode", "BM_GpuBlockDecode/0/min_time:1.000/real_time",
           "BM_CpuBlockDecode/min_time:1.000/real_time");
  return true;
}();

}  // namespace
}  // namespace olvani::bench

OLVANI_BENCHMARK_MAIN()
