// Frames through the Viewer's engine over loopback against the bare desktop decoder on the same
// packets: full 5120 x 2880 exact-tile updates (LZ4) and updates of 10 % of the tiles. A Host
// Peer keeps at most two frames unacknowledged, as the engine allows; the renderer only
// completes. Reports frames per second, the acknowledgement latency and the engine's own decode
// time (from the acknowledgements), and the ratio of the engine's frame rate to the decoder's.
// One more run sends each full frame only once the one before is acknowledged, so that its
// latency is the frame's own way (seal, transfer, open, decode, acknowledgement) and not its
// wait behind the frame before. Beside them, full frames through a bare session (no decoding)
// show what the session's transport costs on its own.
//
// The engine takes only link-local Hosts, so the program runs in a network namespace of its own
// whose loopback carries two link-local addresses (this needs root; otherwise the engine
// benchmarks are skipped with the reason).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/engine/HostFrames.h"
#include "bench/support/BenchMain.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Uptime.h"
#include "shared/codec/DesktopDecoder.h"
#include "shared/link/CableConnection.h"
#include "shared/link/CableListener.h"
#include "shared/link/Peer.h"
#include "viewer/engine/ViewerEngine.h"

namespace {

using namespace std::chrono_literals;
using olvani::Bytes;
using olvani::FrameAcknowledgement;
using olvani::Message;
using olvani::Peer;
using olvani::WiredAddress;
using olvani::platform::DispatchQueue;
using olvani::platform::uptimeNanoseconds;

const char* const viewerAddress = "169.254.77.1";
const char* const hostAddress = "169.254.77.2";

std::string loopbackProblem;  // why the engine cannot be measured here; empty when it can

// The last runs' bare decode time of a full update and the engine's median time from a full
// update's send to its acknowledgement, one frame in flight and two, in milliseconds.
std::optional<double> fullDecodeMs;
std::optional<double> fullAckAloneMs;
std::optional<double> fullAckBusyMs;
// The engine's own median decode time of a full update, two in flight.
std::optional<double> fullEngineDecodeMs;

// A network namespace of this process's own, whose loopback holds the two link-local addresses.
// Called first in main, while the process has one thread, so every later thread is inside.
void enterPrivateLoopback() {
  if (::unshare(CLONE_NEWNET) != 0) {
    loopbackProblem = "the engine benchmarks need a network namespace of their own (run as root)";
    return;
  }
  const std::string command = std::string("ip link set lo up && ip addr add ") + viewerAddress +
                              "/16 dev lo && ip addr add " + hostAddress + "/16 dev lo";
  if (std::system(command.c_str()) != 0) loopbackProblem = "cannot give the loopback link-local addresses";
}

// Counts what the Host's queue receives, for the benchmark's thread to wait on.
struct Acknowledgements {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::uint64_t> receivedAt;         // by frame id - 1
  std::vector<std::uint64_t> decodeNanoseconds;  // as the acknowledgements carry them, likewise
  bool ready = false;
  std::string closed;
  std::string status;  // the engine's last status line

  void waitFor(const std::function<bool()>& predicate) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, 60s, [&] { return predicate() || !closed.empty(); });
  }
};

// The Viewer's end: the engine with a renderer that completes at once, or, to show what the
// session alone costs, a bare Viewer Peer that acknowledges each frame as it arrives.
class ViewerEnd {
 public:
  ViewerEnd(bool bare, Acknowledgements& acks) {
    if (!bare) {
      olvani::ViewerEngine::Callbacks callbacks;
      callbacks.render = [](const olvani::SessionID&, olvani::TileUpdate, olvani::RenderCompletion done) {
        done(std::nullopt);
      };
      callbacks.status = [&acks](const std::string& text) {
        std::lock_guard guard(acks.lock);
        acks.status = text;
      };
      engine_ = olvani::ViewerEngine::create(std::move(callbacks));
      engine_->configure({WiredAddress("lo", viewerAddress)}, true);
      engine_->queue()->sync([] {});  // the listener exists once the configuration has run
      return;
    }
    queue_ = DispatchQueue::create("bench.engine.viewer");
    queue_->sync([&] {
      const WiredAddress link("lo", viewerAddress);
      try {
        listener_ = olvani::CableListener::create(link, Peer::port);
      } catch (const std::exception& error) {
        acks.status = error.what();
        return;
      }
      listener_->setNewConnectionHandler([this, link](std::shared_ptr<olvani::CableConnection> connection) {
        peer_ = Peer::create(std::move(connection), std::nullopt, false, link, queue_);
        peer_->onMessage = [this, frames = std::uint64_t{0}](Message kind, const olvani::FrameBuffer&) mutable {
          if (kind == Message::frame)
            peer_->send(Message::acknowledgement, FrameAcknowledgement(++frames, 0, 0).data());
        };
        peer_->start();
      });
      listener_->start(queue_);
    });
  }
  ~ViewerEnd() {
    if (engine_) {
      engine_->stop();
      // The stop closes the listener from a job of its own, queued behind it: the port is free
      // once both have run.
      engine_->queue()->sync([] {});
      engine_->queue()->sync([] {});
      return;
    }
    queue_->sync([&] {
      if (listener_) listener_->cancel();
      if (peer_) peer_->close("Benchmark done.");
    });
    queue_->sync([] {});
  }

 private:
  std::shared_ptr<olvani::ViewerEngine> engine_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<olvani::CableListener> listener_;
  std::shared_ptr<Peer> peer_;
};

// The bare decoder on the benchmark's thread while the session beside it carries a full frame
// per decode to a bare Viewer, at most two unacknowledged: each frame's seal, socket copies and
// open run during a decode, as the next frame's do during each of the engine's decodes.
bool decodeBesideFrames(benchmark::State& state, DispatchQueue& queue, Peer& host, Acknowledgements& acks) {
  Bytes sending = olvani::bench::exactTilePackets().full;
  Bytes decoding = sending;
  olvani::DesktopDecoder decoder;
  decoder.decode(decoding);  // the baseline, and the decoder's buffers
  std::uint64_t decoded = 1;
  std::size_t sent = 0;
  const auto acknowledged = [&] {
    std::lock_guard guard(acks.lock);
    return acks.receivedAt.size();
  };
  for (auto _ : state) {
    if (sent < acknowledged() + 2) {
      queue.async([&sending, &host, id = ++sent] {
        olvani::bench::setFrameID(sending, id);
        host.send(Message::frame, sending);
      });
    }
    olvani::bench::setFrameID(decoding, ++decoded);
    benchmark::DoNotOptimize(decoder.decode(decoding));
  }
  acks.waitFor([&] { return acks.receivedAt.size() >= sent; });
  queue.sync([] {});  // no send waits any more on what this function holds
  std::lock_guard guard(acks.lock);
  if (!acks.closed.empty()) state.SkipWithError(("session ended: " + acks.closed).c_str());
  state.SetItemsProcessed(state.iterations());
  return acks.closed.empty();
}

// How the Host sends: frames kept `inFlight` unacknowledged, or one per bare decode beside it.
struct Sending {
  std::size_t inFlight = 2;
  bool besideDecoder = false;
};

// Frames from a Host session to the Viewer's end on the loopback.
void viewerFrames(benchmark::State& state, bool partialUpdates, bool bare, Sending sending = {}) {
  const std::size_t inFlight = sending.inFlight;
  if (!loopbackProblem.empty()) {
    state.SkipWithError(loopbackProblem.c_str());
    return;
  }
  Acknowledgements acks;
  ViewerEnd viewer(bare, acks);

  auto queue = DispatchQueue::create("bench.engine.host");
  const WiredAddress link("lo", hostAddress);
  std::shared_ptr<Peer> host;
  // A session that does not come about is tried again a few times.
  for (int attempt = 0; attempt < 5 && !acks.ready; ++attempt) {
    {
      std::lock_guard guard(acks.lock);
      acks.closed.clear();
    }
    queue->sync([&] {
      host = Peer::create(olvani::CableConnection::create(viewerAddress, Peer::port, link), std::nullopt, true, link,
                          queue);
      host->onReady = [&] {
        std::lock_guard guard(acks.lock);
        acks.ready = true;
        acks.changed.notify_all();
      };
      host->onMessage = [&](Message kind, const olvani::FrameBuffer& payload) {
        if (kind != Message::acknowledgement) return;
        const auto ack = FrameAcknowledgement::fromData(payload);
        std::lock_guard guard(acks.lock);
        if (ack) {
          acks.receivedAt.push_back(uptimeNanoseconds());
          acks.decodeNanoseconds.push_back(ack->decodeNanoseconds);
        }
        acks.changed.notify_all();
      };
      host->onClose = [&](const std::string& reason) {
        std::lock_guard guard(acks.lock);
        acks.closed = reason.empty() ? "closed" : reason;
        acks.changed.notify_all();
      };
      host->start();
    });
    acks.waitFor([&] { return acks.ready; });
  }
  if (!acks.ready) {
    state.SkipWithError(("no session: " + acks.closed + " (the engine said: " + acks.status + ")").c_str());
    return;
  }

  const olvani::bench::Acknowledging acknowledging{[&](std::size_t count) {
                                                     acks.waitFor([&] { return acks.receivedAt.size() >= count; });
                                                     std::lock_guard guard(acks.lock);
                                                     return acks.receivedAt.size() >= count;
                                                   },
                                                   [&] {
                                                     std::lock_guard guard(acks.lock);
                                                     return acks.closed;
                                                   }};
  if (sending.besideDecoder) {
    decodeBesideFrames(state, *queue, *host, acks);
    queue->sync([&] { host->close("Benchmark done."); });
    return;
  }
  const auto sent = olvani::bench::sendFrames(state, *queue, *host, partialUpdates, acknowledging,
                                              olvani::PanelSize::fiveK, inFlight);
  if (sent) {
    std::lock_guard guard(acks.lock);
    olvani::bench::latencyCounters(state, *sent, acks.receivedAt, partialUpdates);
    if (!bare) {
      // Each frame's decode and the rest of its way (seal, transfer, open, the hops between the
      // queues and the acknowledgement's way back, and with two in flight its wait behind the
      // frame before).
      std::vector<double> decode, rest;
      for (std::size_t i = sent->first; i < acks.decodeNanoseconds.size() && i < sent->sentAt.size(); ++i) {
        const auto took = static_cast<double>(acks.decodeNanoseconds[i]) / 1e6;
        decode.push_back(took);
        rest.push_back(static_cast<double>(acks.receivedAt[i] - sent->sentAt[i]) / 1e6 - took);
      }
      state.counters["decode_ms_median"] = olvani::bench::percentile(decode, 0.5);
      state.counters["rest_ms_median"] = olvani::bench::percentile(rest, 0.5);
    }
    if (!partialUpdates && !bare) (inFlight < 2 ? fullAckAloneMs : fullAckBusyMs) = state.counters["ack_ms_median"];
    if (!partialUpdates && !bare && inFlight >= 2) fullEngineDecodeMs = state.counters["decode_ms_median"];
  }
  queue->sync([&] { host->close("Benchmark done."); });
}

void BM_DecodeFull5K(benchmark::State& state) {
  const std::uint64_t start = uptimeNanoseconds();
  olvani::bench::decodeFrames(state, false);
  if (state.iterations() > 0) {
    fullDecodeMs = static_cast<double>(uptimeNanoseconds() - start) / 1e6 / static_cast<double>(state.iterations());
  }
}
void BM_EngineFull5K(benchmark::State& state) {
  viewerFrames(state, false, false);
}
void BM_EngineFull5KAlone(benchmark::State& state) {
  viewerFrames(state, false, false, {.inFlight = 1});
}
void BM_DecodeFull5KBesideSession(benchmark::State& state) {
  viewerFrames(state, false, true, {.besideDecoder = true});
}
void BM_SessionFull5K(benchmark::State& state) {
  viewerFrames(state, false, true);
}
void BM_DecodePartial5K(benchmark::State& state) {
  olvani::bench::decodeFrames(state, true);
}
void BM_EnginePartial5K(benchmark::State& state) {
  viewerFrames(state, true, false);
}

BENCHMARK(BM_DecodeFull5K)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineFull5K)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineFull5KAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeFull5KBesideSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionFull5K)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodePartial5K)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EnginePartial5K)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  enterPrivateLoopback();
  olvani::bench::addRatio("engine-vs-decode-5k", "BM_EngineFull5K/min_time:2.000/real_time",
                          "BM_DecodeFull5K/min_time:2.000/real_time", ">=", 0.9);
  // How much of a full update's way from the Host's send to its acknowledgement is its decode,
  // with the frame alone on its way.
  const auto decodeShare = [](const std::optional<double>& ackMs) -> std::optional<double> {
    if (!fullDecodeMs || !ackMs || *ackMs <= 0) return std::nullopt;
    return *fullDecodeMs / *ackMs;
  };
  olvani::bench::addFigure(
      "engine-ack-vs-decode-5k", [decodeShare] { return decodeShare(fullAckAloneMs); }, ">=", 0.5);
  // The same with two frames unacknowledged all the time: each frame also waits behind the one
  // before it, so the median is about two frame periods and this share at most half the
  // engine's frame rate against the decoder's. It shows the queueing, not the frame's own way.
  olvani::bench::addFigure("engine-ack-vs-decode-5k-two-in-flight",
                           [decodeShare] { return decodeShare(fullAckBusyMs); });
  // The engine's decoder shares the machine with the next frame's seal, socket copies and open;
  // the bare decoder with the same beside it shows what that costs a decode, and the engine
  // against it what the engine loses on top (near 1: nothing).
  olvani::bench::addRatio("decode-beside-session-vs-decode-5k", "BM_DecodeFull5KBesideSession/min_time:2.000/real_time",
                          "BM_DecodeFull5K/min_time:2.000/real_time");
  // The bare decode against the engine's own decodes of the same updates: how much of the engine's
  // distance to the decoder lies inside its decodes rather than between them.
  olvani::bench::addFigure("engine-decode-vs-decode-5k", []() -> std::optional<double> {
    if (!fullDecodeMs || !fullEngineDecodeMs || *fullEngineDecodeMs <= 0) return std::nullopt;
    return *fullDecodeMs / *fullEngineDecodeMs;
  });
  olvani::bench::addRatio("engine-vs-decode-beside-session-5k", "BM_EngineFull5K/min_time:2.000/real_time",
                          "BM_DecodeFull5KBesideSession/min_time:2.000/real_time");
  olvani::bench::addRatio("engine-vs-decode-5k-10pct", "BM_EnginePartial5K/min_time:1.000/real_time",
                          "BM_DecodePartial5K/min_time:1.000/real_time");
  return olvani::bench::runBenchmarks(argc, argv);
}
