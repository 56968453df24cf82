// Serial queues: the one event layer every subsystem runs on.
//
// A serial queue runs its jobs one at a time, in the order they were submitted, on a thread of
// its own (jobs may block for seconds: socket reads wait up to 15 s). Objects confined to a
// queue check on entry that they run there (`require`), and that check stays on in release
// builds: a confined operation called from elsewhere stops the process with the queue's label.
//
// Ownership: queues are shared. The last handle may be dropped anywhere, even from one of the
// queue's own jobs; the thread then finishes the jobs already submitted (timed ones at their
// time) and exits by itself. Nothing ever joins a queue's thread, so dropping one never waits.
//
// The main queue has no thread of its own: whoever owns the main thread drains it. Tests pump
// it with `runMainUntil`; the application installs a waker that asks its event loop to call
// `drainMain` (see MainQueue below).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace olvani::platform {

class DispatchQueue {
 public:
  using Job = std::function<void()>;
  using Duration = std::chrono::nanoseconds;

  // A serial queue with its own thread, started on the first job.
  static std::shared_ptr<DispatchQueue> create(std::string label);
  // The process's main queue.
  static std::shared_ptr<DispatchQueue> main();

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const noexcept;

  // Runs job on the queue after every job submitted before it.
  void async(Job job);
  // Runs job on the queue once delay has passed (measured on the monotonic clock).
  void asyncAfter(Duration delay, Job job);
  // Runs job on the queue and waits for it; rethrows what the job threw. Calling it from the
  // queue itself would deadlock, so it stops the process instead.
  void sync(Job job);

  // Whether the calling code runs on this queue.
  bool isCurrent() const noexcept;
  // Stops the process, naming the queue and the operation, unless the caller runs on this queue.
  void require(std::string_view operation) const;

  // Threads of serial queues that are still running (tests check they return to a baseline).
  static std::size_t liveThreads() noexcept;

  struct Core;

 private:
  explicit DispatchQueue(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  friend class MainQueue;
};

// Draining the main queue. Exactly one thread at a time may drain it, and while it does the
// main queue counts as current there.
class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs the main queue's jobs on the calling thread until predicate holds or timeout passes;
  // returns whether predicate held. For tests and tools without an event loop.
  static bool runMainUntil(const std::function<bool()>& predicate, DispatchQueue::Duration timeout);
  // Runs the jobs that are due as it begins (not those they, or other threads, queue meanwhile);
  // returns when the next job falls due: now when some wait already, Clock::time_point::max()
  // when none waits. For an event loop that owns the main thread, which turns in between.
  static Clock::time_point drainMain();
  // The jobs queued on the main queue that have not run yet, timed ones included (any thread):
  // how far the main thread is behind.
  static std::size_t waiting();
  // Called (from any thread) whenever the main queue gains a job due at the given time; the
  // event loop then arranges a call of drainMain at that time. Install once, before use.
  static void setWaker(std::function<void(Clock::time_point)> waker);
  // Marks the calling thread as the main thread for good (an event loop that drains the main
  // queue from its own callbacks).
  static void adoptCurrentThread();
};

}  // namespace olvani::platform

// Stops the process unless the caller runs on `queue` (a DispatchQueue or a pointer to one).
#define OLV_REQUIRE_QUEUE(queue) ((queue).require(__func__))
