// What the view-model tests on the namespaces' cable share: the live model with its network on
// the Viewer's side, a Host streaming a still picture from the other namespace, and waits on
// Qt's event loop.
#pragma once

// clang-format off
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
// clang-format on

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/settings/Defaults.h"
#include "tests/support/NetnsFixture.h"
#include "tools/host/FrameEncoder.h"
#include "tools/host/HostStreamer.h"
#include "tools/host/PictureSource.h"
#include "viewer/model/LivePorts.h"
#include "viewer/model/ViewerModel.h"

namespace olvani::testing {

using namespace std::chrono_literals;

// Runs Qt's event loop (and with it the main queue) until done holds or a generous deadline
// passes: the display check on the software driver under the sanitizers takes a while.
inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
  return QTest::qWaitFor(done, static_cast<int>(std::chrono::milliseconds(timeout).count()));
}

// The Viewer's model on its live ports, its network in the Viewer's namespace, started.
inline std::shared_ptr<ViewerModel> startOnTheCable(const CableNetns& net) {
  LiveOptions options;
  options.networkThread = [&net](const std::function<void()>& job) { runIn(net.viewer.ns, job); };
  auto model = ViewerModel::create(livePorts(options));
  model->start();
  return model;
}

// The shown top-level window of this title, or null.
inline QWindow* visibleWindow(const QString& title) {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->title() == title && window->isVisible()) return window;
  }
  return nullptr;
}

// The live Viewer of one test: its settings in a folder of its own, started on the cable, and
// at the end stopped (waited for) and its folder removed.
class CableViewer {
 public:
  CableViewer(const CableNetns& net, const std::string& name)
      : work_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    platform::Defaults::useFileForTesting(work_ / "Olvani.conf");
    model_ = startOnTheCable(net);
  }
  ~CableViewer() {
    stop();
    std::filesystem::remove_all(work_);
  }
  CableViewer(const CableViewer&) = delete;
  CableViewer& operator=(const CableViewer&) = delete;

  ViewerModel& model() const { return *model_; }
  ViewerModelPublished& published() const { return model_->published(); }
  // A folder for the test's own files, removed with the rest.
  const std::filesystem::path& work() const { return work_; }

  // Waits until the display check passed on the software driver, the engine listens on the
  // cable and the waiting screen shows; what did not come, or nothing.
  std::optional<std::string> waitUntilWaiting() const {
    auto& published = model_->published();
    if (!waitFor([&] { return published.gpuReady.get(); })) return "no display check: " + published.gpuCheck.get();
    if (!waitFor([&] { return published.listening.get(); })) return "not listening: " + published.status.get();
    if (!waitFor([] { return visibleWindow("Olvani \u2014 No signal") != nullptr; })) return "no waiting screen";
    return std::nullopt;
  }
  // Stops the service, waits for it and lets the model go; whether it stopped in time.
  bool stop() {
    if (!model_) return true;
    bool stopped = false;
    model_->stop([&] { stopped = true; });
    const bool inTime = waitFor([&] { return stopped; }, 60s);
    model_.reset();
    return inTime;
  }

 private:
  std::filesystem::path work_;
  std::shared_ptr<ViewerModel> model_;
};

// One picture, always the same. At the screen's own size a desktop-like pattern with detail in
// every tile, which must arrive pixel for pixel; for a scaled picture smooth ramps and waves,
// which any fair filter keeps, so that what is shown can be held against the picture at each
// pixel's centre.
class StillPicture : public host::PictureSource {
 public:
  // Drawn once: the Host asks for it at every pacing tick.
  StillPicture(int width, int height, bool smooth = false)
      : width_(width), height_(height), pixels_(std::size_t(width) * height) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        pixels_[std::size_t(y) * width_ + x] = smooth ? smoothPixel(x, y, width_, height_) : pixel(x, y);
      }
    }
  }
  int width() const override { return width_; }
  int height() const override { return height_; }
  void render(std::uint64_t, std::uint32_t* pixels) override {
    std::copy(pixels_.begin(), pixels_.end(), pixels);
    if (!marked_) return;
    for (int y = 0; y < std::min(height_, 64); ++y) {
      for (int x = 0; x < std::min(width_, 64); ++x) pixels[std::size_t(y) * width_ + x] ^= 0x00FFFFFFu;
    }
  }
  // While marked, the picture's top-left corner is inverted: a change the Host sends as a frame.
  void mark(bool marked) { marked_ = marked; }
  static std::uint32_t pixel(int x, int y) {
    const std::uint32_t blue = x & 0xFF, green = y & 0xFF, red = ((x / 16 + y / 16) % 2) * 200;
    return 0xFF000000u | (red << 16) | (green << 8) | blue;
  }
  // Red, green and blue of the smooth picture at a point in pixels (whole numbers are pixel
  // centres).
  static std::array<double, 3> smooth(double x, double y, int width, int height) {
    return {128 + 100 * std::sin(2 * std::numbers::pi * x / 512) * std::cos(2 * std::numbers::pi * y / 384),
            y * 255.0 / (height - 1), x * 255.0 / (width - 1)};
  }
  static std::uint32_t smoothPixel(int x, int y, int width, int height) {
    const auto [red, green, blue] = smooth(x, y, width, height);
    const auto byte = [](double value) { return static_cast<std::uint32_t>(std::lround(value)); };
    return 0xFF000000u | byte(red) << 16 | byte(green) << 8 | byte(blue);
  }

 private:
  int width_, height_;
  std::vector<std::uint32_t> pixels_;
  std::atomic<bool> marked_{false};
};

// A Host on the other end of the cable, on a queue whose thread lives in the Host's namespace.
class CableHost {
 public:
  // A smooth picture for a Viewer that scales it; the pointer circles unless given.
  explicit CableHost(const testing::NetnsSide& side, int width, int height,
                     std::function<CursorPosition(std::uint64_t)> pointer = {}, bool smooth = false)
      : source_(std::make_shared<StillPicture>(width, height, smooth)), pointer_(std::move(pointer)) {
    runIn(side.ns, [&] {
      queue_ = platform::DispatchQueue::create("test.model.host");
      queue_->sync([&] { link_ = WiredAddress(side.interface, side.ipv4); });
    });
  }
  ~CableHost() {
    queue_->sync([&] {
      if (streamer_) streamer_->stop("Host done.");
      streamer_.reset();
    });
  }

  // Connects until a session is ready: the Viewer renews its endpoints every two seconds and
  // refuses connections in the gap.
  bool connect(const std::string& viewer) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      attempt(viewer);
      if (waitFor([&] { return ready_ || closed_ > attempts_ - 1; }, 30s) && ready_) return true;
    }
    return false;
  }
  void stop() {
    queue_->sync([&] { streamer_->stop("The Host leaves."); });
  }
  // Changes the picture (or changes it back), so that the Host sends a frame.
  void mark(bool marked) { source_->mark(marked); }
  std::uint64_t acknowledged() const { return acknowledged_; }
  // The panel the Viewer announced in its hello.
  PanelSize panel() const {
    std::lock_guard guard(lock_);
    return panel_;
  }
  std::string reasons() const {
    std::lock_guard guard(lock_);
    return reasons_;
  }

 private:
  void attempt(const std::string& viewer) {
    ++attempts_;
    ready_ = false;
    queue_->sync([&] {
      host::StreamEvents events;
      events.ready = [this](const Peer& peer) {
        std::lock_guard guard(lock_);
        panel_ = peer.panel;
        ready_ = true;
      };
      events.acknowledged = [this](const FrameAcknowledgement&, std::uint64_t, std::uint64_t) { ++acknowledged_; };
      events.closed = [this](const std::string& reason, bool) {
        std::lock_guard guard(lock_);
        reasons_ += reason + "\n";
        ++closed_;
      };
      host::StreamOptions options;
      // The picture stands still, so a tick only copies and compares the whole picture to find
      // nothing changed, which under the sanitizers costs about a core at 30 ticks a second; ten
      // still bring a change or a pointer move within a tenth of a second.
      options.rate = 10;
      options.pointer = pointer_;
      streamer_ = host::HostStreamer::create(queue_, source_, host::FrameEncoder::make(host::FrameEncoder::Kind::cpu),
                                             options, std::move(events));
      streamer_->start(viewer, link_);
    });
  }

  // Shared with the streamers: an encoding job may still be drawing after its streamer is dropped.
  std::shared_ptr<StillPicture> source_;
  std::function<CursorPosition(std::uint64_t)> pointer_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  WiredAddress link_;
  std::shared_ptr<host::HostStreamer> streamer_;
  std::atomic<bool> ready_{false};
  std::atomic<int> closed_{0};
  int attempts_ = 0;
  std::atomic<std::uint64_t> acknowledged_{0};
  mutable std::mutex lock_;
  std::string reasons_;
  PanelSize panel_;
};

}  // namespace olvani::testing
