// The direct warp on a real X server (the program's private Xvfb, Qt on xcb): positions moved
// from the pointer queue land where the mapping says, as the server reports the pointer.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/channels/DirectCursorWarp.h"
#include "shared/channels/X11PointerWarp.h"
#include "tests/support/GuiTest.h"
#include "tests/support/Xvfb.h"

namespace olvani {
namespace {

// The test's own view of the X server: where the pointer is, and moving it as a user would.
class PointerProbe {
 public:
  PointerProbe() {
    connection_ = xcb_connect(testing::guiDisplay()->name().c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~PointerProbe() { xcb_disconnect(connection_); }

  DisplayPoint where() {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr), &std::free);
    if (!reply) return {-1, -1};
    return {static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
  }

  void moveTo(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    xcb_flush(connection_);
    where();  // a round trip: the move has happened when this returns
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

// A 1920 x 1080 screen showing a 1600 x 900 picture at (160, 90).
const DirectCursorWarp::Mapping picture{160, 90, 1600, 900};

struct X11Warp : ::testing::Test {
  PointerProbe probe;
  DirectCursorWarp warp;  // the default: through the X server the application runs on
  QUuid session = QUuid::createUuid();
  std::shared_ptr<platform::DispatchQueue> pointerQueue = platform::DispatchQueue::create("olvani.cursor.receive");

  // Moves as the receive queue does.
  bool moveOnQueue(const CursorPosition& position, const QUuid& as) {
    bool handled = false;
    pointerQueue->sync([&] { handled = warp.move(position, as); });
    return handled;
  }
};

TEST_F(X11Warp, PointerLandsWhereTheMappingSays) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  warp.enable(session, picture, std::nullopt);
  struct Case {
    CursorPosition position;
    DisplayPoint expected;
  };
  const Case cases[] = {
      {{0, 0, true}, {160, 90}},
      {{0.5, 0.5, true}, {960, 540}},
      // 0.3 × 1600 + 160 = 640, 0.7 × 900 + 90 = 720 (to the pixel that holds the point).
      {{0.3, 0.7, true}, {640, 720}},
      // The bottom-right corner is the picture's far edge: 1760, 990.
      {{1, 1, true}, {1760, 990}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(moveOnQueue(c.position, session));
    EXPECT_EQ(probe.where(), c.expected) << c.position.x << ", " << c.position.y;
  }
  EXPECT_EQ(warp.warps(), 4);
}

TEST_F(X11Warp, FractionalTargetsLandOnThePixelThatHoldsThem) {
  X11PointerWarp direct;
  ASSERT_TRUE(direct.warp({300.99, 200.5}));
  EXPECT_EQ(probe.where(), (DisplayPoint{300, 200}));
  // The server keeps the pointer on the screen.
  ASSERT_TRUE(direct.warp({5000, -20}));
  EXPECT_EQ(probe.where(), (DisplayPoint{1919, 0}));
}

// A repeated target is not warped again: the user's own move in between is left alone.
TEST_F(X11Warp, RepeatedTargetDoesNotWarpAgain) {
  warp.enable(session, picture, std::nullopt);
  ASSERT_TRUE(moveOnQueue({0.5, 0.5, true}, session));
  probe.moveTo(10, 10);
  EXPECT_TRUE(moveOnQueue({0.5, 0.5, true}, session));
  EXPECT_EQ(probe.where(), (DisplayPoint{10, 10}));
  EXPECT_EQ(warp.warps(), 1);
}

TEST_F(X11Warp, WrongSessionOrHiddenPointerDoesNotMoveIt) {
  warp.enable(session, picture, std::nullopt);
  probe.moveTo(33, 44);
  EXPECT_FALSE(moveOnQueue({0.5, 0.5, true}, QUuid::createUuid()));
  EXPECT_FALSE(moveOnQueue({0.5, 0.5, false}, session));
  warp.disable();
  EXPECT_FALSE(moveOnQueue({0.5, 0.5, true}, session));
  EXPECT_EQ(probe.where(), (DisplayPoint{33, 44}));
  EXPECT_EQ(warp.warps(), 0);
}

// A warp that fails forgets the last point, so the same target is tried again and lands once
// the warp works.
TEST_F(X11Warp, FailedWarpIsTriedAgain) {
  X11PointerWarp real;
  bool broken = true;
  DirectCursorWarp flaky([&](DisplayPoint point) { return !broken && real.warp(point); });
  flaky.enable(session, picture, std::nullopt);
  probe.moveTo(5, 5);
  EXPECT_TRUE(flaky.move({0.5, 0.5, true}, session));
  EXPECT_EQ(flaky.warps(), 0);
  broken = false;
  EXPECT_TRUE(flaky.move({0.5, 0.5, true}, session));
  EXPECT_EQ(probe.where(), (DisplayPoint{960, 540}));
  EXPECT_EQ(flaky.warps(), 1);
}

// The X server goes away and comes back on the same display: the warp connects again, at
// most once a second, rather than giving up for good or trying with every position.
TEST(X11PointerWarpReconnection, ServerThatComesBackIsUsedAgainAfterASecond) {
  // A display number of this program's own, with no server on it yet.
  int number = 600 + static_cast<int>(getpid() % 300);
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
    ++number;
  }
  platform::ManualClock clock;
  X11PointerWarp warp(":" + std::to_string(number), clock.source());
  EXPECT_FALSE(warp.warp({10, 10})) << "no server yet";

  std::string why;
  auto server = testing::XvfbDisplay::start(640, 480, why, number);
  ASSERT_TRUE(server) << why;
  EXPECT_FALSE(warp.warp({10, 10})) << "tried again within the second";
  clock.advanceSeconds(1.1);
  EXPECT_TRUE(warp.warp({20, 20}));

  server.reset();
  EXPECT_FALSE(warp.warp({30, 30})) << "the server is gone";
  server = testing::XvfbDisplay::start(640, 480, why, number);
  ASSERT_TRUE(server) << why;
  clock.advanceSeconds(1.1);
  EXPECT_TRUE(warp.warp({40, 40}));
}

}  // namespace
}  // namespace olvani
