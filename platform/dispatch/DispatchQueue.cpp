#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace olvani::platform {

namespace {
using Clock = std::chrono::steady_clock;

struct TimedJob {
  Clock::time_point deadline;
  std::uint64_t order;  // keeps jobs with one deadline in submission order
  DispatchQueue::Job job;
  bool operator>(const TimedJob& other) const {
    return deadline != other.deadline ? deadline > other.deadline : order > other.order;
  }
};

std::atomic<std::size_t> gLiveThreads{0};
thread_local const DispatchQueue::Core* tCurrent = nullptr;

[[noreturn]] void stopProcess(const std::string& text) {
  std::fprintf(stderr, "olvani: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace

struct DispatchQueue::Core {
  explicit Core(std::string label, bool threaded) : label(std::move(label)), threaded(threaded) {}

  const std::string label;
  const bool threaded;

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> ready;
  std::priority_queue<TimedJob, std::vector<TimedJob>, std::greater<>> timed;
  std::uint64_t order = 0;
  bool released = false;
  bool running = false;                          // a thread has been started
  bool sleeping = false;                         // the queue's thread waits on `wake`
  std::function<void(Clock::time_point)> waker;  // main queue only

  // A wake-up costs a system call only when the queue's thread sleeps, and is signalled after
  // the lock is let go, so the woken thread does not wake into a lock still held and sleep
  // again. The core outlives the signal: the caller holds a handle of the queue, so its thread
  // cannot finish meanwhile.
  void submit(Job job) {
    std::function<void(Clock::time_point)> notify;
    bool asleep = false;
    {
      std::lock_guard guard(lock);
      ready.push_back(std::move(job));
      startIfNeeded();
      notify = waker;
      asleep = sleeping;
    }
    if (asleep) wake.notify_one();
    if (notify) notify(Clock::now());
  }

  void submitAt(Clock::time_point deadline, Job job) {
    std::function<void(Clock::time_point)> notify;
    bool asleep = false;
    {
      std::lock_guard guard(lock);
      timed.push(TimedJob{deadline, order++, std::move(job)});
      startIfNeeded();
      notify = waker;
      asleep = sleeping;
    }
    if (asleep) wake.notify_one();
    if (notify) notify(deadline);
  }

  // Called with lock held.
  void startIfNeeded() {
    if (!threaded || running) return;
    running = true;
    ++gLiveThreads;
    std::thread([self = selfRef.lock()] { self->run(); }).detach();
  }

  // Moves due timed jobs to the ready list; with lock held.
  void promoteDue(Clock::time_point now) {
    while (!timed.empty() && timed.top().deadline <= now) {
      // priority_queue::top is const; the job is moved out before pop.
      ready.push_back(std::move(const_cast<TimedJob&>(timed.top()).job));
      timed.pop();
    }
  }

  void run() {
    std::string name = label.substr(0, 15);  // the kernel keeps 15 characters
    pthread_setname_np(pthread_self(), name.c_str());
    tCurrent = this;
    std::unique_lock guard(lock);
    for (;;) {
      promoteDue(Clock::now());
      if (!ready.empty()) {
        Job job = std::move(ready.front());
        ready.pop_front();
        guard.unlock();
        job();
        job = nullptr;  // captures are released outside the lock: they may submit or drop queues
        guard.lock();
        continue;
      }
      if (released && timed.empty()) break;
      sleeping = true;
      if (timed.empty()) {
        wake.wait(guard);
      } else {
        // A copy: the wait reads its deadline again after waking, when a job submitted
        // meanwhile may have moved the heap's storage.
        const Clock::time_point deadline = timed.top().deadline;
        wake.wait_until(guard, deadline);
      }
      sleeping = false;
    }
    guard.unlock();
    tCurrent = nullptr;
    --gLiveThreads;
  }

  // Main queue: runs the jobs that are due when it begins on the calling thread; returns when
  // the next job falls due (now, when jobs came meanwhile). Jobs queued while it runs wait for
  // the next drain: a steady stream from other threads must still let the event loop turn.
  Clock::time_point drain() {
    const Core* previous = tCurrent;
    tCurrent = this;
    std::unique_lock guard(lock);
    promoteDue(Clock::now());
    for (std::size_t left = ready.size(); left > 0 && !ready.empty(); --left) {
      Job job = std::move(ready.front());
      ready.pop_front();
      guard.unlock();
      job();
      job = nullptr;
      guard.lock();
    }
    Clock::time_point next = !ready.empty()  ? Clock::now()
                             : timed.empty() ? Clock::time_point::max()
                                             : timed.top().deadline;
    guard.unlock();
    tCurrent = previous;
    return next;
  }

  std::weak_ptr<Core> selfRef;
};

namespace {
std::shared_ptr<DispatchQueue::Core> makeCore(std::string label, bool threaded) {
  auto core = std::make_shared<DispatchQueue::Core>(std::move(label), threaded);
  core->selfRef = core;
  return core;
}
}  // namespace

DispatchQueue::DispatchQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(makeCore(std::move(label), true)));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  // Never destroyed: jobs may still be submitted from other threads during process exit.
  static auto* queue = new std::shared_ptr<DispatchQueue>(new DispatchQueue(makeCore("olvani.main", false)));
  return *queue;
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard guard(core_->lock);
    core_->released = true;
    core_->wake.notify_all();
  }
}

const std::string& DispatchQueue::label() const noexcept {
  return core_->label;
}

void DispatchQueue::async(Job job) {
  core_->submit(std::move(job));
}

void DispatchQueue::asyncAfter(Duration delay, Job job) {
  if (delay <= Duration::zero()) return core_->submit(std::move(job));
  core_->submitAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), std::move(job));
}

void DispatchQueue::sync(Job job) {
  if (isCurrent()) stopProcess("sync onto the current queue " + core_->label);
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  std::exception_ptr failure;
  core_->submit([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard guard(doneLock);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock guard(doneLock);
  doneSignal.wait(guard, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

bool DispatchQueue::isCurrent() const noexcept {
  return tCurrent == core_.get();
}

void DispatchQueue::require(std::string_view operation) const {
  if (isCurrent()) return;
  const Core* running = tCurrent;
  stopProcess(std::string(operation) + " must run on queue " + core_->label + ", but ran on " +
              (running ? running->label : std::string("a thread of no queue")));
}

std::size_t DispatchQueue::liveThreads() noexcept {
  return gLiveThreads.load();
}

bool MainQueue::runMainUntil(const std::function<bool()>& predicate, DispatchQueue::Duration timeout) {
  auto& core = *DispatchQueue::main()->core_;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    Clock::time_point next = core.drain();
    if (predicate()) return true;
    auto now = Clock::now();
    if (now >= end) return false;
    // Wait for a new job, the next timed job, or a short slice so the predicate is seen even
    // when it changes without a main-queue job.
    auto until = std::min({next, end, now + std::chrono::milliseconds(5)});
    std::unique_lock guard(core.lock);
    if (core.ready.empty()) {
      core.sleeping = true;
      core.wake.wait_until(guard, until);
      core.sleeping = false;
    }
  }
}

MainQueue::Clock::time_point MainQueue::drainMain() {
  return DispatchQueue::main()->core_->drain();
}

std::size_t MainQueue::waiting() {
  auto& core = *DispatchQueue::main()->core_;
  std::lock_guard guard(core.lock);
  return core.ready.size() + core.timed.size();
}

void MainQueue::setWaker(std::function<void(Clock::time_point)> waker) {
  auto& core = *DispatchQueue::main()->core_;
  std::lock_guard guard(core.lock);
  core.waker = std::move(waker);
}

void MainQueue::adoptCurrentThread() {
  tCurrent = DispatchQueue::main()->core_.get();
}

}  // namespace olvani::platform
