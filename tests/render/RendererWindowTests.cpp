// The renderer in a real window on a private X server: what reaches the screen is read back
// from the server itself.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "platform/dispatch/DispatchQueue.h"
#include "viewer/monitor/DisplayEvents.h"
#include "viewer/render/Renderer.h"
// clang-format off
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QTest>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/render/RenderTestSupport.h"
#include "tests/render/RendererTestSupport.h"
#include "tests/support/GuiTest.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;
using olvani::testing::allTiles;
using olvani::testing::exactUpdate;
using olvani::testing::patternPicture;

// The X server's own view of its screen: the root window's pixels and the pointer.
class XServer {
 public:
  XServer() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) == 0) {
      root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
  }
  ~XServer() { xcb_disconnect(connection_); }
  bool ok() const { return root_ != nullptr; }

  // Blue, green, red and 255 per pixel, rows back to back (a 24-bit screen stores 32-bit pixels
  // in this order on this machine's byte order).
  Bytes capture() {
    const std::uint16_t width = root_->width_in_pixels, height = root_->height_in_pixels;
    auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_->root, 0, 0, width, height, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection_, cookie, nullptr);
    Bytes pixels;
    if (!reply) return pixels;
    const std::uint8_t* data = xcb_get_image_data(reply);
    pixels.assign(data, data + xcb_get_image_data_length(reply));
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    std::free(reply);
    return pixels;
  }

  std::optional<std::pair<int, int>> pointer() {
    auto cookie = xcb_query_pointer(connection_, root_->root);
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection_, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* root_ = nullptr;
};

// Runs Qt's event loop until `done` holds or a generous deadline passes.
bool waitFor(const std::function<bool()>& done, int seconds = 60) {
  return QTest::qWaitFor(done, seconds * 1000);
}

class RendererWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "No Vulkan 1.3 device on this machine (lavapipe comes with mesa-vulkan-drivers)";
    if (!device->presents()) GTEST_SKIP() << "This Vulkan device cannot present to X11 windows";
    ASSERT_TRUE(x_.ok());
    warp_ = std::make_shared<DirectCursorWarp>();
    session_ = QUuid::createUuid();
    presentation_ = MonitorPresentation::create();
    renderer_ = Renderer::make(*presentation_, warp_, session_);
    baseline_ = eventLines().size();
  }
  void TearDown() override {
    if (renderer_) renderer_->close();
    renderer_.reset();
    presentation_.reset();
    QGuiApplication::restoreOverrideCursor();
  }

  // Shows the window with the focus and waits until the server has it mapped and focused.
  void showActive() {
    renderer_->show(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(renderer_->window(), 60'000));
    ASSERT_TRUE(QTest::qWaitForWindowActive(renderer_->window(), 60'000));
  }
  static std::vector<std::string> eventLines() { return testing::displayEventLines(); }
  std::string display(const TileUpdate& update) { return testing::displayAndWait(*renderer_, update); }
  // How often the line was noted since the test began.
  std::size_t count(const std::string& line) const {
    const auto lines = eventLines();
    return std::count(lines.begin() + static_cast<std::ptrdiff_t>(std::min(baseline_, lines.size())), lines.end(),
                      line);
  }

  XServer x_;
  std::shared_ptr<DirectCursorWarp> warp_;
  QUuid session_;
  std::shared_ptr<MonitorPresentation> presentation_;
  std::shared_ptr<Renderer> renderer_;
  std::size_t baseline_ = 0;
};

// 800 x 540 on the 1920 x 1080 screen: scaled by 2 to 1600 x 1080, with 160-pixel black bars
// left and right. Every screen pixel is the blend of the four source pixels around its centre.
TEST_F(RendererWindowTest, PictureFillsTheScreenWithBlackBars) {
  showActive();
  const std::uint32_t width = 800, height = 540;
  const Bytes picture = patternPicture(width, height);
  ASSERT_EQ(display(exactUpdate(picture, width, height, allTiles(width, height))), "");
  // Where the screen differs from the picture scaled into its place, or from black in the bars.
  const auto difference = [&](const Bytes& shown) -> std::optional<std::string> {
    if (shown.size() != std::size_t{1920} * 1080 * 4) return "a screen of " + std::to_string(shown.size()) + " bytes";
    for (std::uint32_t y = 0; y < 1080; ++y) {
      for (std::uint32_t x = 0; x < 1920; ++x) {
        const std::uint8_t* p = &shown[(y * 1920 + x) * 4];
        const bool bar = x < 160 || x >= 1760;
        for (int channel = 0; channel < 3; ++channel) {
          const double expected =
              bar ? 0
                  : testing::bilinear(picture, width, height, (x - 160 + 0.5) / 2 - 0.5, (y + 0.5) / 2 - 0.5, channel);
          if (std::abs(p[channel] - expected) > 3) {
            return "pixel " + std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(channel) +
                   " is " + std::to_string(p[channel]) + ", not " + std::to_string(expected);
          }
        }
      }
    }
    return std::nullopt;
  };
  // The presentation reaches the server after the GPU's completion: look until it is there.
  std::optional<std::string> differs;
  const bool same = waitFor([&] {
    differs = difference(x_.capture());
    return !differs;
  });
  EXPECT_TRUE(same) << differs.value_or("");
  EXPECT_EQ(count("New picture texture 800 × 540, BGRA"), 1u);
  EXPECT_EQ(count("Full picture refresh, frame 1"), 1u);
}

TEST_F(RendererWindowTest, ShowHideAndCloseTheWindow) {
  const std::uint32_t width = 256, height = 128;
  const Bytes picture = patternPicture(width, height);
  EXPECT_EQ(display(exactUpdate(picture, width, height, allTiles(width, height))), "Viewer window was closed.");
  showActive();
  EXPECT_TRUE(renderer_->window()->isVisible());
  EXPECT_EQ(renderer_->window()->geometry(), QGuiApplication::primaryScreen()->geometry());
  EXPECT_EQ(renderer_->window()->title(), "Olvani Display");
  EXPECT_EQ(presentation_->displayedWindow(), renderer_->window());
  EXPECT_EQ(display(exactUpdate(picture, width, height, allTiles(width, height))), "");
  ASSERT_NE(renderer_->texture(), nullptr);

  renderer_->close();
  EXPECT_FALSE(renderer_->window()->isVisible());
  EXPECT_EQ(presentation_->displayedWindow(), nullptr);
  EXPECT_EQ(renderer_->texture(), nullptr) << "close drops the picture";
  EXPECT_EQ(display(exactUpdate(picture, width, height, allTiles(width, height), 2)), "Viewer window was closed.");

  renderer_->show(false);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(renderer_->window(), 60'000));
  EXPECT_EQ(display(exactUpdate(picture, width, height, {0}, 3)), "A new display needs a full tile baseline.")
      << "a closed renderer starts again from a full picture";
  EXPECT_EQ(display(exactUpdate(picture, width, height, allTiles(width, height), 4)), "");
}

TEST_F(RendererWindowTest, EscapeReachesTheOwner) {
  showActive();
  int escapes = 0;
  renderer_->onEscape = [&] { ++escapes; };
  QTest::keyClick(renderer_->window(), Qt::Key_Escape);
  EXPECT_EQ(escapes, 1);
}

// The pointer is hidden once when shown with the focus, stays hidden for invisible positions,
// and is given back exactly once.
TEST_F(RendererWindowTest, PointerIsHiddenAndShownInPairs) {
  showActive();
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);
  ASSERT_EQ(display(exactUpdate(patternPicture(256, 128), 256, 128, allTiles(256, 128))), "");
  renderer_->moveCursor(CursorPosition(0.5, 0.5, false));
  renderer_->moveCursor(CursorPosition(0.6, 0.5, false));
  EXPECT_EQ(count("Pointer hidden"), 1u);
  EXPECT_EQ(count("Pointer shown"), 0u);
  renderer_->moveCursor(CursorPosition(0.5, 0.5, true));
  EXPECT_EQ(count("Pointer shown"), 1u);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  renderer_->moveCursor(CursorPosition(0.5, 0.5, false));
  renderer_->close();
  renderer_->close();
  EXPECT_EQ(count("Pointer hidden"), 2u);
  EXPECT_EQ(count("Pointer shown"), 2u);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(RendererWindowTest, PointerImageIsWornOverThePicture) {
  // 16 x 12 points at 2 pixels per point, opaque all over, so the compaction keeps it whole.
  QImage image(32, 24, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::red);
  const auto shape = CursorShape::fromImage(image, QSizeF(16, 12), QPointF(3, 4));
  ASSERT_TRUE(shape.has_value());
  renderer_->setCursor(*shape);
  EXPECT_EQ(count("Pointer shape 16 × 12, hotspot 3,4"), 1u);
  EXPECT_EQ(renderer_->window()->cursor().shape(), Qt::BitmapCursor);
  // Xvfb's screen has one pixel per point: the 32 x 24 pixel picture is worn at 16 x 12.
  EXPECT_EQ(renderer_->window()->cursor().pixmap().size(), QSize(16, 12));
  EXPECT_EQ(renderer_->window()->cursor().hotSpot(), QPoint(3, 4));
  EXPECT_NE(renderer_->diagnosticDescription().find("shape changes: 1."), std::string::npos);
}

// 800 x 540 on 1920 x 1080 lies at x 160 to 1760: the first position moves the X server's
// pointer to its place on the picture, and the direct warp is armed with the picture's place.
TEST_F(RendererWindowTest, PositionsMoveTheXPointerOntoThePicture) {
  showActive();
  ASSERT_EQ(display(exactUpdate(patternPicture(800, 540), 800, 540, allTiles(800, 540))), "");
  EXPECT_FALSE(warp_->isEnabled(session_)) << "showing disarms the direct warp";
  renderer_->moveCursor(CursorPosition(0.5, 0.5, true));
  EXPECT_TRUE(waitFor([&] { return x_.pointer() == std::pair<int, int>(960, 540); }, 30));
  EXPECT_NE(renderer_->diagnosticDescription().find("native cursor warps: 1 / 0 direct"), std::string::npos);

  // Armed with the picture's place: the pointer queue's moves land on the picture.
  ASSERT_TRUE(warp_->isEnabled(session_));
  EXPECT_TRUE(warp_->move(CursorPosition(0.25, 0.5, true), session_));
  EXPECT_TRUE(waitFor([&] { return x_.pointer() == std::pair<int, int>(560, 540); }, 30));
  EXPECT_TRUE(warp_->move(CursorPosition(1, 1, true), session_));
  EXPECT_TRUE(waitFor([&] { return x_.pointer() == std::pair<int, int>(1760, 1079); }, 30))
      << "the bottom-right corner, held on the screen at its last row";
  EXPECT_NE(renderer_->diagnosticDescription().find("native cursor warps: 1 / 2 direct"), std::string::npos);

  // While armed, a position only refreshes the mapping: the renderer warps no more itself.
  renderer_->moveCursor(CursorPosition(0.75, 0.5, true));
  EXPECT_NE(renderer_->diagnosticDescription().find("native cursor warps: 1 / 2 direct"), std::string::npos);

  // Without the window a position only disarms the direct warp; nothing moves.
  renderer_->window()->orderOut();
  ASSERT_TRUE(waitFor([&] { return !renderer_->window()->isExposed(); }));
  renderer_->moveCursor(CursorPosition(0.25, 0.25, true));
  EXPECT_FALSE(warp_->isEnabled(session_));
  EXPECT_FALSE(warp_->move(CursorPosition(0.1, 0.1, true), session_));
}

TEST_F(RendererWindowTest, DiagnosticDescriptionHasThreeSentences) {
  EXPECT_EQ(renderer_->diagnosticDescription(),
            "Renderer frames: 0; cursor packets: 0; native cursor warps: 0 / 0 direct; shape changes: 0.\n"
            "Texture: 0 × 0. Drawable: (1920.0, 1080.0).\n"
            "Display sync: true; opaque layer: true; window level: 0.");
  // Covering the desktop raises the shown window to the presentation's level.
  presentation_->setFullscreen(true);
  showActive();
  ASSERT_EQ(display(exactUpdate(patternPicture(800, 540), 800, 540, allTiles(800, 540))), "");
  renderer_->moveCursor(CursorPosition(0.1, 0.1, false));
  const std::string text = renderer_->diagnosticDescription();
  EXPECT_EQ(text.rfind("Renderer frames: 1; cursor packets: 1; native cursor warps: 0 / 0 direct;", 0), 0u) << text;
  EXPECT_NE(text.find("\nTexture: 800 × 540. Drawable: (1920.0, 1080.0).\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("window level: " + std::to_string(MonitorPresentation::monitorLevel) + ".")) << text;
}

// The drawable's size is noted when it changes, and a picture drawn after a change fills the new
// size.
TEST_F(RendererWindowTest, DrawableSizeChangesAreNoted) {
  showActive();
  const std::uint32_t width = 256, height = 128;
  ASSERT_EQ(display(exactUpdate(patternPicture(width, height), width, height, allTiles(width, height))), "");
  renderer_->window()->resize(960, 540);
  ASSERT_TRUE(waitFor([&] { return count("Drawable size → 960 × 540") == 1; }));
  const Bytes picture = patternPicture(width, height);
  EXPECT_EQ(display(exactUpdate(picture, width, height, {0}, 2)), "");
  // 256 x 128 fitted into 960 x 540: scaled by 3.75 to 960 x 480, bars of 30 rows above and below.
  // Screen pixel (480, 270) shows the picture around texel (127.63, 63.63); (480, 10) lies in the
  // top bar.
  const auto black = [](const Bytes& bytes, std::size_t at) { return std::memcmp(&bytes[at], "\0\0\0", 3) == 0; };
  const auto scaled = [&](const Bytes& bytes, std::size_t at) {
    for (int channel = 0; channel < 3; ++channel) {
      const double expected =
          testing::bilinear(picture, width, height, 480.5 / 3.75 - 0.5, 240.5 / 3.75 - 0.5, channel);
      if (std::abs(bytes[at + std::size_t(channel)] - expected) > 3) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitFor([&] {
    const Bytes now = x_.capture();
    return now.size() == 1920u * 1080 * 4 && black(now, (10 * 1920 + 480) * 4) && scaled(now, (270 * 1920 + 480) * 4);
  }));
}

// A picture of one colour, blue, green and red as given.
Bytes solidPicture(std::uint32_t width, std::uint32_t height, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  Bytes pixels(std::size_t{width} * height * 4);
  for (std::size_t p = 0; p < pixels.size(); p += 4) {
    pixels[p] = blue;
    pixels[p + 1] = green;
    pixels[p + 2] = red;
    pixels[p + 3] = 255;
  }
  return pixels;
}

// What frames' completions reported, in the order they came (from the GPU's completion thread
// or at once on the main thread), with how often a main-queue job had run by then.
class Outcomes {
 public:
  // The ticking ends with the test: its next job, still waiting on the main queue that the
  // program's later tests run on, finds it stopped.
  ~Outcomes() { stop(); }
  Renderer::Completion completion(std::uint64_t id) {
    return [this, id](std::optional<CorvelError> error) {
      std::lock_guard guard(lock_);
      seen_.push_back({id, error ? error->message() : "", ticking_->ticks.load()});
    };
  }
  struct Seen {
    std::uint64_t id;
    std::string text;
    int ticks;
  };
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  std::size_t count() { return seen().size(); }
  // A main-queue job that runs again on every turn until stopped, counting its runs.
  void tick() { tickOn(ticking_); }
  void stop() { ticking_->stopped = true; }
  int ticks() const { return ticking_->ticks.load(); }

 private:
  // Shared with the waiting job, which may run after this object is gone.
  struct Ticking {
    std::atomic<int> ticks{0};
    bool stopped = false;
  };
  static void tickOn(const std::shared_ptr<Ticking>& ticking) {
    if (ticking->stopped) return;
    ++ticking->ticks;
    platform::DispatchQueue::main()->asyncAfter(std::chrono::milliseconds(5), [ticking] { tickOn(ticking); });
  }

  std::mutex lock_;
  std::vector<Seen> seen_;
  std::shared_ptr<Ticking> ticking_ = std::make_shared<Ticking>();
};

// Takes every drawable the window's chain has free, as a presentation engine that has not let
// go of the pictures it shows: until they go back, the renderer finds none free.
std::vector<DrawTarget> takeEveryDrawable(PictureView& view) {
  std::vector<DrawTarget> taken;
  for (int k = 0; k < 16; ++k) {
    PictureView::DrawableRequest request = view.nextDrawable();
    if (!request.target) {
      EXPECT_TRUE(request.later) << "a chain with every image taken has one later";
      return taken;
    }
    taken.push_back(std::move(*request.target));
  }
  ADD_FAILURE() << "the chain gave 16 drawables";
  return taken;
}

// Frames that find no drawable free wait for one without holding the main thread, and are drawn
// in order, both of them, once the presentation engine gives the images back.
TEST_F(RendererWindowTest, FramesWaitingForADrawableLeaveTheMainThreadFree) {
  showActive();
  const std::uint32_t width = 256, height = 128;
  ASSERT_EQ(display(exactUpdate(patternPicture(width, height), width, height, allTiles(width, height))), "");
  std::vector<DrawTarget> held = takeEveryDrawable(*renderer_->view());
  ASSERT_FALSE(held.empty());

  Outcomes outcomes;
  renderer_->display(exactUpdate(solidPicture(width, height, 0, 0, 200), width, height, allTiles(width, height), 2),
                     outcomes.completion(2));
  renderer_->display(exactUpdate(solidPicture(width, height, 0, 200, 0), width, height, allTiles(width, height), 3),
                     outcomes.completion(3));
  EXPECT_EQ(renderer_->pendingFrames(), 2u) << "both frames wait, and display returned";
  renderer_->display(exactUpdate(solidPicture(width, height, 200, 0, 0), width, height, allTiles(width, height), 4),
                     outcomes.completion(4));
  ASSERT_EQ(outcomes.count(), 1u);
  EXPECT_EQ(outcomes.seen()[0].id, 4u);
  EXPECT_EQ(outcomes.seen()[0].text, "Renderer already has a pending frame.") << "never more than two wait";

  // The main queue turns while they wait.
  outcomes.tick();
  EXPECT_TRUE(waitFor([&] { return outcomes.ticks() >= 3; }));
  EXPECT_EQ(outcomes.count(), 1u) << "no drawable yet, no frame drawn";
  EXPECT_EQ(renderer_->pendingFrames(), 2u);

  held.clear();
  ASSERT_TRUE(waitFor([&] { return outcomes.count() == 3; }));
  outcomes.stop();
  const auto seen = outcomes.seen();
  EXPECT_EQ(seen[1].id, 2u);
  EXPECT_EQ(seen[1].text, "");
  EXPECT_EQ(seen[2].id, 3u);
  EXPECT_EQ(seen[2].text, "");
  EXPECT_EQ(renderer_->pendingFrames(), 0u);
  EXPECT_NE(renderer_->diagnosticDescription().find("Renderer frames: 3;"), std::string::npos);
  // The last frame is what the screen shows.
  EXPECT_TRUE(waitFor([&] {
    const Bytes shown = x_.capture();
    const std::size_t centre = (540 * 1920 + 960) * 4;
    return shown.size() == 1920u * 1080 * 4 && shown[centre] == 0 && shown[centre + 1] == 200 && shown[centre + 2] == 0;
  }));
}

// A frame that finds no drawable free within the second ends as the display being unavailable,
// with nothing drawn, the frame behind it likewise after its own second; the main queue turns
// all the while, and the next frame once an image is free again is drawn.
TEST_F(RendererWindowTest, AFrameWithoutADrawableForASecondEndsAsTheDisplayUnavailable) {
  showActive();
  const std::uint32_t width = 256, height = 128;
  const Bytes picture = patternPicture(width, height);
  ASSERT_EQ(display(exactUpdate(picture, width, height, allTiles(width, height))), "");
  std::vector<DrawTarget> held = takeEveryDrawable(*renderer_->view());
  ASSERT_FALSE(held.empty());

  Outcomes outcomes;
  outcomes.tick();
  const auto start = std::chrono::steady_clock::now();
  renderer_->display(exactUpdate(picture, width, height, {0}, 2), outcomes.completion(2));
  renderer_->display(exactUpdate(picture, width, height, {1}, 3), outcomes.completion(3));
  ASSERT_TRUE(waitFor([&] { return outcomes.count() == 2; }));
  const auto waited = std::chrono::steady_clock::now() - start;
  outcomes.stop();
  const auto seen = outcomes.seen();
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(seen[k].id, 2 + k);
    EXPECT_EQ(seen[k].text, "The iMac display is unavailable. Wake it and reconnect.");
  }
  EXPECT_GT(seen[0].ticks, 1) << "the main queue turned while the first frame waited";
  EXPECT_GT(seen[1].ticks, seen[0].ticks) << "and while the second did";
  EXPECT_GE(waited, 2 * Renderer::acquisitionLimit) << "each frame waits its own second";
  EXPECT_NE(renderer_->diagnosticDescription().find("Renderer frames: 1;"), std::string::npos)
      << "nothing committed for them";

  held.clear();
  EXPECT_EQ(display(exactUpdate(picture, width, height, allTiles(width, height), 4)), "");
}

}  // namespace
}  // namespace olvani
