// Timers on a serial queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/DispatchQueue.h"

namespace olvani::platform {

// Calls its handler on its queue at a first deadline and then, when an interval is given,
// repeatedly. Ticks never pile up: a tick that falls due while the handler still runs (or
// while the queue is busy) is merged into one call. `schedule` may be called again at any time,
// also from the handler, and replaces the earlier schedule. After `cancel()` returns no handler
// runs: called from another thread, it waits for a handler that has already started (so a
// handler must not wait for the thread that cancels it); called on the timer's own queue, no
// handler can be running but the caller itself. Dropping the last handle cancels the timer.
// Leeway is accepted for the callers' intent; the timer fires on time.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  using Duration = DispatchQueue::Duration;
  using Handler = std::function<void()>;

  static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue, Handler handler);
  ~DispatchTimer();

  void schedule(Duration first, std::optional<Duration> interval = std::nullopt, Duration leeway = Duration::zero());
  void cancel();
  bool isCancelled() const;

 private:
  DispatchTimer(std::shared_ptr<DispatchQueue> queue, Handler handler);
  void arm(std::chrono::steady_clock::time_point deadline, std::uint64_t generation);
  void tick(std::uint64_t generation);

  std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex lock_;
  Handler handler_;
  std::optional<Duration> interval_;
  std::chrono::steady_clock::time_point deadline_{};
  std::uint64_t generation_ = 0;
  bool cancelled_ = false;
  bool running_ = false;  // a handler has started and not returned
  std::condition_variable idle_;
};

}  // namespace olvani::platform
