// The Host's GPU encoders on a 5120 x 2880 desktop-like picture: change detection alone, BC7 and
// BC1 full frames, a 10 % change, and block tiles for a full and a partial change. Times are
// wall-clock milliseconds per frame (the encoders wait for the GPU); counters give the packet
// bytes, the tiles sent and, for BC, the PSNR of the decoded picture against the capture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/support/BenchMain.h"
#include "platform/gpu/Gpu.h"
#include "shared/codec/gpu/CaptureTexture.h"
#include "shared/codec/gpu/GPUBlockEncoder.h"
#include "shared/codec/gpu/GPUTextureEncoder.h"
#include "tests/gpuenc/DesktopPicture.h"
#include "tests/gpuenc/EncoderTestSupport.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;

constexpr int width = 5120;
constexpr int height = 2880;

// The pictures, each also in a GPU texture: the desktop, the desktop with 10 % of its tiles
// changed (a block of 30 x 6 tiles, as a window being dragged), and the desktop with every tile
// changed.
struct Pictures {
  std::shared_ptr<gpu::Device> device = gpu::Device::systemDefault();
  std::vector<std::uint32_t> desktop, moved, other;
  std::shared_ptr<gpu::Texture> desktopTexture, movedTexture, otherTexture;

  Pictures() {
    if (!device) return;
    desktop = test::DesktopPicture::make(width, height, 1);
    other = desktop;
    test::changeTiles(other, width, height, test::tileBlock(width, 0, 0, 40, 45));
    moved = desktop;
    test::changeTiles(moved, width, height, test::tileBlock(width, 5, 10, 30, 6));
    desktopTexture = upload(desktop);
    movedTexture = upload(moved);
    otherTexture = upload(other);
  }

  std::shared_ptr<gpu::Texture> upload(const std::vector<std::uint32_t>& picture) {
    auto texture = CaptureTexture::makePicture(*device, width, height);
    texture->replace(gpu::Region{0, 0, width, height}, picture.data(), width * 4);
    return texture;
  }
};

Pictures& pictures() {
  static Pictures shared;
  return shared;
}

bool ready(benchmark::State& state) {
  if (pictures().device) return true;
  state.SkipWithError("No Vulkan device on this machine");
  return false;
}

DesktopTextureFormat formatOf(const benchmark::State& state) {
  return state.range(0) == 1 ? DesktopTextureFormat::bc1 : DesktopTextureFormat::bc7;
}

void report(benchmark::State& state, const EncodedTiles& frame) {
  state.counters["bytes"] = static_cast<double>(frame.packet.size());
  state.counters["tiles"] = frame.count;
  state.counters["gpu_ms"] = frame.scanMilliseconds;
  state.counters["compress_ms"] = frame.encodeMilliseconds;
}

// Copy of the capture plus "find_texture_changes" over an unchanged picture: no tile is
// compressed and no packet is made.
void BM_TextureChangesOnly(benchmark::State& state) {
  if (!ready(state)) return;
  auto& p = pictures();
  GPUTextureEncoder encoder(p.device);
  std::uint64_t id = 1;
  encoder.encode(p.desktopTexture, id++, DesktopTextureFormat::bc7, false, false);
  for (auto _ : state) {
    auto frame = encoder.encode(p.desktopTexture, id++, DesktopTextureFormat::bc7, false, false);
    if (frame) state.SkipWithError("an unchanged picture gave a packet");
  }
}
BENCHMARK(BM_TextureChangesOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Every tile compressed, as on a format switch or a new session.
void BM_TextureFullFrame(benchmark::State& state) {
  if (!ready(state)) return;
  auto& p = pictures();
  GPUTextureEncoder encoder(p.device);
  std::uint64_t id = 1;
  std::optional<EncodedTiles> frame;
  for (auto _ : state) frame = encoder.encode(p.desktopTexture, id++, formatOf(state), true, false);
  if (!frame) return state.SkipWithError("no packet");
  report(state, *frame);
  state.counters["psnr_db"] = test::texturePsnr(frame->packet, p.desktop, width, height);
}
BENCHMARK(BM_TextureFullFrame)->ArgName("bc")->Arg(7)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Frames that alternate between the desktop and `second`, after a first frame of the desktop,
// so that every frame carries the tiles in which the two differ.
template <typename Encode>
void alternate(benchmark::State& state, const std::shared_ptr<gpu::Texture>& second, Encode encode) {
  const auto& desktop = pictures().desktopTexture;
  std::uint64_t id = 1;
  encode(desktop, id++);
  std::optional<EncodedTiles> frame;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    frame = encode(flip ? second : desktop, id++);
  }
  if (!frame) return state.SkipWithError("no packet");
  report(state, *frame);
}

// 180 of 1800 tiles change each frame.
void BM_TextureTenPercent(benchmark::State& state) {
  if (!ready(state)) return;
  GPUTextureEncoder encoder(pictures().device);
  DesktopTextureFormat format = formatOf(state);
  alternate(state, pictures().movedTexture, [&](const std::shared_ptr<gpu::Texture>& capture, std::uint64_t id) {
    return encoder.encode(capture, id, format, false, false);
  });
}
BENCHMARK(BM_TextureTenPercent)
    ->ArgName("bc")
    ->Arg(7)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// "wq_encode": every tile changes each frame, or 10 % of them.
void BM_BlockEncode(benchmark::State& state) {
  if (!ready(state)) return;
  GPUBlockEncoder encoder(pictures().device);
  const auto& second = state.range(0) == 100 ? pictures().otherTexture : pictures().movedTexture;
  alternate(state, second, [&](const std::shared_ptr<gpu::Texture>& capture, std::uint64_t id) {
    return encoder.encode(capture, id);
  });
}
BENCHMARK(BM_BlockEncode)
    ->ArgName("percent")
    ->Arg(100)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// A capture handed over in CPU memory: the upload into the encoder's texture comes on top.
void BM_TextureFullFrameFromMemory(benchmark::State& state) {
  if (!ready(state)) return;
  auto& p = pictures();
  GPUTextureEncoder encoder(p.device);
  std::uint64_t id = 1;
  CapturedPicture capture{p.desktop.data(), width * 4, width, height};
  for (auto _ : state) encoder.encode(capture, id++, DesktopTextureFormat::bc7, true, false);
}
BENCHMARK(BM_TextureFullFrameFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace olvani

OLVANI_BENCHMARK_MAIN()
