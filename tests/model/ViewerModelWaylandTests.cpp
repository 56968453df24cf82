// The whole Viewer behind its model in a Wayland session, as a person on a Wayland desktop meets
// it: Qt on its Wayland platform in a headless compositor's session with XWayland, the real
// engine, renderer, monitor and link watcher in the Viewer's network namespace, and a Host
// streaming from the other namespace across the cable. What reaches the screen is read back
// through the compositor's own screenshot. A protocol error would end the test program.
#include <gtest/gtest.h>

#include "viewer/model/LivePorts.h"
// clang-format off
#include <QGuiApplication>
#include <QImage>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/gpu/Device.h"
#include "tests/engine/EngineNetnsSupport.h"
#include "tests/model/CableHost.h"
#include "tests/support/GuiTest.h"
#include "tests/support/NetnsFixture.h"
#include "viewer/model/ViewerModel.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using testing::CableHost;
using testing::CableViewer;
using testing::runIn;
using testing::StillPicture;
using testing::visibleWindow;
using testing::waitFor;

// The pixels of the shown picture that differ from the Host's picture.
std::vector<QPoint> differences(const QImage& screen) {
  std::vector<QPoint> found;
  for (int y = 0; y < screen.height(); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(screen.constScanLine(y));
    for (int x = 0; x < screen.width(); ++x) {
      if ((row[x] | 0xFF000000u) != StillPicture::pixel(x, y)) found.push_back({x, y});
    }
  }
  return found;
}

TEST(ViewerModelInAWaylandSession, TheHostsPictureAndPointerAreShownWhereTheHostsPointerIs) {
  auto* weston = testing::guiCompositor();
  if (!weston) GTEST_SKIP() << "No Wayland compositor: " << testing::guiCompositorProblem();
  ASSERT_EQ(QGuiApplication::platformName(), "wayland") << "the Viewer runs natively in a Wayland session";
  auto device = platform::gpu::Device::systemDefault();
  if (!device || !device->presents()) GTEST_SKIP() << "No Vulkan device that presents to windows";
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  const QSize screen = QGuiApplication::primaryScreen()->size();

  CableViewer viewer(*net, "olvani-model-wayland");
  ViewerModel* model = &viewer.model();
  auto& published = viewer.published();
  ASSERT_EQ(viewer.waitUntilWaiting(), std::nullopt);

  // The Host's pointer goes where the test says: the top-left corner, the middle, near the
  // bottom-right corner (there the arrow, which points up and left, still lies on the screen).
  struct Place {
    double x, y;
  };
  const Place places[] = {{0, 0}, {0.5, 0.5}, {0.99, 0.99}};
  std::atomic<int> at{0};
  auto hostOnTheCable = std::make_unique<CableHost>(net->host, screen.width(), screen.height(), [&](std::uint64_t) {
    const Place& place = places[at.load()];
    return CursorPosition(place.x, place.y, true);
  });
  CableHost& host = *hostOnTheCable;
  ASSERT_TRUE(host.connect(net->viewer.ipv4)) << host.reasons() << model->supportDetails();
  ASSERT_TRUE(waitFor([&] { return published.hasPicture.get() && host.acknowledged() > 0; })) << published.status.get();

  // The picture is the whole output, one pixel for one; the Host's arrow of 16 x 16 points has
  // its hot spot at its tip, so everything that differs from the picture lies in the 16 x 16
  // pixels from the pixel where the position maps, and the tip is drawn there.
  for (int index = 0; index < 3; ++index) {
    at = index;
    const QPoint hot(std::min(static_cast<int>(places[index].x * screen.width()), screen.width() - 1),
                     std::min(static_cast<int>(places[index].y * screen.height()), screen.height() - 1));
    SCOPED_TRACE("pointer at " + std::to_string(hot.x()) + "," + std::to_string(hot.y()));
    const QRect arrow(hot - QPoint(1, 1), QSize(17, 17));
    std::vector<QPoint> changed;
    QImage shown;
    // Each look is a full-screen PNG the compositor writes and this program reads back and
    // compares: polled a few times a second rather than back to back, which kept the compositor,
    // its screenshot client and this thread busy for the whole wait.
    std::chrono::steady_clock::time_point lastLook;
    const bool there = waitFor(
        [&] {
          if (std::chrono::steady_clock::now() - lastLook < 250ms) return false;
          lastLook = std::chrono::steady_clock::now();
          const auto file = weston->screenshot(viewer.work() / "shots");
          if (!file) return false;
          shown = QImage(QString::fromStdString(file->string())).convertToFormat(QImage::Format_RGB32);
          if (shown.size() != screen) return false;
          changed = differences(shown);
          const bool inside = std::all_of(changed.begin(), changed.end(), [&](QPoint p) { return arrow.contains(p); });
          const bool tip =
              std::any_of(changed.begin(), changed.end(), [&](QPoint p) { return (p - hot).manhattanLength() <= 2; });
          return !changed.empty() && inside && tip;
        },
        90s);
    EXPECT_TRUE(there) << changed.size() << " pixels differ from the Host's picture, the first at "
                       << (changed.empty() ? QPoint() : changed.front()).x() << ","
                       << (changed.empty() ? QPoint() : changed.front()).y();
    // Left for a person to look at: the build folder's copy of what the Viewer showed.
    if (index == 1 && !shown.isNull()) shown.save("model-wayland-pointer.png");
  }
  EXPECT_NE(model->supportDetails().find("native cursor warps: 0 / 0 direct"), std::string::npos)
      << "nothing is warped where the compositor owns the pointer";

  host.stop();
  ASSERT_TRUE(waitFor([] { return visibleWindow("Olvani \u2014 No signal") != nullptr; }, 60s));
  EXPECT_FALSE(published.hasPicture.get());
  hostOnTheCable.reset();
  EXPECT_TRUE(viewer.stop());
}

}  // namespace
}  // namespace olvani
