// The whole Viewer behind its model, as a person meets it: the real engine, renderer, monitor
// and link watcher in the Viewer's network namespace, on a private X server with the software
// GPU driver, and a Host streaming from the other namespace across the cable. What reaches the
// screen is read back from the X server. The program runs once per screen size (the X server's
// size comes from the environment): one the Host streams to as it is, and screens of other sizes
// and shapes, on which the Viewer announces a panel the Host accepts and scales its picture.
#include <gtest/gtest.h>

#include "viewer/model/LivePorts.h"
// clang-format off
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/gpu/Device.h"
#include "tests/engine/EngineNetnsSupport.h"
#include "tests/model/CableHost.h"
#include "tests/model/ScreenReadBack.h"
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
using testing::announcedFor;
using testing::CableHost;
using testing::CableNetns;
using testing::CableViewer;
using testing::difference;
using testing::runIn;
using testing::StillPicture;
using testing::visibleWindow;
using testing::waitFor;
using testing::XScreen;

TEST(ViewerModelOnTheCable, AHostsPictureReplacesTheWaitingScreenUntilTheHostLeaves) {
  auto device = platform::gpu::Device::systemDefault();
  if (!device || !device->presents()) GTEST_SKIP() << "No Vulkan device that presents to X11 windows";
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  XScreen x;
  ASSERT_TRUE(x.ok());
  const PanelSize panel = announcedFor(x.width(), x.height());
  const bool scaled = panel != PanelSize{x.width(), x.height()};

  const std::size_t threadsBefore = platform::DispatchQueue::liveThreads();
  auto viewer = std::make_unique<CableViewer>(*net, "olvani-model-cable");
  ViewerModel* model = &viewer->model();
  auto& published = viewer->published();

  // The display check passes on the software driver, the link watcher finds en5 and the engine
  // listens there; the waiting screen covers the screen.
  ASSERT_EQ(viewer->waitUntilWaiting(), std::nullopt);
  EXPECT_EQ(published.status.get(), "Cable connected. Open Olvani on your Mac; it connects by itself.");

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
  EXPECT_TRUE(viewer->stop());
  viewer.reset();
  // Everything the model ran on its queues winds down once the model is gone.
  EXPECT_TRUE(waitFor([&] { return platform::DispatchQueue::liveThreads() <= threadsBefore; }, 60s))
      << platform::DispatchQueue::liveThreads() << " queue threads still run";
}

}  // namespace
}  // namespace olvani
