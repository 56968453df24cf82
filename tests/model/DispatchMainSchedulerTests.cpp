// The model's main queue in the application: platform/dispatch's main queue on Qt's event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/EventLoop.h"
#include "viewer/model/DispatchMainScheduler.h"

namespace olvani {
namespace {

using olvani::testing::spinUntil;

TEST(DispatchMainScheduler, JobsFromOtherThreadsAndTimedJobsRunOnTheEventLoop) {
  auto main = dispatchMainScheduler();
  main->requireMain("test");  // the GUI thread is the main queue
  std::vector<int> order;
  std::uint64_t start = main->uptimeNanoseconds();
  std::uint64_t timedAt = 0;
  main->after(0.05, [&] {
    timedAt = main->uptimeNanoseconds();
    order.push_back(3);
  });
  std::thread other([&] {
    main->async([&] { order.push_back(1); });
    main->async([&] { order.push_back(2); });
  });
  other.join();
  ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(timedAt - start, 50'000'000u);
}

TEST(DispatchMainScheduler, ARepeatingTimerTicksUntilCancelled) {
  auto main = dispatchMainScheduler();
  int ticks = 0;
  std::unique_ptr<MainScheduler::Timer> timer;
  timer = main->repeating(0.01, 0.01, 0.002, [&] {
    if (++ticks == 3) timer->cancel();
  });
  ASSERT_TRUE(spinUntil([&] { return ticks == 3; }));
  // A job queued after the cancel runs after any tick that could still come.
  bool flushed = false;
  main->after(0.05, [&] { flushed = true; });
  ASSERT_TRUE(spinUntil([&] { return flushed; }));
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace olvani
