// The whole Viewer behind its model, as a person meets it: the real engine, renderer, monitor
// and link watcher in the Viewer's network namespace, on a private X server with the software
// GPU driver, and a Host streaming from the other namespace across the cable. What reaches the
// screen is read back from the X server. The program runs once per screen size (the X server's
// size comes from the environment): one the Host streams to as it is, and screens of other sizes
// and shapes, on which the Viewer announces a panel the Host accepts and scales its picture.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "viewer/model/LivePorts.h"
// clang-format off
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
// clang-format on

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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
#include "viewer/render/AspectFit.h"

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

  std::optional<std::pair<int, int>> pointer() {
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_->root), nullptr);
    if (!reply) return std::nullopt;
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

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

// The panel the Viewer announces on each screen size the program runs on: a panel the Host
// streams to, the smallest that covers the screen.
PanelSize announcedFor(int width, int height) {
  if (width == 4096 && height == 2304) return PanelSize::retina4K;
  if (width == 1920 && height == 1080) return PanelSize::retina4K;
  if (width == 2560 && height == 1600) return PanelSize::retina4K;
  ADD_FAILURE() << "no expectation for a screen of " << width << " x " << height;
  return {};
}

// The first pixel that differs from what the screen should show: the Host's picture scaled into
// its fitted place (within a small tolerance; exactly at the picture's own size), black around it.
std::optional<std::string> difference(const std::vector<std::uint32_t>& shown, int width, int height, PanelSize panel) {
  if (shown.size() != std::size_t(width) * height) return "a screen of " + std::to_string(shown.size()) + " pixels";
  const PictureViewport fit = pixelFit(width, height, panel.width, panel.height);
  const double sx = fit.width / panel.width, sy = fit.height / panel.height;
  const bool ownSize = fit.width == panel.width && fit.height == panel.height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t got = shown[std::size_t(y) * width + x];
      const auto where = [&] { return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": "; };
      if (x < fit.x || x >= fit.x + fit.width || y < fit.y || y >= fit.y + fit.height) {
        if (got != 0xFF000000u) return where() + "a bar pixel is not black";
        continue;
      }
      if (ownSize) {
        if (got != StillPicture::pixel(x - static_cast<int>(fit.x), y - static_cast<int>(fit.y))) {
          return where() + "not the Host's pixel";
        }
        continue;
      }
      const auto expected =
          StillPicture::smooth((x + 0.5 - fit.x) / sx - 0.5, (y + 0.5 - fit.y) / sy - 0.5, panel.width, panel.height);
      const int channels[3] = {int(got >> 16 & 0xFF), int(got >> 8 & 0xFF), int(got & 0xFF)};
      for (int c = 0; c < 3; ++c) {
        if (std::abs(channels[c] - expected[c]) > 3) {
          return where() + "channel " + std::to_string(c) + " is " + std::to_string(channels[c]) + ", not about " +
                 std::to_string(expected[c]);
        }
      }
    }
  }
  return std::nullopt;
}

TEST(ViewerModelOnTheCable, AHostsPictureReplacesTheWaitingScreenUntilTheHostLeaves) {
  auto device = platform::gpu::Device::systemDefault();
  if (!device || !device->presents()) GTEST_SKIP() << "No Vulkan device that presents to X11 windows";
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  XScreen x;
  ASSERT_TRUE(x.ok());
  const PanelSize panel = announcedFor(x.width(), x.height());
  const bool scaled = panel != PanelSize{x.width(), x.height()};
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

  // The Host streams pictures of the panel it was told.
  auto hostOnTheCable = std::make_unique<CableHost>(net->host, panel.width, panel.height, nullptr, scaled);
  CableHost& host = *hostOnTheCable;
  ASSERT_TRUE(host.connect(net->viewer.ipv4)) << host.reasons() << model->supportDetails();
  EXPECT_EQ(host.panel(), panel);
  ASSERT_TRUE(waitFor([&] { return published.hasPicture.get() && host.acknowledged() > 0; })) << published.status.get();
  EXPECT_EQ(published.status.get(), "Showing your Mac\u2019s screen.");
  EXPECT_FALSE(published.connecting.get());
  // The support details say what was measured and what was announced.
  const std::string measured =
      std::to_string(x.width()) + " × " + std::to_string(x.height()) + ", announced " + panel.description();
  EXPECT_NE(model->supportDetails().find(measured), std::string::npos) << model->supportDetails();

  // The picture window took the waiting screen's place, and the screen shows the Host's picture
  // in its place, black bars around it where the shapes differ.
  std::optional<std::string> differs;
  const bool same = waitFor(
      [&] {
        differs = difference(x.capture(), x.width(), x.height(), panel);
        return !differs;
      },
      60s);
  EXPECT_TRUE(same) << differs.value_or("");
  EXPECT_NE(visibleWindow("Olvani Display"), nullptr);
  EXPECT_EQ(visibleWindow("Olvani \u2014 No signal"), nullptr);

  // The Host's pointer circles the middle of its screen (0.3 of its size away); this pointer
  // follows it to where that point of the picture is drawn, at more than one place of the circle.
  const PictureViewport fit = pixelFit(x.width(), x.height(), panel.width, panel.height);
  std::set<std::pair<int, int>> onTheCircle;
  std::pair<int, int> last;
  const bool follows = waitFor(
      [&] {
        const auto at = x.pointer();
        if (!at) return false;
        last = *at;
        const double nx = (at->first - fit.x) / fit.width, ny = (at->second - fit.y) / fit.height;
        const double off = std::abs(std::hypot(nx - 0.5, ny - 0.5) - 0.3) * std::min(fit.width, fit.height);
        if (off <= 2) onTheCircle.insert(*at);
        return onTheCircle.size() >= 2;
      },
      60s);
  EXPECT_TRUE(follows) << "the pointer is at " << last.first << "," << last.second << "; " << model->supportDetails();

  // The Host leaves: the waiting screen comes back and says why. The status may move on to the
  // renewed endpoint's line before a look at it, so every status is kept.
  std::vector<std::string> statuses;
  auto watching = published.status.subscribe([&](const std::string& status) { statuses.push_back(status); });
  host.stop();
  const std::string waiting = "Peer disconnected before the packet finished. Waiting for a laptop to reconnect.";
  ASSERT_TRUE(waitFor([&] { return std::find(statuses.begin(), statuses.end(), waiting) != statuses.end(); }, 60s))
      << published.status.get();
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
