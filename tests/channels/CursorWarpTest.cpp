// The direct pointer warp's rules with a recording warp function, its lock under two threads,
// the renderer's own warp record, and the default warp away from X11.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/channels/DirectCursorWarp.h"
#include "shared/channels/X11PointerWarp.h"
#include "tests/support/Xvfb.h"

namespace olvani {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A picture of 2560 x 1440 device pixels whose top-left corner is at (100, 50).
const DirectCursorWarp::Mapping picture{100, 50, 2560, 1440};

// Records every warp and answers with `succeed`.
struct Recorder {
  // Points in call order, including those answered with failure, so its size counts attempts while
  // `warps()` counts successes.
  std::vector<DisplayPoint> warps;
  bool succeed = true;

  // The returned function captures `this`, so the recorder must stay in place and outlive the warp
  // that holds the function.
  DirectCursorWarp::WarpFunction function() {
    return [this](DisplayPoint point) {
      warps.push_back(point);
      return succeed;
    };
  }
};

struct DirectWarp : ::testing::Test {
  Recorder recorder;
  // Declared after `recorder`, because members are built in order and destroyed in reverse: the
  // function handed over here refers to a recorder that already exists and goes last.
  DirectCursorWarp warp{recorder.function()};
  QUuid session = QUuid::createUuid();
  QUuid other = QUuid::createUuid();
};

TEST_F(DirectWarp, MovesOnlyForTheEnabledSession) {
  const CursorPosition middle(0.5, 0.5, true);
  EXPECT_FALSE(warp.move(middle, session)) << "before any enable";
  warp.enable(session, picture, std::nullopt);
  EXPECT_TRUE(warp.isEnabled(session));
  EXPECT_FALSE(warp.isEnabled(other));
  EXPECT_FALSE(warp.move(middle, other));
  EXPECT_TRUE(warp.move(middle, session));
  // After disable even the session that was enabled is refused, so the quarter point below never
  // reaches the recorder and one warp remains.
  warp.disable();
  EXPECT_FALSE(warp.isEnabled(session));
  EXPECT_FALSE(warp.move(CursorPosition(0.25, 0.25, true), session)) << "after disable";
  ASSERT_EQ(recorder.warps.size(), 1u);
  // The middle maps to 0.5 × 2560 + 100 = 1380 and 0.5 × 1440 + 50 = 770. Other tests pass this
  // point to enable as the last one.
  EXPECT_EQ(recorder.warps[0], (DisplayPoint{100 + 1280, 50 + 720}));
  EXPECT_EQ(warp.warps(), 1) << "disable keeps the count";
}

TEST_F(DirectWarp, MapsWithOneMultiplicationThenOneAddition) {
  // The values make rounding visible: near 1e16 doubles are 2 apart, so adding 0.3 × 0.7 leaves
  // the origin unchanged. EXPECT_EQ compares exactly, so a mapping that rounds differently would
  // fail.
  const DirectCursorWarp::Mapping odd{0.1, 1e16, 3, 0.7};
  warp.enable(session, odd, std::nullopt);
  const CursorPosition position(0.1, 0.3, true);
  ASSERT_TRUE(warp.move(position, session));
  const double scaledX = position.x * 3;
  const double scaledY = position.y * 0.7;
  ASSERT_EQ(recorder.warps.size(), 1u);
  EXPECT_EQ(recorder.warps[0].x, scaledX + 0.1);
  EXPECT_EQ(recorder.warps[0].y, scaledY + 1e16);
  // (0, 0) and (1, 1) are the picture's corners.
  warp.enable(session, picture, std::nullopt);
  // Enabling the same session again replaced the mapping, so these moves use the picture. Their
  // indices start at 1 because the move through the odd mapping holds index 0.
  warp.move(CursorPosition(0, 0, true), session);
  warp.move(CursorPosition(1, 1, true), session);
  EXPECT_EQ(recorder.warps[1], (DisplayPoint{100, 50}));
  EXPECT_EQ(recorder.warps[2], (DisplayPoint{2660, 1490}));
}

TEST_F(DirectWarp, HiddenPointerIsNotMovedAndKeepsTheLastPoint) {
  warp.enable(session, picture, DisplayPoint{1380, 770});
  EXPECT_FALSE(warp.move(CursorPosition(0.9, 0.9, false), session));
  EXPECT_TRUE(recorder.warps.empty());
  // The last point is still the one enable gave: a visible move there needs no warp.
  EXPECT_TRUE(warp.move(CursorPosition(0.5, 0.5, true), session));
  EXPECT_TRUE(recorder.warps.empty());
}

// The second move returns true without calling the warp function: true means the position was
// handled, not that the pointer was warped.
TEST_F(DirectWarp, SameTargetWarpsOnce) {
  warp.enable(session, picture, std::nullopt);
  EXPECT_TRUE(warp.move(CursorPosition(0.25, 0.5, true), session));
  EXPECT_TRUE(warp.move(CursorPosition(0.25, 0.5, true), session));
  EXPECT_EQ(recorder.warps.size(), 1u);
  EXPECT_EQ(warp.warps(), 1);
}

TEST_F(DirectWarp, FailedWarpIsTriedAgainAndNotCounted) {
  warp.enable(session, picture, std::nullopt);
  // A failed warp must not become the last point, or the second move to the same target would be
  // taken for a repeat and the pointer would stay where it was.
  recorder.succeed = false;
  EXPECT_TRUE(warp.move(CursorPosition(0.25, 0.5, true), session)) << "handled, though the warp failed";
  EXPECT_EQ(warp.warps(), 0);
  recorder.succeed = true;
  EXPECT_TRUE(warp.move(CursorPosition(0.25, 0.5, true), session));
  EXPECT_EQ(recorder.warps.size(), 2u);
  EXPECT_EQ(warp.warps(), 1);
}

TEST_F(DirectWarp, EnablingTheSameSessionAgainKeepsTheLastPoint) {
  warp.enable(session, picture, DisplayPoint{1380, 770});
  // Had the second enable put (0, 0) in place of the last point, the move to (1380, 770) would
  // have warped.
  warp.enable(session, picture, DisplayPoint{0, 0});
  EXPECT_TRUE(warp.move(CursorPosition(0.5, 0.5, true), session));
  EXPECT_TRUE(recorder.warps.empty()) << "(1380, 770) was kept as the last point";
}

TEST_F(DirectWarp, ANewSessionWithoutAPointWarpsEvenToThePreviousPoint) {
  warp.enable(session, picture, std::nullopt);
  warp.move(CursorPosition(0.5, 0.5, true), session);
  // The last point belongs to a session: changing to another one without a point forgets it, so
  // the same target warps a second time.
  warp.enable(other, picture, std::nullopt);
  EXPECT_TRUE(warp.move(CursorPosition(0.5, 0.5, true), other));
  EXPECT_EQ(recorder.warps.size(), 2u);
}

TEST_F(DirectWarp, TargetsThatAreNotFiniteAreRefused) {
  const DirectCursorWarp::Mapping mappings[] = {
      // max × 1 + max overflows to infinity.
      {std::numeric_limits<double>::max(), 0, std::numeric_limits<double>::max(), 1},
      {nan, 0, 100, 100},
      {0, 0, 100, nan},
      {inf, 0, 100, 100},
  };
  for (const auto& mapping : mappings) {
    warp.enable(session, mapping, std::nullopt);
    // Position (1, 1) is needed for the overflow case: at 0 the product vanishes and the target
    // would be the finite origin. False here means refused, unlike a failed warp, which returns
    // true.
    EXPECT_FALSE(warp.move(CursorPosition(1, 1, true), session)) << mapping.originX << " " << mapping.scaleX;
  }
  EXPECT_TRUE(recorder.warps.empty());
}

// The receive queue moves while the main thread enables and disables: every operation holds
// the lock, and the warp function never runs twice at once.
TEST(DirectWarpThreads, MovesFromAQueueWhileTheMainThreadEnablesAndDisables) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  DirectCursorWarp warp([&](DisplayPoint) {
    // fetch_add returns the count before this call, so anything but 0 means another call was still
    // inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
    return true;
  });
  const QUuid session = QUuid::createUuid();
  auto queue = platform::DispatchQueue::create("olvani.cursor.receive");
  std::atomic<bool> done{false};
  queue->async([&] {
    // Successive positions differ, running from 0 to 0.99 in steps of 0.01, so moves are not all
    // skipped as repeats of the last point.
    for (int i = 0; !done; ++i) warp.move(CursorPosition((i % 100) / 100.0, 0.5, true), session);
  });
  for (int i = 0; i < 2000; ++i) {
    warp.enable(session, picture, std::nullopt);
    warp.isEnabled(session);
    if (i % 3 == 0) warp.disable();
    warp.warps();
  }
  done = true;
  // `done` must be set first, since this waits behind the loop, which ends only on that flag. The
  // wait also keeps the captured locals alive until the loop has finished with them.
  queue->sync([] {});
  EXPECT_FALSE(overlapped);
}

TEST(CursorWarpState, RefusesRepeatsAndPointsThatAreNotFinite) {
  CursorWarpState state;
  EXPECT_TRUE(state.needsWarp({10, 20}));
  // The accepted call itself stored the point, so asking again is refused without any report that
  // a warp took place.
  EXPECT_FALSE(state.needsWarp({10, 20}));
  EXPECT_FALSE(state.needsWarp({nan, 20}));
  EXPECT_FALSE(state.needsWarp({10, inf}));
  EXPECT_EQ(state.last, (DisplayPoint{10, 20})) << "a refused point keeps the earlier one";
  EXPECT_TRUE(state.needsWarp({10, 21}));
  state.reset();
  // The same point was accepted just before, so only the reset can make it needed again.
  EXPECT_TRUE(state.needsWarp({10, 21}));
}

// Away from X11 (this program runs Qt offscreen, as a native Wayland session would run on its
// own platform) the default warp reports failure, even with an X server at hand.
TEST(DefaultWarp, ReportsFailureWhenTheApplicationDoesNotRunOnX11) {
  ASSERT_NE(QGuiApplication::platformName(), "xcb");
  std::string why;
  auto display = testing::XvfbDisplay::start(320, 200, why);
  ASSERT_NE(display, nullptr) << why;
  X11PointerWarp direct(display->name());
  // Shows that the server works, so the count of 0 at the end cannot be blamed on a missing
  // display.
  EXPECT_TRUE(direct.warp({10, 10})) << "the server itself takes warps";

  setenv("DISPLAY", display->name().c_str(), 1);
  DirectCursorWarp warp;
  unsetenv("DISPLAY");
  const QUuid session = QUuid::createUuid();
  warp.enable(session, picture, std::nullopt);
  // Handled but not warped: move returns true for an enabled session, and the count of 0 is what
  // reveals the failure.
  EXPECT_TRUE(warp.move(CursorPosition(0.5, 0.5, true), session));
  EXPECT_EQ(warp.warps(), 0);
}

TEST(DefaultWarp, NoServerMeansFailure) {
  // Construction with an unreachable display must not throw; the failure shows up as false from
  // each warp.
  X11PointerWarp warp(":olvani-none");
  EXPECT_FALSE(warp.warp({10, 10}));
  EXPECT_FALSE(warp.warp({nan, 10}));
}

}  // namespace
}  // namespace olvani
