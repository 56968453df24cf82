// The whole Viewer behind its model meeting faults, on a private X server with the software GPU
// driver and a Host across the namespaces' cable: a GPU device the driver loses mid-session.
#include <gtest/gtest.h>

#include "viewer/model/LivePorts.h"
// clang-format off
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpu/Device.h"
#include "tests/engine/EngineNetnsSupport.h"
#include "tests/model/CableHost.h"
#include "tests/model/ScreenReadBack.h"
#include "tests/support/GuiTest.h"
#include "tests/support/NetnsFixture.h"
#include "viewer/model/ViewerModel.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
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

}  // namespace
}  // namespace olvani
