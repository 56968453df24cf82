/*
 * Checks the worker that runs one job at a time away from its owner queue and hands the result
 * back on that queue. Tests submit through the owner and hold a job at a future to keep the worker
 * busy for as long as they need. Promises set in the completions bring results back to the test
 * thread, which waits on them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "shared/codec/FrameCodec.h"
#include "shared/codec/FrameEncodingWorker.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

using platform::DispatchQueue;
using namespace std::chrono_literals;

// Each test gets a new owner queue and a worker bound to it; the fixture holds the creator's
// reference to the worker.
struct WorkerFixture : testing::Test {
  std::shared_ptr<DispatchQueue> owner = DispatchQueue::create("test.owner");
  std::shared_ptr<FrameEncodingWorker> worker = FrameEncodingWorker::create(owner);

  // Submits on the owner queue and returns what submit answered.
  template <class Job, class Completion>
  bool submit(Job job, Completion completion) {
    bool accepted = false;
    // The sync blocks until submit has answered, so capturing the locals by reference is sound.
    owner->sync([&] { accepted = worker->submit(std::move(job), std::move(completion)); });
    return accepted;
  }
};

TEST_F(WorkerFixture, RunsTheJobOffTheOwnerAndCompletesOnTheOwner) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::pair<int, bool>> done;
  ASSERT_TRUE(submit(
      [released, this] {
        released.wait();
        // Returns -1 if the job was run on the owner queue, which then fails the check for 42.
        return owner->isCurrent() ? -1 : 42;
      },
      [&, this](JobResult<int>& result) {
        done.set_value({result.value(), owner->isCurrent()});
      }));
  // The owner stays free while the job runs.
  bool busy = false;
  // The job is still waiting for release here. If it occupied the owner queue, this sync would
  // never return.
  owner->sync([&] { busy = worker->isBusy(); });
  EXPECT_TRUE(busy);
  release.set_value();
  auto [value, onOwner] = done.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(onOwner);
}

// Both the refused job and its completion would raise the counter, so 0 proves that neither ran.
TEST_F(WorkerFixture, SecondSubmitWhileBusyIsRefusedAndNeverRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstDone;
  std::atomic<int> secondRuns{0};
  ASSERT_TRUE(submit(
      [released] {
        released.wait();
        return 1;
      },
      [&](JobResult<int>&) { firstDone.set_value(); }));
  EXPECT_FALSE(submit([&] { return ++secondRuns; }, [&](JobResult<int>&) { ++secondRuns; }));
  release.set_value();
  firstDone.get_future().get();
  owner->sync([] {});
  EXPECT_EQ(secondRuns.load(), 0);
}

// The completion passes itself on with each new job: values 1 and 2 submit another, and 3 ends the
// chain.
TEST_F(WorkerFixture, CompletionMaySubmitTheNextJob) {
  std::promise<int> last;
  std::function<void(JobResult<int>&)> chain = [&](JobResult<int>& result) {
    const int value = result.value();
    // The worker must be idle before it calls the completion, or the submit below would be
    // refused. That call goes straight to the worker because the completion is already on the
    // owner queue.
    EXPECT_FALSE(worker->isBusy());
    if (value == 3) {
      last.set_value(value);
      return;
    }
    EXPECT_TRUE(worker->submit([value] { return value + 1; }, chain));
  };
  ASSERT_TRUE(submit([] { return 1; }, chain));
  EXPECT_EQ(last.get_future().get(), 3);
}

TEST_F(WorkerFixture, ThrownErrorReachesTheCompletionWithTheWorkerIdle) {
  std::promise<std::pair<std::string, bool>> done;
  // A 1 x 1 picture needs 4 bytes, so encoding 3 throws inside the job. The error travels in the
  // JobResult and is thrown again by value().
  ASSERT_TRUE(submit([]() -> Bytes { return FrameCodec::encode(Bytes(3), std::nullopt, 1, 1, 1); },
                     [&](JobResult<Bytes>& result) {
                       std::string message;
                       try {
                         result.value();
                       } catch (const CorvelError& error) {
                         message = error.message();
                       }
                       done.set_value({message, worker->isBusy()});
                     }));
  auto [message, busy] = done.get_future().get();
  EXPECT_EQ(message, "Invalid frame dimensions.");
  EXPECT_FALSE(busy);
}

TEST_F(WorkerFixture, WorkerLivesUntilItsCompletionWhenItsCreatorLetsGo) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> done;
  // Observes the worker's lifetime without extending it.
  std::weak_ptr<FrameEncodingWorker> weak = worker;
  ASSERT_TRUE(submit(
      [released] {
        released.wait();
        return true;
      },
      [&](JobResult<bool>& result) { done.set_value(result.value()); }));
  // Drops the creator's reference while the job is held, so only the pending work can keep the
  // worker alive.
  worker.reset();
  EXPECT_FALSE(weak.expired());
  release.set_value();
  EXPECT_TRUE(done.get_future().get());
  owner->sync([] {});
  // The last reference may go shortly after the completion has reported, so this polls for up to
  // 100 x 10 ms.
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

TEST(FrameEncodingWorkerDeathTest, SubmitOffTheOwnerQueueStopsTheProcess) {
  // The threadsafe style runs the test binary again for the child process instead of only forking
  // one that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Queue and worker are created inside the statement so that they belong to the child. Submit is
  // called from the test thread, and the error output must contain the owner queue's label.
  EXPECT_DEATH(
      {
        auto owner = DispatchQueue::create("test.owner");
        auto worker = FrameEncodingWorker::create(owner);
        worker->submit([] { return 1; }, [](JobResult<int>&) {});
      },
      "test.owner");
}

}  // namespace
}  // namespace olvani
