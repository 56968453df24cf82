#include "platform/dispatch/DispatchTimer.h"

namespace olvani::platform {

using Clock = std::chrono::steady_clock;

std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue, Handler handler) {
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue), std::move(handler)));
}

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, Handler handler)
    : queue_(std::move(queue)), handler_(std::move(handler)) {}

DispatchTimer::~DispatchTimer() = default;  // pending ticks hold only weak references

void DispatchTimer::schedule(Duration first, std::optional<Duration> interval, Duration /*leeway*/) {
  Clock::time_point deadline;
  std::uint64_t generation;
  {
    std::lock_guard guard(lock_);
    if (cancelled_) return;
    interval_ = interval;
    if (interval_ && *interval_ <= Duration::zero()) interval_.reset();
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(first);
    deadline_ = deadline;
    generation = ++generation_;
  }
  arm(deadline, generation);
}

void DispatchTimer::cancel() {
  Handler released;
  std::unique_lock guard(lock_);
  cancelled_ = true;
  released = std::move(handler_);
  handler_ = nullptr;
  if (!queue_->isCurrent()) idle_.wait(guard, [&] { return !running_; });
  guard.unlock();
  // What the handler captured is dropped here, outside the lock.
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void DispatchTimer::arm(Clock::time_point deadline, std::uint64_t generation) {
  std::weak_ptr<DispatchTimer> weak = weak_from_this();
  queue_->asyncAfter(deadline - Clock::now(), [weak, generation] {
    if (auto self = weak.lock()) self->tick(generation);
  });
}

void DispatchTimer::tick(std::uint64_t generation) {
  Handler handler;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard guard(lock_);
    // A tick of an earlier schedule, or one that was queued before cancel(), does nothing.
    if (cancelled_ || generation != generation_ || !handler_) return;
    handler = handler_;
    running_ = true;
    if (interval_) {
      auto interval = std::chrono::duration_cast<Clock::duration>(*interval_);
      auto now = Clock::now();
      deadline_ += interval;
      // Ticks missed while the queue was busy merge into this one.
      if (deadline_ <= now) deadline_ = now + interval;
      next = deadline_;
    }
  }
  if (next) arm(*next, generation);
  handler();
  handler = nullptr;  // its captures go before a waiting cancel() returns
  std::lock_guard guard(lock_);
  running_ = false;
  idle_.notify_all();
}

}  // namespace olvani::platform
