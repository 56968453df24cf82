// Pointer positions from the pointer channel's own queue while the main queue runs.
#include <gtest/gtest.h>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/model/ModelTestSupport.h"

namespace olvani {
namespace {

using testing::ModelHarness;
using testing::session;

// The pointer queue calls the cursor callback while this thread drains the main queue, so both
// sides run at once. Positions may be merged on the way to the renderer, but each must still warp
// the pointer.
TEST(ViewerModelPointerThread, EveryPositionWarpsAndEachMainHopCarriesTheNewest) {
  ModelHarness h;
  h.defaults.setBool("viewerShowedPicture", true);
  h.makeStartedAndChecked();
  h.engineStarts(1);
  h.renderer->warp->enable(session(1), DirectCursorWarp::Mapping{0, 0, 10000, 10000}, std::nullopt);
  h.log.take();
  auto cursor = h.engine->callbacks.cursor;
  // Counted as a difference, since starting the session has already queued work on main.
  std::size_t hopsBefore = h.main->asyncCount();

  constexpr int count = 5000;
  std::atomic<bool> done{false};
  auto pointerQueue = platform::DispatchQueue::create("test.pointer");
  pointerQueue->async([&] {
    for (int i = 1; i <= count; ++i) cursor(session(1), CursorPosition(i / double(count), 0.5, true));
    done = true;
  });
  while (!done) h.main->runDue();
  // done is set after the last cursor call, so the loop may end with one hop still queued; this
  // run delivers it.
  h.main->runDue();

  std::vector<std::string> moves = h.log.take();
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), "renderer1.moveCursor(1.00)") << "the last position of the burst arrives";
  EXPECT_EQ(h.main->asyncCount() - hopsBefore, moves.size()) << "one hop per delivered position, never more";
  std::lock_guard guard(h.warpLock);
  EXPECT_EQ(h.warps.size(), static_cast<std::size_t>(count)) << "each position moved the pointer on its own queue";
}

}  // namespace
}  // namespace olvani
