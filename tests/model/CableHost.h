// What the view-model tests on the namespaces' cable share: the live model with its network on
// the Viewer's side, a Host streaming a still picture from the other namespace, and waits on
// Qt's event loop.
#pragma once

// clang-format off
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
// clang-format on

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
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

// One picture, always the same: a desktop-like pattern with detail in every tile.
class StillPicture : public host::PictureSource {
 public:
  StillPicture(int width, int height) : width_(width), height_(height) {}
  int width() const override { return width_; }
  int height() const override { return height_; }
  void render(std::uint64_t, std::uint32_t* pixels) override {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) pixels[std::size_t(y) * width_ + x] = pixel(x, y);
    }
  }
  static std::uint32_t pixel(int x, int y) {
    const std::uint32_t blue = x & 0xFF, green = y & 0xFF, red = ((x / 16 + y / 16) % 2) * 200;
    return 0xFF000000u | (red << 16) | (green << 8) | blue;
  }

 private:
  int width_, height_;
};

// A Host on the other end of the cable, on a queue whose thread lives in the Host's namespace.
class CableHost {
 public:
  explicit CableHost(const testing::NetnsSide& side, int width, int height,
                     std::function<CursorPosition(std::uint64_t)> pointer = {})
      : source_(std::make_shared<StillPicture>(width, height)), pointer_(std::move(pointer)) {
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
  std::uint64_t acknowledged() const { return acknowledged_; }
  std::string reasons() const {
    std::lock_guard guard(lock_);
    return reasons_;
  }

 private:
  void attempt(const std::string& viewer) {
    ++attempts_;
    queue_->sync([&] {
      host::StreamEvents events;
      events.ready = [this](const Peer&) { ready_ = true; };
      events.acknowledged = [this](const FrameAcknowledgement&, std::uint64_t, std::uint64_t) { ++acknowledged_; };
      events.closed = [this](const std::string& reason, bool) {
        std::lock_guard guard(lock_);
        reasons_ += reason + "\n";
        ++closed_;
      };
      host::StreamOptions options;
      options.rate = 30;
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
};

inline QWindow* visibleWindow(const QString& title) {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->title() == title && window->isVisible()) return window;
  }
  return nullptr;
}

}  // namespace olvani::testing
