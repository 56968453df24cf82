// The whole Viewer behind its model, as a person meets it: the real engine, renderer, monitor
// and link watcher in the Viewer's network namespace, on a private X server with the software
// GPU driver, and a Host streaming from the other namespace across the cable. What reaches the
// screen is read back from the X server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "viewer/model/LivePorts.h"
// clang-format off
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
// clang-format on

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/gpu/Device.h"
#include "platform/settings/Defaults.h"
#include "tests/engine/EngineNetnsSupport.h"
#include "tests/support/GuiTest.h"
#include "tests/support/NetnsFixture.h"
#include "tools/host/FrameEncoder.h"
#include "tools/host/HostStreamer.h"
#include "tools/host/PictureSource.h"
#include "viewer/model/ViewerModel.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using testing::CableNetns;
using testing::runIn;

// Runs Qt's event loop (and with it the main queue) until done holds or a generous deadline
// passes: the display check on the software driver under the sanitizers takes a while.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
  return QTest::qWaitFor(done, static_cast<int>(std::chrono::milliseconds(timeout).count()));
}

// The X server's own view of its screen: blue, green, red and 255 per pixel.
class XScreen {
 public:
  XScreen() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) == 0) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~XScreen() { xcb_disconnect(connection_); }
  bool ok() const { return root_ != nullptr; }
  int width() const { return root_->width_in_pixels; }
  int height() const { return root_->height_in_pixels; }

  std::vector<std::uint32_t> capture() {
    auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_->root, 0, 0, root_->width_in_pixels,
                                root_->height_in_pixels, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection_, cookie, nullptr);
    std::vector<std::uint32_t> pixels;
    if (!reply) return pixels;
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
    pixels.assign(data, data + xcb_get_image_data_length(reply) / 4);
    for (auto& pixel : pixels) pixel |= 0xFF000000u;
    std::free(reply);
    return pixels;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* root_ = nullptr;
};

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
  explicit CableHost(const testing::NetnsSide& side, int width, int height)
      : source_(std::make_shared<StillPicture>(width, height)) {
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
      streamer_ = host::HostStreamer::create(queue_, source_, host::FrameEncoder::make(host::FrameEncoder::Kind::cpu),
                                             options, std::move(events));
      streamer_->start(viewer, link_);
    });
  }

  // Shared with the streamers: an encoding job may still be drawing after its streamer is dropped.
  std::shared_ptr<StillPicture> source_;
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

QWindow* visibleWindow(const QString& title) {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->title() == title && window->isVisible()) return window;
  }
  return nullptr;
}

TEST(ViewerModelOnTheCable, AHostsPictureReplacesTheWaitingScreenUntilTheHostLeaves) {
  auto device = platform::gpu::Device::systemDefault();
  if (!device || !device->presents()) GTEST_SKIP() << "No Vulkan device that presents to X11 windows";
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  XScreen x;
  ASSERT_TRUE(x.ok());
  const auto settings = std::filesystem::temp_directory_path() / ("olvani-model-cable-" + std::to_string(getpid()));
  platform::Defaults::useFileForTesting(settings / "Olvani.conf");

  const std::size_t threadsBefore = platform::DispatchQueue::liveThreads();
  LiveOptions options;
  options.networkThread = [&](const std::function<void()>& job) { runIn(net->viewer.ns, job); };
  auto model = ViewerModel::create(livePorts(options));
  auto& published = model->published();
  model->start();

  // The display check passes on the software driver, the link watcher finds en5 and the engine
  // listens there; the waiting screen covers the screen.
  ASSERT_TRUE(waitFor([&] { return published.gpuReady.get(); })) << published.gpuCheck.get();
  ASSERT_TRUE(waitFor([&] { return published.listening.get(); })) << published.status.get();
  EXPECT_EQ(published.status.get(), "Cable connected. Open Olvani on your Mac; it connects by itself.");
  ASSERT_TRUE(waitFor([] { return visibleWindow("Olvani \u2014 No signal") != nullptr; }));

  auto hostOnTheCable = std::make_unique<CableHost>(net->host, x.width(), x.height());
  CableHost& host = *hostOnTheCable;
  ASSERT_TRUE(host.connect(net->viewer.ipv4)) << host.reasons() << model->supportDetails();
  ASSERT_TRUE(waitFor([&] { return published.hasPicture.get() && host.acknowledged() > 0; })) << published.status.get();
  EXPECT_EQ(published.status.get(), "Showing your Mac\u2019s screen.");
  EXPECT_FALSE(published.connecting.get());

  // The picture window took the waiting screen's place, and every pixel on the screen is the
  // Host's.
  std::vector<std::uint32_t> expected(std::size_t(x.width()) * x.height());
  for (int y = 0; y < x.height(); ++y) {
    for (int px = 0; px < x.width(); ++px) expected[std::size_t(y) * x.width() + px] = StillPicture::pixel(px, y);
  }
  std::vector<std::uint32_t> shown;
  const bool same = waitFor(
      [&] {
        shown = x.capture();
        return shown == expected;
      },
      60s);
  if (!same && shown.size() == expected.size()) {
    std::size_t first = 0;
    while (first < shown.size() && shown[first] == expected[first]) ++first;
    ADD_FAILURE() << "first difference at " << first % x.width() << "," << first / x.width();
  }
  EXPECT_TRUE(same);
  EXPECT_NE(visibleWindow("Olvani Display"), nullptr);
  EXPECT_EQ(visibleWindow("Olvani \u2014 No signal"), nullptr);

  // The Host leaves: the waiting screen comes back and says why.
  host.stop();
  const std::string waiting = "Peer disconnected before the packet finished. Waiting for a laptop to reconnect.";
  ASSERT_TRUE(waitFor([&] { return published.status.get() == waiting; }, 60s)) << published.status.get();
  ASSERT_TRUE(waitFor([] { return visibleWindow("Olvani \u2014 No signal") != nullptr; }));
  EXPECT_EQ(visibleWindow("Olvani Display"), nullptr);
  EXPECT_FALSE(published.hasPicture.get());

  hostOnTheCable.reset();
  bool stopped = false;
  model->stop([&] { stopped = true; });
  EXPECT_TRUE(waitFor([&] { return stopped; }, 60s));
  model.reset();
  std::filesystem::remove_all(settings);
  // Everything the model ran on its queues winds down once the model is gone.
  EXPECT_TRUE(waitFor([&] { return platform::DispatchQueue::liveThreads() <= threadsBefore; }, 60s))
      << platform::DispatchQueue::liveThreads() << " queue threads still run";
}

}  // namespace
}  // namespace olvani
