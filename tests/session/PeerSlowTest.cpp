// SLOW: the session's real timers on the real clock, 12 to 21 seconds each. Each test is its
// own CTest entry, so they run side by side; they stay out of the ThreadSanitizer run, whose
// concurrent Peer tests cover the same code against a clock the test moves.
#include <gtest/gtest.h>

#include "tests/session/SessionTestSupport.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class SlowPeerPair : public PeerPairSession {};

TEST_F(SlowPeerPair, HeartbeatKeepsAnIdleSessionAlivePastTwentySeconds) {
  ASSERT_TRUE(viewerEvents.ready.waitFor(1));
  ASSERT_TRUE(hostEvents.ready.waitFor(1));
  EXPECT_EQ(viewerEvents.closeReason(21s), "") << "the idle session closed";
  EXPECT_EQ(hostEvents.closes.size(), 0u);
  onQueue(queue, [&] {
    // Pings every 2 s reach the Viewer and its pongs the Host (without them both would read
    // about 21 s; the margin allows for a loaded machine).
    EXPECT_LT(viewer->silentSeconds(), 4.5);
    EXPECT_LT(host->silentSeconds(), 4.5);
  });
}

class SlowViewer : public ViewerSession {};

TEST_F(SlowViewer, FrozenHostClosesWithTheSilenceReasonAfterFifteenSeconds) {
  establish();
  const auto established = Clock::now();
  // The Host stays connected and says nothing more.
  std::this_thread::sleep_for(6s);
  onQueue(queue, [&] { EXPECT_GT(peer->silentSeconds(), Peer::staleAfter); });
  const std::string reason = events.closeReason(15s);
  const double elapsed = secondsSince(established);
  // The socket's read gives up at 15 s; the watchdog's tick would come by 17 s. Either way the
  // user reads the silence reason, never a socket error.
  EXPECT_EQ(reason, Peer::silentReason());
  EXPECT_GE(elapsed, 14.5);
  EXPECT_LE(elapsed, 17.5);
}

TEST_F(SlowViewer, ClientThatOnlySendsItsKeyIsClosedAfterTenSeconds) {
  const auto started = Clock::now();
  pairAsHost();
  const std::string reason = events.closeReason(15s);
  const double elapsed = secondsSince(started);
  EXPECT_EQ(reason, Peer::silentReason());
  EXPECT_GE(elapsed, 9.5);
  EXPECT_LE(elapsed, 12.5);
}

}  // namespace
}  // namespace olvani
