#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace olvani::platform {
namespace {

using namespace std::chrono_literals;

// Runs Qt's event loop until predicate holds; the main queue's jobs run from inside it.
bool spinUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 30s) {
  QElapsedTimer clock;
  clock.start();
  while (!predicate()) {
    if (clock.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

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

}  // namespace
}  // namespace olvani::platform
