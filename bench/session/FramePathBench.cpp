// The Viewer's frame path from the socket to a decoded update: full 5120 x 2880 exact-tile
// updates (LZ4) from a Host Peer through a Viewer Peer over loopback into the desktop decoder,
// two frames in flight. Reports the frames per second and the allocations of more than 64 KiB
// per frame once the session has warmed up. Every allocation of the program is counted, the
// sending Peer's included, so the figure bounds what the receiving side allocates.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench/codec/DesktopPicture.h"
#include "bench/session/Deliveries.h"
#include "bench/support/AllocationCount.h"
#include "bench/support/BenchMain.h"
#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/TileEncoder.h"
#include "shared/link/CableListener.h"
#include "shared/link/Peer.h"

namespace {

using olvani::Bytes;
using olvani::Message;
using olvani::Peer;
using olvani::WiredAddress;
using olvani::platform::DispatchQueue;

constexpr int width = 5120;
constexpr int height = 2880;
constexpr std::uint64_t inFlight = 2;
constexpr std::uint64_t warmFrames = 6;

// The Host's full update of the desktop picture, as its exact-tile encoder writes it.
const Bytes& fullUpdate() {
  static const Bytes packet = [] {
    const auto& picture = olvani::bench::fiveKPicture();
    olvani::TileEncoder encoder;
    return encoder
        .encode(reinterpret_cast<const std::uint8_t*>(picture.pixels.data()), width * 4, width, height, 1, false, 0,
                false)
        ->packet;
  }();
  return packet;
}

std::optional<double> allocationsPerFrame;

void BM_FramePath5K(benchmark::State& state) {
  const WiredAddress link("lo", "127.0.0.1");
  Bytes packet = fullUpdate();
  auto viewerQueue = DispatchQueue::create("bench.framepath.viewer");
  auto hostQueue = DispatchQueue::create("bench.framepath.host");
  std::shared_ptr<olvani::CableListener> listener;
  std::shared_ptr<Peer> viewer, host;
  olvani::DesktopDecoder decoder;
  olvani::bench::Deliveries decoded;
  olvani::bench::Deliveries ready;
  viewerQueue->sync([&] {
    listener = olvani::CableListener::create(link, 0);
    listener->setNewConnectionHandler([&](std::shared_ptr<olvani::CableConnection> c) {
      viewer = Peer::create(c, std::nullopt, false, link, viewerQueue);
      viewer->onMessage = [&](Message kind, const auto& payload) {
        if (kind != Message::frame) return;
        try {
          benchmark::DoNotOptimize(decoder.decode(payload));
          decoded.add();
        } catch (const std::exception& error) {
          decoded.fail(error.what());
        }
      };
      viewer->onClose = [&](const std::string& reason) { decoded.fail(reason); };
      viewer->start();
    });
    listener->start(viewerQueue);
  });
  const std::uint16_t port = listener->localPort();
  hostQueue->sync([&] {
    host = Peer::create(olvani::CableConnection::create("127.0.0.1", port, link), std::nullopt, true, link, hostQueue);
    host->onReady = [&] { ready.add(); };
    host->start();
  });
  ready.waitFor(1);

  std::uint64_t sent = 0;
  auto send = [&] {
    if (sent >= inFlight && !decoded.waitFor(sent - inFlight + 1)) return false;
    ++sent;
    hostQueue->async([&, id = sent] {
      olvani::storeBE64(packet.data() + 16, id);  // the frame id of an exact-tile packet
      host->send(Message::frame, packet);
    });
    return true;
  };
  // The session's buffers and the decoder's two slots are made by the first frames.
  for (std::uint64_t i = 0; i < warmFrames; ++i) send();
  decoded.waitFor(sent);
  const std::uint64_t before = olvani::bench::largeAllocationCount();
  const std::uint64_t first = sent;
  for (auto _ : state) {
    if (!send()) {
      state.SkipWithError(decoded.failure().c_str());
      break;
    }
  }
  if (decoded.waitFor(sent) && sent > first) {
    allocationsPerFrame =
        static_cast<double>(olvani::bench::largeAllocationCount() - before) / static_cast<double>(sent - first);
    state.counters["allocs_over_64k/frame"] = *allocationsPerFrame;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["packet_MB"] = static_cast<double>(packet.size()) / 1e6;

  hostQueue->sync([&] { host->close("done"); });
  viewerQueue->sync([&] {
    if (viewer) viewer->close("done");
    listener->cancel();
  });
}

BENCHMARK(BM_FramePath5K)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

const bool registered = [] {
  olvani::bench::addFigure(
      "frame-allocs-per-frame", [] { return allocationsPerFrame; }, "<=", 2);
  return true;
}();

}  // namespace

OLVANI_BENCHMARK_MAIN()
