// The whole Viewer behind its model meeting faults, on a private X server with the software GPU
// driver and a Host across the namespaces' cable: a GPU device the driver loses mid-session, and
// a Host that floods the Viewer with brightness levels.
#include <gtest/gtest.h>

#include "viewer/model/LivePorts.h"
// clang-format off
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>
#include <QWindow>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/gpu/Device.h"
#include "shared/channels/CursorShape.h"
#include "shared/link/Message.h"
#include "tests/engine/EngineNetnsSupport.h"
#include "tests/model/CableHost.h"
#include "tests/model/ScreenReadBack.h"
#include "tests/support/GuiTest.h"
#include "tests/support/NetnsFixture.h"
#include "viewer/model/ViewerModel.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::announcedFor;
using testing::CableHost;
using testing::CableViewer;
using testing::contains;
using testing::difference;
using testing::visibleWindow;
using testing::waitFor;
using testing::XScreen;

constexpr const char* pictureWindow = "Olvani Display";
constexpr const char* waitingScreen = "Olvani \u2014 No signal";

// Every time a window of the application is shown or hidden, by title.
class WindowFlips : public QObject {
 public:
  WindowFlips() { qApp->installEventFilter(this); }
  ~WindowFlips() override { qApp->removeEventFilter(this); }
  int shown(const QString& title) const { return count(shown_, title); }
  int hidden(const QString& title) const { return count(hidden_, title); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
      if (auto* window = qobject_cast<QWindow*>(watched)) {
        ++(event->type() == QEvent::Show ? shown_ : hidden_)[window->title()];
      }
    }
    return false;
  }

 private:
  static int count(const std::map<QString, int>& counts, const QString& title) {
    auto found = counts.find(title);
    return found == counts.end() ? 0 : found->second;
  }
  std::map<QString, int> shown_, hidden_;
};

TEST(ViewerModelOnTheCableFaults, ALostGpuDeviceEndsTheSessionAndTheNextSessionDrawsOnANewDevice) {
  if (auto device = platform::gpu::Device::systemDefault(); !device || !device->presents()) {
    GTEST_SKIP() << "No Vulkan device that presents to X11 windows";
  }
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  XScreen x;
  ASSERT_TRUE(x.ok());
  const PanelSize panel = announcedFor(x.width(), x.height());
  const bool scaled = panel != PanelSize{x.width(), x.height()};
  CableViewer viewer(*net, "olvani-model-device-loss");
  auto& published = viewer.published();
  ASSERT_EQ(viewer.waitUntilWaiting(), std::nullopt);
  std::vector<std::string> statuses;
  auto watching = published.status.subscribe([&](const std::string& status) { statuses.push_back(status); });

  CableHost host(net->host, panel.width, panel.height, nullptr, scaled);
  std::optional<std::string> differs;
  const auto showsThePicture = [&] {
    return waitFor(
        [&] {
          differs = difference(x.capture(), x.width(), x.height(), panel);
          return !differs;
        },
        60s);
  };
  ASSERT_TRUE(host.connect(net->viewer.ipv4)) << host.reasons() << viewer.model().supportDetails();
  ASSERT_TRUE(waitFor([&] { return published.hasPicture.get() && host.acknowledged() > 0; })) << published.status.get();
  ASSERT_TRUE(showsThePicture()) << *differs;

  // The driver loses the device (a GPU reset) while the session streams: the next frame the Host
  // sends cannot be drawn, and the session ends saying why.
  std::weak_ptr<platform::gpu::Device> lost = platform::gpu::Device::systemDefault();
  WindowFlips flips;
  lost.lock()->loseForTesting();
  host.mark(true);
  const std::string reason = "The GPU was reset and lost the frame's work.";
  ASSERT_TRUE(waitFor([&] { return contains(statuses, reason + " Waiting for a laptop to reconnect."); }, 60s))
      << published.status.get() << "\n"
      << viewer.model().supportDetails();
  const std::string trail = viewer.model().supportDetails();
  const std::size_t drawing = trail.find("could not draw frame ");
  EXPECT_NE(drawing, std::string::npos) << trail;
  EXPECT_NE(trail.find(": " + reason, drawing), std::string::npos) << "the trail names the frame and why";
  ASSERT_TRUE(waitFor([] { return visibleWindow(waitingScreen) != nullptr; }));
  EXPECT_FALSE(published.hasPicture.get());

  // The Host reconnects: the next session's picture window draws on a new device, through new
  // pipelines and a new swapchain, and the lost device is let go.
  host.mark(false);
  const std::uint64_t acknowledged = host.acknowledged();
  ASSERT_TRUE(host.connect(net->viewer.ipv4)) << host.reasons() << viewer.model().supportDetails();
  ASSERT_TRUE(waitFor([&] { return published.hasPicture.get() && host.acknowledged() > acknowledged; }, 60s))
      << published.status.get() << "\n"
      << viewer.model().supportDetails();
  EXPECT_TRUE(showsThePicture()) << *differs;
  auto device = platform::gpu::Device::systemDefault();
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->isLost());
  EXPECT_TRUE(waitFor([&] { return lost.expired(); }, 30s)) << "something still holds the lost device";
  EXPECT_NE(visibleWindow(pictureWindow), nullptr);
  EXPECT_EQ(visibleWindow(waitingScreen), nullptr);

  // The full-screen windows changed places once each way: the picture went when its session
  // ended and came back with the next session's first picture, without flickering in between.
  EXPECT_EQ(flips.hidden(pictureWindow), 1);
  EXPECT_EQ(flips.shown(pictureWindow), 1);
  EXPECT_EQ(flips.shown(waitingScreen), 1);
  EXPECT_EQ(flips.hidden(waitingScreen), 1);

  host.stop();
  ASSERT_TRUE(waitFor([] { return visibleWindow(waitingScreen) != nullptr; }, 60s));
}

// The brightness flood: levels the Host sends, a thousand at a time.
constexpr int levels = 100'000;
constexpr int batch = 1000;
// The main thread is held from the first of these levels until the Host has sent the second.
constexpr int holdFrom = 30'000;
constexpr int holdUntil = 60'000;

// The resident memory of this process, in kibibytes.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The worst lateness seen, in milliseconds; updated from any thread.
class Worst {
 public:
  void note(Clock::duration late) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
    long long seen = worst_.load();
    while (ms > seen && !worst_.compare_exchange_weak(seen, ms)) {
    }
  }
  long long milliseconds() const { return worst_.load(); }

 private:
  std::atomic<long long> worst_{0};
};

TEST(ViewerModelOnTheCableFaults, AFloodOfBrightnessLevelsLeavesTheMainQueueShortAndTheInterfaceTurning) {
  if (auto device = platform::gpu::Device::systemDefault(); !device || !device->presents()) {
    GTEST_SKIP() << "No Vulkan device that presents to X11 windows";
  }
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  CableViewer viewer(*net, "olvani-model-brightness-flood");
  auto& published = viewer.published();
  ASSERT_EQ(viewer.waitUntilWaiting(), std::nullopt);
  testing::TestHost host(net->host, false);
  ASSERT_TRUE(host.connectUntilReady(net->viewer.ipv4, 60s));
  ASSERT_TRUE(waitFor([&] { return published.connecting.get(); })) << published.status.get();

  // While the flood lasts: a 20 ms timer of the main queue and one of Qt's event loop note how
  // late they fire, and a sampler notes how many jobs wait on the main queue, and the memory.
  // Partway through, the main thread is held busy (as a slow call on it would) while another
  // 30,000 levels are sent: they must not each leave a job waiting for it. A tick is timed only
  // when no hold came between its arming and its firing.
  auto main = platform::DispatchQueue::main();
  std::atomic<bool> measuring{true};
  std::atomic<int> holds{0};  // odd while the main thread is held
  Worst timerLate, qtTimerLate;
  std::atomic<std::size_t> mostWaiting{0};
  std::atomic<long> peakKiB{residentKiB()};
  const long startKiB = peakKiB.load();
  std::atomic<bool> timerDone{false};
  auto ticks = std::make_shared<std::function<void(Clock::time_point, int)>>();
  *ticks = [&, weakTicks = std::weak_ptr(ticks)](Clock::time_point due, int holdsThen) {
    if (holds == holdsThen) timerLate.note(Clock::now() - due);
    if (!measuring) {
      timerDone = true;
      return;
    }
    main->asyncAfter(20ms, [next = weakTicks.lock(), at = Clock::now() + 20ms, holdsNow = holds.load()] {
      if (next) (*next)(at, holdsNow);
    });
  };
  main->asyncAfter(20ms, [next = ticks, at = Clock::now() + 20ms] { (*next)(at, 0); });
  QTimer qtTimer;
  qtTimer.setTimerType(Qt::PreciseTimer);
  Clock::time_point lastQtTick = Clock::now();
  int lastQtHolds = 0;
  QObject::connect(&qtTimer, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (holds == lastQtHolds) qtTimerLate.note(now - lastQtTick - 20ms);
    lastQtTick = now;
    lastQtHolds = holds;
  });
  qtTimer.start(20);
  std::thread sampler([&] {
    while (measuring) {
      const std::size_t waiting = platform::MainQueue::waiting();
      std::size_t most = mostWaiting.load();
      while (waiting > most && !mostWaiting.compare_exchange_weak(most, waiting)) {
      }
      long kib = residentKiB(), peak = peakKiB.load();
      while (kib > peak && !peakKiB.compare_exchange_weak(peak, kib)) {
      }
      std::this_thread::sleep_for(2ms);  // the sampler's pace, not a wait for an event
    }
  });

  // 100,000 levels as fast as the cable takes them, a thousand at a time (the Host's own send
  // queue stays small), then a pointer image: once the Viewer wears it, every level before it
  // has passed through the engine and the main queue.
  std::atomic<bool> written{true};
  std::atomic<int> sentSoFar{0};
  auto release = std::make_shared<std::promise<void>>();
  bool released = false;
  const auto floodStart = Clock::now();
  Clock::time_point floodSent;
  std::thread flood([&] {
    for (int sent = 0; sent < levels && written; sent += batch) {
      if (sent == holdFrom) {
        main->async([&holds, until = release->get_future().share()] {
          ++holds;
          until.wait_for(30s);
          ++holds;
        });
      }
      if (sent == holdUntil) {
        release->set_value();
        released = true;
      }
      auto done = std::make_shared<std::promise<void>>();
      auto doneFuture = done->get_future();
      host.queue->async([&host, sent, done] {
        for (int i = 0; i < batch; ++i) {
          std::function<void(CableSendTiming)> onWrite;
          if (i == batch - 1) onWrite = [done](CableSendTiming) { done->set_value(); };
          host.peer->send(Message::brightness, BrightnessMessage::data(((sent + i) % 1000) / 1000.0),
                          std::move(onWrite));
        }
      });
      written = doneFuture.wait_for(30s) == std::future_status::ready;
      if (written) sentSoFar = sent + batch;
    }
    if (!released) release->set_value();
    floodSent = Clock::now();
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    auto shape = CursorShape::fromImage(image, QSizeF(16, 16), QPointF(1, 1));
    host.queue->sync([&] { host.peer->send(Message::cursorShape, shape->data()); });
  });
  const bool through =
      waitFor([&] { return viewer.model().supportDetails().find("shape changes: 1.") != std::string::npos; }, 120s);
  const auto floodEnd = Clock::now();
  flood.join();
  measuring = false;
  sampler.join();
  qtTimer.stop();
  EXPECT_TRUE(waitFor([&] { return timerDone.load(); })) << "the timer's last tick runs before its figures go";

  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf(
      "brightness flood of %d levels (the main thread held while %d of them were sent): sent in %lld ms, through "
      "the main queue after %lld ms; most jobs waiting on the main queue %zu; main-queue timer %lld ms late, Qt "
      "timer %lld ms late; memory %ld KiB at the start, peak %+ld KiB\n",
      levels, holdUntil - holdFrom, static_cast<long long>(ms(floodSent - floodStart)),
      static_cast<long long>(ms(floodEnd - floodStart)), mostWaiting.load(), timerLate.milliseconds(),
      qtTimerLate.milliseconds(), startKiB, peakKiB.load() - startKiB);
  std::string closes;
  for (const auto& reason : host.closes.values()) closes += reason + "\n";
  ASSERT_TRUE(written) << "the Host wrote " << sentSoFar << " levels, then no more; its session ended: " << closes;
  ASSERT_TRUE(through) << closes << viewer.model().supportDetails();
  EXPECT_EQ(closes, "") << "valid levels end no session";
  EXPECT_TRUE(published.connecting.get());
  // A level that finds a hop pending waits in the mailbox: the main queue holds a few jobs
  // however many levels came while it was held (a job per level left tens of thousands).
  EXPECT_LT(mostWaiting.load(), 100u);
  // A turning main queue keeps the timers close to time. The bound leaves room for a busy machine
  // under the sanitizers (at a load of 17 the worst was 0.2 s, once AddressSanitizer no longer
  // handed memory back to the system under its allocator's lock), and still tells a turning loop
  // from one held for the whole flood (15-30 s).
  EXPECT_LT(timerLate.milliseconds(), 2000);
  EXPECT_LT(qtTimerLate.milliseconds(), 2000);
}

}  // namespace
}  // namespace olvani
