// The Viewer end to end: the view model on the real engine, renderer and monitor, on a private
// X server of 5120 x 2880 with the software GPU driver, and a Host in the other network
// namespace sending full exact-tile frames and frames of 10 % of the tiles across the cable, at
// most two unacknowledged, as the engine allows. Reports frames per second, the
// acknowledgement latency and the decode and render times the acknowledgements carry; beside
// them the bare decoder on the same packets, and the ratio of the two frame rates.
//
// Built a second time (OLV_BENCH_SCALED) for a screen of 2560 x 1440: the Viewer announces the
// 4096 x 2304 panel there, and full frames of that panel are drawn scaled onto the screen, which
// shows what the scaling costs.
//
// The cable is a veth pair between two network namespaces (this needs root; otherwise the
// end-to-end benchmarks are skipped with the reason).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>

#include "viewer/model/LivePorts.h"
// clang-format off
#include <QGuiApplication>
#include <QTimer>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/HostFrames.h"
#include "bench/support/BenchMain.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Uptime.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/settings/Defaults.h"
#include "shared/link/CableConnection.h"
#include "shared/link/Peer.h"
#include "tests/support/NetnsFixture.h"
#include "tests/support/Xvfb.h"
#include "viewer/model/ViewerModel.h"

namespace olvani::bench {
namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::uptimeNanoseconds;

#ifdef OLV_BENCH_SCALED
constexpr int screenWidth = 2560;
constexpr int screenHeight = 1440;
constexpr PanelSize frames = PanelSize::retina4K;
#else
constexpr int screenWidth = 5120;
constexpr int screenHeight = 2880;
constexpr PanelSize frames = PanelSize::fiveK;
#endif

std::string problem;  // why the Viewer cannot be measured end to end here; empty when it can
std::unique_ptr<testing::CableNetns> cable;
std::shared_ptr<ViewerModel> model;

// Runs job on a thread of its own inside the named network namespace and waits for it.
bool runIn(const std::string& ns, const std::function<void()>& job) {
  bool entered = false;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) job();
  }).join();
  return entered;
}

// Runs the event loop, and with it the model's main queue, until done holds or the time is up.
// The Host's queue wakes the loop on every acknowledgement, so it sleeps in between (at most
// until the next tick of main's timer).
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void wakeMainLoop() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

// What the Host's queue hears from the Viewer.
struct HostSide {
  std::mutex lock;
  bool ready = false;
  std::string closed;
  std::vector<std::uint64_t> receivedAt;  // by frame id - 1
  std::vector<FrameAcknowledgement> acknowledgements;

  template <typename T>
  T read(const std::function<T()>& reading) {
    std::lock_guard guard(lock);
    return reading();
  }
};

// One Host session into the model, frames sent with at most two unacknowledged.
void BM_EndToEnd(benchmark::State& state, bool partialUpdates) {
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  HostSide side;
  std::shared_ptr<DispatchQueue> queue;
  runIn(cable->host.ns, [&] {
    queue = DispatchQueue::create("bench.model.host");
    queue->sync([] {});
  });
  const WiredAddress link(cable->host.interface, cable->host.ipv4);
  std::shared_ptr<Peer> host;
  // The Viewer renews its endpoints every two seconds and refuses connections in the gap.
  for (int attempt = 0; attempt < 10 && !side.read<bool>([&] { return side.ready; }); ++attempt) {
    {
      std::lock_guard guard(side.lock);
      side.closed.clear();
    }
    queue->sync([&] {
      host =
          Peer::create(CableConnection::create(cable->viewer.ipv4, Peer::port, link), std::nullopt, true, link, queue);
      host->onReady = [&] {
        std::lock_guard guard(side.lock);
        side.ready = true;
        wakeMainLoop();
      };
      host->onMessage = [&](Message kind, const olvani::FrameBuffer& payload) {
        if (kind != Message::acknowledgement) return;
        const auto ack = FrameAcknowledgement::fromData(payload);
        std::lock_guard guard(side.lock);
        if (ack) {
          side.receivedAt.push_back(uptimeNanoseconds());
          side.acknowledgements.push_back(*ack);
        }
        wakeMainLoop();
      };
      host->onClose = [&](const std::string& reason) {
        std::lock_guard guard(side.lock);
        side.closed = reason.empty() ? "closed" : reason;
        wakeMainLoop();
      };
      host->start();
    });
    pumpUntil([&] { return side.read<bool>([&] { return side.ready || !side.closed.empty(); }); }, 30s);
  }
  if (!side.read<bool>([&] { return side.ready; })) {
    state.SkipWithError(("no session: " + side.read<std::string>([&] { return side.closed; }) + " (" +
                         model->published().status.get() + ")")
                            .c_str());
    return;
  }

  const Acknowledging acknowledging{
      [&](std::size_t count) {
        return pumpUntil(
                   [&] {
                     return side.read<bool>([&] { return side.receivedAt.size() >= count || !side.closed.empty(); });
                   },
                   60s) &&
               side.read<bool>([&] { return side.receivedAt.size() >= count; });
      },
      [&] { return side.read<std::string>([&] { return side.closed; }); }};
  PanelSize announced;
  queue->sync([&] { announced = host->panel; });
  if (announced != frames) {
    state.SkipWithError(("the Viewer announced " + announced.description()).c_str());
    queue->sync([&] { host->close("Benchmark done."); });
    return;
  }
  if (const auto sent = sendFrames(state, *queue, *host, partialUpdates, acknowledging, frames)) {
    std::lock_guard guard(side.lock);
    latencyCounters(state, *sent, side.receivedAt, partialUpdates, frames);
    // The split the acknowledgements carry: the Viewer's decode, and its render up to the
    // picture's presentation.
    std::vector<double> decode, render;
    for (std::size_t i = sent->first; i < side.acknowledgements.size(); ++i) {
      decode.push_back(static_cast<double>(side.acknowledgements[i].decodeNanoseconds) / 1e6);
      render.push_back(static_cast<double>(side.acknowledgements[i].renderNanoseconds) / 1e6);
    }
    state.counters["decode_ms_median"] = percentile(decode, 0.5);
    state.counters["render_ms_median"] = percentile(render, 0.5);
  }
  queue->sync([&] { host->close("Benchmark done."); });
  // The Viewer hears the close and brings back its waiting screen before the next run.
  pumpUntil([&] { return !model->published().hasPicture.get(); }, 30s);
}

// The Viewer's model, started in the Viewer's namespace; its display check passed and its
// engine listens on the cable, or problem says why not.
void startViewer() {
  std::string why;
  cable = testing::CableNetns::create(false, why);
  if (!cable) {
    problem = why;
    return;
  }
  LiveOptions options;
  options.networkThread = [](const std::function<void()>& job) { runIn(cable->viewer.ns, job); };
  model = ViewerModel::create(livePorts(options));
  model->start();
  auto& published = model->published();
  if (!pumpUntil([&] { return published.gpuReady.get() || published.gpuFailed.get(); }, 300s) ||
      !published.gpuReady.get()) {
    problem = "the display check did not pass: " + published.gpuCheck.get();
  } else if (!pumpUntil([&] { return published.listening.get(); }, 60s)) {
    problem = "the Viewer does not listen on the cable: " + published.status.get();
  }
}

// The bare decode and the end-to-end run of one kind of frame, and the ratio of their rates.
void measure(const std::string& kind, bool partialUpdates, double minTime, const std::string& ratio) {
  benchmark::RegisterBenchmark(("BM_Decode/" + kind).c_str(), decodeFrames, partialUpdates, frames)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("BM_EndToEnd/" + kind).c_str(), BM_EndToEnd, partialUpdates)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(minTime);
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", minTime);
  addRatio(ratio, "BM_EndToEnd/" + kind + "/min_time:" + time + "/real_time", "BM_Decode/" + kind + "/real_time");
}

void stopViewer() {
  if (!model) return;
  bool stopped = false;
  model->stop([&] { stopped = true; });
  pumpUntil([&] { return stopped; }, 60s);
  model.reset();
}

}  // namespace
}  // namespace olvani::bench

int main(int argc, char** argv) {
  using namespace olvani::bench;
  std::string why;
  auto display = olvani::testing::XvfbDisplay::start(screenWidth, screenHeight, why);
  if (!display) {
    std::fprintf(stderr, "No X server for the Viewer: %s\n", why.c_str());
    problem = "no X server: " + why;
  } else {
    setenv("DISPLAY", display->name().c_str(), 1);
  }
  setenv("QT_QPA_PLATFORM", display ? "xcb" : "offscreen", 1);
  const auto settings = std::filesystem::temp_directory_path() / ("olvani-model-bench-" + std::to_string(getpid()));
  olvani::platform::Defaults::useFileForTesting(settings / "Olvani.conf");
  int status = 0;
  {
    QGuiApplication app(argc, argv);
    olvani::platform::installQtMainQueue();
    // Keeps every wait of the event loop short, so a deadline is seen while nothing happens.
    QTimer tick;
    tick.start(100);
    if (problem.empty()) startViewer();
    if (!problem.empty()) std::fprintf(stderr, "End to end not measured: %s\n", problem.c_str());
      // Frames per second end to end over frames per second of the decode alone.
#ifdef OLV_BENCH_SCALED
    measure("full4k", false, 3.0, "e2e-vs-decode-4k-on-1440p");
#else
    measure("full", false, 3.0, "e2e-vs-decode-5k");
    measure("tenth", true, 2.0, "e2e-vs-decode-5k-10pct");
#endif
    status = runBenchmarks(argc, argv);
    stopViewer();
    cable.reset();
  }
  std::filesystem::remove_all(settings);
  return status;
}
