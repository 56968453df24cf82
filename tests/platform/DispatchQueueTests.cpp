/*
 * Exercises the serial queues, timers, read sources and the parallel loop of the platform layer
 * with real threads. Jobs, timer ticks and read handlers run on a queue's own thread, while the
 * main queue runs jobs only when a test pumps it. The test thread therefore watches through
 * atomics, or reads plain variables after a sync() that orders them. Many handlers capture locals
 * by reference, so a test has to cancel or drain its work before it returns. Timing checks use
 * lower bounds or long polling limits, so that a loaded machine does not fail them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/ConcurrentPerform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/ReadSource.h"

using namespace olvani::platform;
using namespace std::chrono_literals;

namespace {

// Waits (without the main queue) until predicate holds or the time is up.
template <typename P>
bool eventually(P predicate, std::chrono::milliseconds timeout = 5000ms) {
  // The steady clock keeps the limit right if the wall clock is set meanwhile. The predicate runs
  // on the calling thread, so it must read atomics or take a lock. It gets one last try after the
  // limit, which counts a change that came during the final sleep.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return predicate();
}

// The queue runs one job at a time in order, so when this empty job has run, the jobs submitted
// before it are finished. Jobs with a later deadline are not covered.
void drain(const std::shared_ptr<DispatchQueue>& queue) {
  queue->sync([] {});
}

}  // namespace

TEST(DispatchQueue, RunsJobsInSubmissionOrderOnItsOwnThread) {
  auto queue = DispatchQueue::create("test.order");
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 1000; ++i) {
    // The vector and the set need no lock: the jobs do not overlap, and drain() makes their writes
    // visible before the test reads them.
    queue->async([&, i] {
      seen.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  }
  drain(queue);
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(DispatchQueue, KnowsWhetherItIsCurrent) {
  auto a = DispatchQueue::create("test.a");
  auto b = DispatchQueue::create("test.b");
  EXPECT_FALSE(a->isCurrent());
  // Each flag starts with the opposite of its expected value, so a job that did not run shows up
  // as a failure.
  bool aInA = false, bInA = true, aInsideSyncToB = true, bInsideSyncToB = false;
  a->sync([&] {
    aInA = a->isCurrent();
    bInA = b->isCurrent();
    // While this runs, queue a is blocked waiting for b, yet a does not count as current inside
    // b's job.
    b->sync([&] {
      aInsideSyncToB = a->isCurrent();
      bInsideSyncToB = b->isCurrent();
    });
  });
  EXPECT_TRUE(aInA);
  EXPECT_FALSE(bInA);
  EXPECT_FALSE(aInsideSyncToB);
  EXPECT_TRUE(bInsideSyncToB);
}

TEST(DispatchQueue, SyncWaitsForTheJobAndRethrowsItsFailure) {
  auto queue = DispatchQueue::create("test.sync");
  std::atomic<bool> ran{false};
  // Keeps the queue busy, so that sync() really has to wait; the check after it does no polling.
  queue->async([] { std::this_thread::sleep_for(20ms); });
  queue->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
  // The exception is thrown on the queue's thread and has to reach the caller of sync() there, not
  // end the process.
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue goes on after a failed job.
  bool after = false;
  queue->sync([&] { after = true; });
  EXPECT_TRUE(after);
}

TEST(DispatchQueue, AsyncAfterRunsJobsByDeadline) {
  auto queue = DispatchQueue::create("test.after");
  std::mutex lock;
  std::vector<int> seen;
  // Builds a job that notes its number. The lock is needed because the test thread reads the
  // vector while jobs may still be adding to it.
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard guard(lock);
      seen.push_back(v);
    };
  };
  auto start = std::chrono::steady_clock::now();
  // The plain job goes first: queued after the 20 ms ones, it could rightly follow them when a
  // loaded machine holds this thread back for 20 ms in between.
  queue->async(record(0));
  queue->asyncAfter(400ms, record(3));  // far enough apart to survive a loaded machine
  queue->asyncAfter(20ms, record(1));
  // The same delay as the job before it, so the two have to keep their order of submission, while
  // job 3, submitted earlier, runs last.
  queue->asyncAfter(20ms, record(2));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return seen.size() == 4;
  }));
  // The start was taken before the first submission, so the 400 ms job cannot rightly have run any
  // sooner than this.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DispatchQueueDeathTest, SyncOntoTheCurrentQueueStopsTheProcessWithItsLabel) {
  // The threadsafe style starts the test program anew for the death check, instead of going on in
  // a forked copy of a process that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::create("test.self-sync");
        queue->sync([&] { queue->sync([] {}); });
      },
      "test.self-sync");
}

TEST(DispatchQueueDeathTest, ConfinedOperationElsewhereStopsTheProcessWithTheLabel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = DispatchQueue::create("test.confined");
  queue->sync([&] { OLV_REQUIRE_QUEUE(*queue); });  // fine on its own queue
  EXPECT_DEATH(OLV_REQUIRE_QUEUE(*queue), "must run on queue test.confined");
}

TEST(DispatchQueue, CanBeReleasedFromItsOwnJobAndItsThreadEnds) {
  // Threads of queues that earlier tests released may still be ending and leave the count below
  // this: the queue's own thread is watched by its id, the count only for not keeping it.
  const auto baseline = DispatchQueue::liveThreads();
  // Order of the handover: the job starts and waits, the test drops its handle, then lets the job
  // go on. That makes the job's copy the last one for certain.
  std::promise<void> handedOver;
  std::promise<pid_t> done;
  {
    auto queue = DispatchQueue::create("test.release");
    auto handedOverFuture = handedOver.get_future().share();
    queue->async([q = queue, handedOverFuture, &done]() mutable {
      handedOverFuture.wait();
      q.reset();  // the last handle goes while its job runs on that very queue
      // Runs after the queue's last handle is gone, so it also shows that a job can finish on a
      // released queue. The thread id is what the check below looks for.
      done.set_value(::gettid());
    });
    queue.reset();
    handedOver.set_value();
  }
  auto thread = done.get_future();
  ASSERT_EQ(thread.wait_for(5s), std::future_status::ready);
  // Linux lists each live thread of the process as a folder here, and the folder disappears when
  // the thread has ended.
  const std::string task = "/proc/self/task/" + std::to_string(thread.get());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(task); })) << "the queue's thread still runs";
  EXPECT_TRUE(eventually([&] { return DispatchQueue::liveThreads() <= baseline; }));
}

TEST(DispatchQueue, ReleasedQueueFinishesSubmittedJobsFirst) {
  std::atomic<int> count{0};
  {
    auto queue = DispatchQueue::create("test.finish");
    for (int i = 0; i < 10; ++i) queue->async([&] { ++count; });
    // Not yet due when the handle goes out of scope, so the release has to wait for delayed jobs
    // too: 10 + 1 = 11.
    queue->asyncAfter(30ms, [&] { ++count; });
  }
  EXPECT_TRUE(eventually([&] { return count == 11; }));
}

TEST(MainQueue, RunsItsJobsOnlyWhilePumped) {
  auto main = DispatchQueue::main();
  std::atomic<bool> ran{false};
  bool wasCurrent = false;
  main->async([&] {
    wasCurrent = DispatchQueue::main()->isCurrent();
    ran = true;
  });
  // Time enough for a background thread to run the job, if the main queue had one.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(MainQueue::runMainUntil([&] { return ran.load(); }, 2s));
  EXPECT_TRUE(wasCurrent);
  // The test thread pumped the queue a moment ago, but outside a job the queue is not current on
  // it.
  EXPECT_FALSE(main->isCurrent());
}

TEST(MainQueue, SyncFromAnotherQueueWaitsForThePump) {
  auto queue = DispatchQueue::create("test.to-main");
  std::atomic<bool> returned{false};
  queue->async([&] {
    // Blocks the other queue's thread until the test thread pumps, so the test must not wait for
    // that queue in any other way.
    DispatchQueue::main()->sync([] {});
    returned = true;
  });
  EXPECT_TRUE(MainQueue::runMainUntil([&] { return returned.load(); }, 2s));
}

TEST(DispatchTimer, RepeatsAtItsInterval) {
  auto queue = DispatchQueue::create("test.timer");
  std::atomic<int> ticks{0};
  std::atomic<bool> onQueue{true};
  auto timer = DispatchTimer::create(queue, [&] {
    if (!queue->isCurrent()) onQueue = false;
    ++ticks;
  });
  timer->schedule(0ms, 5ms);
  EXPECT_TRUE(eventually([&] { return ticks >= 5; }));
  // cancel() waits for a handler that is still running, so the captured locals stay valid until
  // the handler is done with them.
  timer->cancel();
  EXPECT_TRUE(onQueue);
}

TEST(DispatchTimer, NothingRunsAfterCancelReturns) {
  auto queue = DispatchQueue::create("test.timer-cancel");
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> lateTick{false};
    auto timer = DispatchTimer::create(queue, [&] {
      if (cancelled) lateTick = true;
    });
    timer->schedule(0ms, 1ms);
    // Shifts the moment of cancelling from 0 to 900 microseconds in steps of 100, so that the
    // rounds hit different points of the 1 ms interval.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
    // The handler may be running right now; it must not start again once cancel() returned.
    queue->sync([&] {
      // On the queue no handler can be running at the same time, so the flag is set before another
      // tick could start. Set from the test thread, it might miss a tick that began in between.
      timer->cancel();
      cancelled = true;
    });
    // Three intervals, long enough for a stray tick to be queued; drain() then lets it run before
    // the flag is read.
    std::this_thread::sleep_for(3ms);
    drain(queue);
    EXPECT_FALSE(lateTick) << "round " << round;
  }
}

TEST(DispatchTimer, CancelFromAnotherThreadWaitsForTheHandlerThatStarted) {
  auto queue = DispatchQueue::create("test.timer-cancel-elsewhere");
  std::atomic<bool> started{false};
  std::atomic<bool> cancelling{false};
  std::atomic<bool> finished{false};
  auto timer = DispatchTimer::create(queue, [&] {
    started = true;
    while (!cancelling) std::this_thread::yield();
    // Work that is still going on when cancel() is called.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Without an interval the timer fires once.
  timer->schedule(0ms);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The handler spins until this is set and then works for another 50 ms, so cancel() normally
  // finds it in the middle of its work.
  cancelling = true;
  timer->cancel();
  EXPECT_TRUE(finished) << "cancel() returned while the handler still ran";
}

TEST(DispatchTimer, CancelFromItsOwnHandlerDoesNotWaitForItself) {
  auto queue = DispatchQueue::create("test.timer-cancel-self");
  std::shared_ptr<DispatchTimer> timer;
  std::atomic<int> ticks{0};
  timer = DispatchTimer::create(queue, [&] {
    ++ticks;
    // Waiting for the running handler, as a cancel from another thread does, would never end here,
    // since that handler is the caller.
    timer->cancel();
  });
  timer->schedule(0ms, 1ms);
  ASSERT_TRUE(eventually([&] { return ticks > 0; }));
  // The count may rise before the handler has reached cancel(); draining waits for the handler to
  // end, and a tick queued behind it would show up as a second one.
  drain(queue);
  EXPECT_EQ(ticks.load(), 1);
}

TEST(DispatchTimer, RescheduleFromTheHandlerReplacesTheSchedule) {
  auto queue = DispatchQueue::create("test.timer-reschedule");
  std::atomic<int> ticks{0};
  std::shared_ptr<DispatchTimer> timer;
  std::vector<std::chrono::steady_clock::time_point> when;
  timer = DispatchTimer::create(queue, [&] {
    when.push_back(std::chrono::steady_clock::now());
    // The third tick has index 2, so the gap between entries 2 and 3 is the first one under the
    // new schedule: about 200 ms instead of 2.
    if (++ticks == 3) timer->schedule(200ms, 200ms);  // switch from fast ticks to slow ones
  });
  timer->schedule(0ms, 2ms);
  ASSERT_TRUE(eventually([&] { return ticks >= 4; }));
  // Cancelling on the queue also orders the handler's writes to the vector before the reads below.
  queue->sync([&] { timer->cancel(); });
  ASSERT_GE(when.size(), 4u);
  EXPECT_GE(when[3] - when[2], 190ms);
}

TEST(DispatchTimer, TicksDoNotPileUpBehindASlowHandler) {
  auto queue = DispatchQueue::create("test.timer-slow");
  std::atomic<int> ticks{0};
  auto timer = DispatchTimer::create(queue, [&] {
    ++ticks;
    std::this_thread::sleep_for(50ms);
  });
  auto start = std::chrono::steady_clock::now();
  timer->schedule(0ms, 1ms);
  // At one tick per millisecond about 300 would come due, but the handler has room for about six
  // calls.
  std::this_thread::sleep_for(300ms);
  queue->sync([&] { timer->cancel(); });
  // Taken after the cancel, so it covers the last call as well. With 310 ms elapsed the limit is
  // 310 / 50 + 1 = 7, the extra one being the call that starts at time zero.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Each handler call takes 50 ms; missed ticks merge instead of queueing up.
  EXPECT_LE(ticks.load(), elapsed.count() / 50 + 1);
  const int atCancel = ticks;
  std::this_thread::sleep_for(20ms);
  drain(queue);
  EXPECT_EQ(ticks.load(), atCancel);
}

TEST(DispatchTimer, DroppingTheLastHandleStopsIt) {
  auto queue = DispatchQueue::create("test.timer-drop");
  std::atomic<int> ticks{0};
  auto timer = DispatchTimer::create(queue, [&] { ++ticks; });
  timer->schedule(0ms, 1ms);
  ASSERT_TRUE(eventually([&] { return ticks > 0; }));
  // Dropped on the queue, where no handler can be running, so the count read next is final.
  queue->sync([&] { timer.reset(); });
  const int atDrop = ticks;
  std::this_thread::sleep_for(10ms);
  drain(queue);
  EXPECT_EQ(ticks.load(), atDrop);
}

namespace {
// A non-blocking pipe that closes just its write end. The read end is watched by a source, so the
// cancel handler closes it, once the source has finished with it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (write >= 0) close(write);
  }
  // Expects the whole block to be taken in one write, which holds for the few bytes used here in a
  // pipe with room.
  void put(std::size_t count) {
    std::vector<char> bytes(count, 'x');
    ASSERT_EQ(::write(write, bytes.data(), count), static_cast<ssize_t>(count));
  }
};
}  // namespace

TEST(ReadSource, IsLevelTriggeredAndNeverOverlapsItself) {
  auto queue = DispatchQueue::create("test.source");
  Pipe pipe;
  std::atomic<int> reads{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> closed{false};
  auto source = ReadSource::create(
      pipe.read, queue,
      [&] {
        // Counts the handlers now inside; the short sleep below widens the window in which a
        // second one would be caught.
        if (++inside > 1) overlapped = true;
        char byte;
        if (::read(pipe.read, &byte, 1) == 1) ++reads;  // one byte per call: the rest stays pending
        std::this_thread::sleep_for(100us);
        --inside;
      },
      [&] {
        close(pipe.read);
        closed = true;
      });
  // One write of 100 bytes, read one byte per call, needs 100 calls. A source that reported just
  // new data would stop after the first.
  pipe.put(100);
  EXPECT_TRUE(eventually([&] { return reads == 100; }));
  pipe.put(5);
  EXPECT_TRUE(eventually([&] { return reads == 105; }));
  EXPECT_FALSE(overlapped);
  source->cancel();
  // Wait for the cancel handler: it uses the pipe and the flag, which live on this stack.
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
}

// A handler that backs off is not called during its pause, however readable the descriptor
// stays, and is called again after it.
TEST(ReadSource, SuspendedForAPauseWakesAgainAfterIt) {
  auto queue = DispatchQueue::create("test.source-pause");
  Pipe pipe;
  std::atomic<int> calls{0};
  // Zero means that the second call has not recorded its time yet.
  std::atomic<std::int64_t> secondAfter{0};
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<ReadSource> source;
  // Made on the queue, where its handler reads it.
  queue->sync([&] {
    source = ReadSource::create(
        pipe.read, queue,
        [&] {
          if (++calls == 1) {
            source->suspendFor(200ms);  // leaves the byte unread
            return;
          }
          secondAfter =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
          char byte;
          (void)::read(pipe.read, &byte, 1);
        },
        [&] { close(pipe.read); });
  });
  pipe.put(1);
  // The second call counts itself before it records its time: wait for the time.
  EXPECT_TRUE(eventually([&] { return secondAfter.load() != 0; }));
  // The second call reads the single byte, so nothing stays readable for a third.
  EXPECT_EQ(calls, 2);
  // The start lies before the pause began, so a full pause cannot measure less than 200.
  EXPECT_GE(secondAfter.load(), 200);
  queue->sync([&] { source->cancel(); });
  // The cancel handler, which closes this test's pipe, runs on the queue after cancel(): it must
  // be done before the pipe and the test's stack go.
  drain(queue);
}

TEST(ReadSource, CancelWhileAHandlerRunsWaitsForItAndRunsTheCancelHandlerOnce) {
  auto queue = DispatchQueue::create("test.source-cancel");
  Pipe pipe;
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> handlerDone{false};
  std::atomic<int> handlerCalls{0};
  std::atomic<int> cancelCalls{0};
  std::atomic<bool> cancelAfterHandler{false};
  // Made without a cancel handler, to show that one can be set later, up to the cancel.
  auto source = ReadSource::create(pipe.read, queue, [&] {
    if (++handlerCalls == 1) {
      entered.set_value();
      // Holds the handler open, so that both cancel() calls below fall while it runs.
      releaseFuture.wait();
    }
    handlerDone = true;
  });
  source->setCancelHandler([&] { ++cancelCalls; });  // replaced below
  source->setCancelHandler([&] {
    cancelAfterHandler = handlerDone.load();
    ++cancelCalls;
    close(pipe.read);
  });
  pipe.put(1);  // never read: the descriptor stays readable
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  source->cancel();
  source->cancel();
  source->setCancelHandler([&] { cancelCalls += 100; });  // too late: ignored
  std::this_thread::sleep_for(5ms);
  // The handler is still blocked, so the cancel handler must not have run; otherwise it could
  // close a descriptor still in use.
  EXPECT_EQ(cancelCalls.load(), 0);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return cancelCalls.load() == 1; }));
  // Gives a second, wrong run of either handler the chance to happen before the counts are read.
  drain(queue);
  EXPECT_TRUE(cancelAfterHandler);
  EXPECT_EQ(handlerCalls.load(), 1);  // still readable, yet nothing started after cancel()
  EXPECT_EQ(cancelCalls.load(), 1);
}

TEST(ReadSource, CancelFromItsOwnHandlerStopsFurtherCalls) {
  auto queue = DispatchQueue::create("test.source-self");
  Pipe pipe;
  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  // Hands the source to its own handler across threads: get() waits until the test has stored it.
  std::promise<std::shared_ptr<ReadSource>> created;
  auto self = created.get_future().share();
  auto source = ReadSource::create(
      pipe.read, queue,
      [&] {
        ++calls;
        // None of the ten bytes is read, so the descriptor stays readable and a source that went
        // on would call again.
        self.get()->cancel();
      },
      [&] {
        close(pipe.read);
        cancelled = true;
      });
  created.set_value(source);
  pipe.put(10);
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  drain(queue);
  EXPECT_EQ(calls.load(), 1);
}

TEST(ConcurrentPerform, CallsEveryIndexOnceAndReturnsWhenAllAreDone) {
  std::vector<std::atomic<int>> hits(1000);
  // The counters are read right after the call without polling, so the call must not return before
  // the last index is done.
  concurrentPerform(hits.size(), [&](std::size_t i) { ++hits[i]; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(ConcurrentPerform, RunsNoMoreThanTheWidthAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  concurrentPerform(
      64,
      [&](std::size_t) {
        int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. When the exchange fails, seen receives the current
        // value and the loop ends if that is already as large. For example, with most at 1 and now
        // at 2, one thread stores 2 and another holding 2 then stops.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(200us);
        --inside;
      },
      2);
  EXPECT_LE(most.load(), 2);
}

TEST(ConcurrentPerform, NestedCallsFinish) {
  std::atomic<int> total{0};
  // Each outer call is itself waiting for an inner loop. If the inner loops needed threads that
  // the outer ones occupy, this would hang instead of reaching 16 * 16 = 256.
  concurrentPerform(16, [&](std::size_t) { concurrentPerform(16, [&](std::size_t) { ++total; }); });
  EXPECT_EQ(total.load(), 256);
}

TEST(ConcurrentPerform, RethrowsAFailureAfterEveryCallFinished) {
  std::atomic<int> finished{0};
  EXPECT_THROW(concurrentPerform(32,
                                 [&](std::size_t i) {
                                   if (i == 5) throw std::runtime_error("bad tile");
                                   std::this_thread::sleep_for(100us);
                                   ++finished;
                                 }),
               std::runtime_error);
  // Index 5 throws before it counts, so 32 - 1 = 31 calls finish. The failure neither skips the
  // remaining indexes nor reaches the caller while calls still use the local counter.
  EXPECT_EQ(finished.load(), 31);
}
