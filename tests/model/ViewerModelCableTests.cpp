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
#include "tests/model/CableHost.h"
#include "tests/support/GuiTest.h"
#include "tests/support/NetnsFixture.h"
#include "tools/host/FrameEncoder.h"
#include "tools/host/HostStreamer.h"
#include "tools/host/PictureSource.h"
#include "viewer/model/ViewerModel.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using testing::CableHost;
using testing::CableNetns;
using testing::runIn;
using testing::StillPicture;
using testing::visibleWindow;
using testing::waitFor;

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

TEST(ViewerModelOnTheCable, AHostsPictureReplacesTheWaitingScreenUntilTheHostLeaves) {
  auto device = platform::gpu::Device::systemDefault();
  if (!device || !device->presents()) GTEST_SKIP() << "No Vulkan device that presents to X11 windows";
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  XScreen x;
  ASSERT_TRUE(x.ok());
  const auto settings = std::filesystem::temp_directory_path() / ("olvani-model-cable-" + std::to_string(getpid()));
  platform::Defaults::useFileForTesting(settings / "Olvani.conf");

  const std::size_t threadsBefore = platform::DispatchQueue::liveThreads();
  auto model = testing::startOnTheCable(*net);
  auto& published = model->published();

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
