// The renderer in a Wayland session: a headless compositor, Qt on its Wayland platform as a
// desktop makes it choose, and what reaches the screen read back through the compositor's own
// screenshot. A client that shows a buffer before the compositor configured its window is cut
// off with a protocol error, which ends the test program.
#include <gtest/gtest.h>

#include "viewer/monitor/DisplayEvents.h"
#include "viewer/render/Renderer.h"
// clang-format off
#include <QGuiApplication>
#include <QImage>
#include <QTest>
// clang-format on

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "tests/render/RenderTestSupport.h"
#include "tests/render/RendererTestSupport.h"
#include "tests/support/GuiTest.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;
using olvani::testing::allTiles;
using olvani::testing::exactUpdate;
using olvani::testing::patternPicture;

bool waitFor(const std::function<bool()>& done, int seconds = 60) {
  return QTest::qWaitFor(done, seconds * 1000);
}

class RendererWaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::guiCompositor()) GTEST_SKIP() << "No Wayland compositor: " << testing::guiCompositorProblem();
    ASSERT_EQ(QGuiApplication::platformName(), "wayland") << "Qt runs natively in a Wayland session";
    auto device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "No Vulkan 1.3 device on this machine (lavapipe comes with mesa-vulkan-drivers)";
    if (!device->presents()) GTEST_SKIP() << "This Vulkan device cannot present to windows";
    shots_ = std::filesystem::temp_directory_path() / ("olvani-wayland-shots-" + std::to_string(getpid()));
    warp_ = std::make_shared<DirectCursorWarp>();
    session_ = QUuid::createUuid();
    presentation_ = MonitorPresentation::create();
    // Covering the screen asks the compositor for the full screen: the picture is then the
    // whole output, over the shell's panel.
    presentation_->setFullscreen(true);
    renderer_ = Renderer::make(*presentation_, warp_, session_);
  }
  void TearDown() override {
    if (renderer_) renderer_->close();
    renderer_.reset();
    presentation_.reset();
    QGuiApplication::restoreOverrideCursor();
    std::error_code ignored;
    std::filesystem::remove_all(shots_, ignored);
  }

  std::string display(const TileUpdate& update) { return testing::displayAndWait(*renderer_, update); }

  // The compositor's output now, as 32-bit pixels (0xffRRGGBB).
  QImage screen() {
    const auto file = testing::guiCompositor()->screenshot(shots_);
    if (!file) return {};
    return QImage(QString::fromStdString(file->string())).convertToFormat(QImage::Format_RGB32);
  }

  // The 1920 x 1080 output showing an 800 x 540 picture scaled by 2, between bars of 160 pixels:
  // each pixel the blend of the four picture pixels around its centre.
  static QImage fitted(const Bytes& picture) {
    QImage expected(1920, 1080, QImage::Format_RGB32);
    expected.fill(Qt::black);
    for (int y = 0; y < 1080; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(expected.scanLine(y));
      for (int x = 160; x < 1760; ++x) {
        const auto channel = [&](int c) {
          return static_cast<std::uint32_t>(
              std::lround(testing::bilinear(picture, 800, 540, (x - 160 + 0.5) / 2 - 0.5, (y + 0.5) / 2 - 0.5, c)));
        };
        row[x] = 0xFF000000u | channel(2) << 16 | channel(1) << 8 | channel(0);
      }
    }
    return expected;
  }

  // The first pixel where `shown` is further than the filter's rounding from `expected`.
  static std::optional<std::string> difference(const QImage& shown, const QImage& expected) {
    if (shown.size() != expected.size()) {
      return "screen " + std::to_string(shown.width()) + " x " + std::to_string(shown.height());
    }
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
        if (std::abs(qRed(a) - qRed(b)) > 3 || std::abs(qGreen(a) - qGreen(b)) > 3 ||
            std::abs(qBlue(a) - qBlue(b)) > 3) {
          std::ostringstream text;
          text << "first difference at " << x << "," << y << ": " << std::hex << a << " for " << b;
          return text.str();
        }
      }
    }
    return std::nullopt;
  }

  // Waits until the output shows `expected`; says where it differs when it never does.
  void expectScreen(const QImage& expected) {
    std::optional<std::string> differs;
    const bool same = waitFor([&] {
      differs = difference(screen(), expected);
      return !differs;
    });
    EXPECT_TRUE(same) << differs.value_or("");
  }

  std::filesystem::path shots_;
  std::shared_ptr<DirectCursorWarp> warp_;
  QUuid session_;
  std::shared_ptr<MonitorPresentation> presentation_;
  std::shared_ptr<Renderer> renderer_;
};

// The view model shows the window and draws the session's first picture at once; the compositor
// configures the window only later. The frame completes, and the picture appears once the window
// is exposed.
TEST_F(RendererWaylandTest, AFrameDrawnAsTheWindowIsShownAppearsOnceTheCompositorShowsIt) {
  const Bytes picture = patternPicture(800, 540);
  renderer_->show(true);
  ASSERT_EQ(display(exactUpdate(picture, 800, 540, allTiles(800, 540))), "");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(renderer_->window(), 60'000));
  expectScreen(fitted(picture));
}

// A hidden Wayland window loses its surface; shown again it gets a new one, and pictures go
// there, never into the chain of the old surface.
TEST_F(RendererWaylandTest, AWindowHiddenAndShownAgainShowsTheNextPicture) {
  renderer_->show(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(renderer_->window(), 60'000));
  ASSERT_EQ(display(exactUpdate(patternPicture(800, 540), 800, 540, allTiles(800, 540))), "");
  renderer_->close();
  ASSERT_TRUE(waitFor([&] { return !renderer_->window()->isExposed(); }));

  const Bytes second = patternPicture(800, 540, 7);
  renderer_->show(true);
  ASSERT_EQ(display(exactUpdate(second, 800, 540, allTiles(800, 540), 2)), "");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(renderer_->window(), 60'000));
  expectScreen(fitted(second));
}

// The compositor keeps the pointer to itself: the picture wears the Host's pointer image, with
// its hot spot on the pixel where the position maps, each position drawn without the picture
// being uploaded or drawn anew from a frame.
TEST_F(RendererWaylandTest, TheHostsPointerIsDrawnWithItsHotSpotWhereThePositionMaps) {
  ASSERT_NE(renderer_->drawnPointer(), nullptr);
  renderer_->show(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(renderer_->window(), 60'000));
  const Bytes picture = patternPicture(800, 540);
  ASSERT_EQ(display(exactUpdate(picture, 800, 540, allTiles(800, 540))), "");
  const QImage bare = fitted(picture);
  expectScreen(bare);

  // 12 x 8 points, opaque, hot spot at (3, 2): on this screen of one pixel per point, 12 x 8
  // pixels whose pixel (3, 2) lands on the position.
  QImage image(24, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(255, 0, 255));
  const auto shape = CursorShape::fromImage(image, QSizeF(12, 8), QPointF(3, 2));
  ASSERT_TRUE(shape.has_value());
  renderer_->setCursor(*shape);

  // 800 x 540 fills x 160 to 1759 of the 1920 x 1080 output; (1, 1) is held on the picture's last
  // pixel. Pointers at an edge hang over it.
  struct Case {
    double x, y;
    QPoint hot;
  };
  for (const Case& place : {Case{0, 0, {160, 0}}, Case{0.5, 0.5, {960, 540}}, Case{1, 1, {1759, 1079}}}) {
    SCOPED_TRACE(std::to_string(place.x) + ", " + std::to_string(place.y));
    renderer_->moveCursor(CursorPosition(place.x, place.y, true));
    EXPECT_EQ(renderer_->drawnPointer()->rect(), QRect(place.hot - QPoint(3, 2), QSize(12, 8)));
    QImage expected = bare;
    for (int y = place.hot.y() - 2; y < place.hot.y() + 6; ++y) {
      for (int x = place.hot.x() - 3; x < place.hot.x() + 9; ++x) {
        if (x >= 0 && y >= 0 && x < 1920 && y < 1080) expected.setPixel(x, y, 0xFFFF00FFu);
      }
    }
    expectScreen(expected);
  }
  // A hidden Host pointer leaves the picture bare.
  renderer_->moveCursor(CursorPosition(0.5, 0.5, false));
  expectScreen(bare);

  const std::string text = renderer_->diagnosticDescription();
  EXPECT_EQ(
      text.rfind("Renderer frames: 1; cursor packets: 4; native cursor warps: 0 / 0 direct; shape changes: 1.", 0), 0u)
      << text;
  EXPECT_FALSE(warp_->isEnabled(session_)) << "nothing is warped where the compositor owns the pointer";
}

}  // namespace
}  // namespace olvani
