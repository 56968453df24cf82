#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/EventLoop.h"

namespace olvani::platform {
namespace {

using namespace std::chrono_literals;

using olvani::testing::spinUntil;

TEST(QtMainQueue, JobsFromAnyThreadRunOnTheGuiThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> wrongThread{false};
  auto main = DispatchQueue::main();
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      main->async([&, i] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread() || !main->isCurrent())
          wrongThread = true;
        order.push_back(i);
      });
    }
  });
  poster.join();
  ASSERT_TRUE(spinUntil([&] { return order.size() == 100; }));
  EXPECT_FALSE(wrongThread);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(QtMainQueue, TimedJobsRunAtTheirTimeNotBefore) {
  auto main = DispatchQueue::main();
  auto start = std::chrono::steady_clock::now();
  std::vector<int> order;
  std::chrono::steady_clock::duration ranAfter{};
  main->asyncAfter(150ms, [&] {
    ranAfter = std::chrono::steady_clock::now() - start;
    order.push_back(2);
  });
  main->asyncAfter(50ms, [&] { order.push_back(1); });
  ASSERT_TRUE(spinUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(ranAfter, 150ms);
}

// A job that queues its successor at once, as a producer on another thread that never lets up
// does: each drain runs what was queued when it began, so Qt's own timers and the main queue's
// timed jobs still come in time.
TEST(QtMainQueue, EndlessStreamOfJobsLetsTheEventLoopAndTimedJobsTurn) {
  auto main = DispatchQueue::main();
  const auto start = std::chrono::steady_clock::now();
  constexpr auto stream = 5s;
  std::atomic<bool> streaming{true};
  std::function<void()> next = [&] {
    if (streaming && std::chrono::steady_clock::now() - start < stream) main->async(next);
  };
  main->async(next);

  std::chrono::steady_clock::duration qtTimerAt{}, timedJobAt{};
  bool qtTimerFired = false, timedJobRan = false;
  QTimer::singleShot(20ms, [&] {
    qtTimerAt = std::chrono::steady_clock::now() - start;
    qtTimerFired = true;
  });
  main->asyncAfter(20ms, [&] {
    timedJobAt = std::chrono::steady_clock::now() - start;
    timedJobRan = true;
  });
  EXPECT_TRUE(spinUntil([&] { return qtTimerFired && timedJobRan; }));
  streaming = false;
  // Lateness is measured for the record; the bound only tells a turning loop from one held
  // for the whole stream, with room for a busy machine.
  const auto late = [](std::chrono::steady_clock::duration at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - 20ms);
  };
  std::printf("late while streaming: Qt timer %lld ms, timed job %lld ms\n",
              static_cast<long long>(late(qtTimerAt).count()), static_cast<long long>(late(timedJobAt).count()));
  EXPECT_LT(qtTimerAt, 1s);
  EXPECT_LT(timedJobAt, 1s);
  bool drained = false;
  main->async([&] { drained = true; });
  EXPECT_TRUE(spinUntil([&] { return drained; }));
}

}  // namespace
}  // namespace olvani::platform
