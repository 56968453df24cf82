// The renderer's frame at 5120 x 2880 against the decode of the same update: upload, draw and
// present of an exact-tile update in a full-screen window on a private X server, and the
// decode of its packet, so that it shows which side limits the frame rate.
#include <benchmark/benchmark.h>

#include "viewer/render/Renderer.h"
// clang-format off
#include <QGuiApplication>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/codec/DesktopPicture.h"
#include "bench/support/BenchMain.h"
#include "platform/compression/FramedLZ4.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/formats/TileFormat.h"
#include "tests/support/Xvfb.h"

namespace olvani::bench {
namespace {

constexpr std::uint32_t W = 5120;
constexpr std::uint32_t H = 2880;

// The tile packet of the listed tiles of the benchmarks' picture, compressed as the Host sends
// it, with the given frame id.
Bytes tilePacket(const std::vector<std::uint16_t>& indices, bool full, std::uint64_t id) {
  const Bytes raw = fiveKPicture().exactTiles(indices);
  Bytes payload(raw.size() + raw.size() / 200 + 64);
  payload.resize(platform::FramedLZ4::encode(payload.data(), payload.size(), raw.data(), raw.size()));
  const WQTileHeader header{W,
                            H,
                            static_cast<std::uint32_t>(indices.size()),
                            static_cast<std::uint32_t>(payload.size()),
                            id,
                            static_cast<std::uint16_t>((full ? 1 : 0) | 2)};
  Bytes out(wq_tile_header_size + 2 * indices.size());
  wq_write_tile_header(out.data(), out.size(), &header);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    out[32 + 2 * i] = static_cast<std::uint8_t>(indices[i] >> 8);
    out[33 + 2 * i] = static_cast<std::uint8_t>(indices[i]);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void setID(Bytes& packet, std::uint64_t id) {
  for (int i = 0; i < 8; ++i) packet[16 + i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
}

std::vector<std::uint16_t> tilesOf(bool full) {
  return full ? fiveKTiles() : movedWindowTiles();
}

// Decoded as the engine decodes: a full packet first, then the measured packets with rising ids.
void BM_Decode(benchmark::State& state, bool full) {
  DesktopDecoder decoder;
  std::uint64_t id = 1;
  decoder.decode(tilePacket(fiveKTiles(), true, id++));
  Bytes packet = tilePacket(tilesOf(full), full, id);
  for (auto _ : state) {
    setID(packet, id++);
    benchmark::DoNotOptimize(decoder.decode(packet));
  }
}

std::shared_ptr<MonitorPresentation> gPresentation;
std::shared_ptr<Renderer> gRenderer;

// One frame at a time: the next update is displayed once the GPU has finished the last, as the
// engine's acknowledgements pace the Host. The two updates alternate, as the decoder's two
// storages do.
void BM_Render(benchmark::State& state, bool full) {
  if (!gRenderer) {
    state.SkipWithError("no window to present in");
    return;
  }
  DesktopDecoder decoder;
  std::uint64_t id = 1;
  std::vector<TileUpdate> updates;
  updates.push_back(decoder.decode(tilePacket(fiveKTiles(), true, id++)));
  for (int i = 0; i < 2; ++i) updates.push_back(decoder.decode(tilePacket(tilesOf(full), full, id++)));
  std::mutex lock;
  std::size_t done = 0;
  std::string failure;
  std::size_t sent = 0;
  const auto show = [&](const TileUpdate& update) {
    gRenderer->display(update, [&](std::optional<CorvelError> error) {
      std::lock_guard guard(lock);
      if (error) failure = error->message();
      ++done;
    });
    ++sent;
    // A frame that finds no drawable free is drawn on a later turn of the main queue.
    platform::MainQueue::runMainUntil(
        [&] {
          std::lock_guard guard(lock);
          return done == sent;
        },
        std::chrono::seconds(60));
  };
  show(updates[0]);
  std::size_t next = 1;
  for (auto _ : state) {
    show(updates[next]);
    next = next == 1 ? 2 : 1;
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}

// The same frames drawn into an offscreen 5K texture instead of the window: what the upload and
// the picture pass cost without the presentation.
void BM_DrawOffscreen(benchmark::State& state, bool full) {
  auto device = platform::gpu::Device::systemDefault();
  if (!device) {
    state.SkipWithError("no GPU device");
    return;
  }
  PictureDrawing drawing(device);
  auto target =
      device->makeTexture({platform::gpu::PixelFormat::bgra8Unorm, W, H,
                           platform::gpu::TextureUsage::shaderRead | platform::gpu::TextureUsage::renderTarget});
  DesktopDecoder decoder;
  std::uint64_t id = 1;
  std::vector<TileUpdate> updates;
  updates.push_back(decoder.decode(tilePacket(fiveKTiles(), true, id++)));
  for (int i = 0; i < 2; ++i) updates.push_back(decoder.decode(tilePacket(tilesOf(full), full, id++)));
  const auto source = [&]() -> std::optional<DrawTarget> { return DrawTarget{target, nullptr}; };
  const auto drawNow = [&](const TileUpdate& update) {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    drawing.draw(update, source, [&](std::optional<CorvelError>) {
      std::lock_guard guard(lock);
      done = true;
      changed.notify_all();
    });
    std::unique_lock wait(lock);
    changed.wait(wait, [&] { return done; });
  };
  drawNow(updates[0]);
  std::size_t next = 1;
  for (auto _ : state) {
    drawNow(updates[next]);
    next = next == 1 ? 2 : 1;
  }
}

}  // namespace
}  // namespace olvani::bench

int main(int argc, char** argv) {
  using namespace olvani::bench;
  std::string why;
  auto display = olvani::testing::XvfbDisplay::start(static_cast<int>(W), static_cast<int>(H), why);
  if (display) setenv("DISPLAY", display->name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", display ? "xcb" : "offscreen", 1);
  int status = 0;
  {
    QGuiApplication app(argc, argv);
    try {
      if (display) {
        gPresentation = olvani::MonitorPresentation::create();
        gRenderer =
            olvani::Renderer::make(*gPresentation, std::make_shared<olvani::DirectCursorWarp>(), QUuid::createUuid());
        gRenderer->show(false);
        for (int i = 0; i < 50 && !gRenderer->window()->isExposed(); ++i) QGuiApplication::processEvents();
      } else {
        std::fprintf(stderr, "No X server for the window: %s\n", why.c_str());
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "No renderer: %s\n", error.what());
    }
    benchmark::RegisterBenchmark("BM_Decode/full", BM_Decode, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Decode/tenth", BM_Decode, false)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Render/full", BM_Render, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Render/tenth", BM_Render, false)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_DrawOffscreen/full", BM_DrawOffscreen, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_DrawOffscreen/tenth", BM_DrawOffscreen, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Decode time over render time: above 1 the decode limits the frame rate, below 1 the GPU.
    addTimeRatio("render-vs-decode-5k", "BM_Decode/full/real_time", "BM_Render/full/real_time");
    addTimeRatio("render-vs-decode-5k-tenth", "BM_Decode/tenth/real_time", "BM_Render/tenth/real_time");
    status = runBenchmarks(argc, argv);
    if (gRenderer) gRenderer->close();
    gRenderer.reset();
    gPresentation.reset();
  }
  return status;
}
