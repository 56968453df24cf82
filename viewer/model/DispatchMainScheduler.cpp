/*
 * Implements the main-thread scheduler on the main dispatch queue: one-off jobs, delayed jobs and
 * repeating ticks all run there. Callers give times in seconds, which are converted to nanoseconds
 * before they reach the queue or a timer.
 */
#include "viewer/model/DispatchMainScheduler.h"

#include <chrono>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Uptime.h"

namespace olvani {
namespace {

using platform::DispatchQueue;
using platform::DispatchTimer;

std::chrono::nanoseconds duration(double seconds) {
  // The cast drops any fraction of a nanosecond; 0.25 seconds becomes 250,000,000.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

class DispatchMainScheduler : public MainScheduler {
 public:
  std::uint64_t uptimeNanoseconds() const override { return platform::uptimeNanoseconds(); }
  void async(Job job) override { DispatchQueue::main()->async(std::move(job)); }
  void after(double seconds, Job job) override { DispatchQueue::main()->asyncAfter(duration(seconds), std::move(job)); }
  std::unique_ptr<Timer> repeating(double first, double interval, double leeway, Job tick) override {
    auto timer = DispatchTimer::create(DispatchQueue::main(), std::move(tick));
    timer->schedule(duration(first), duration(interval), duration(leeway));
    // The caller owns the returned handle and must keep it for as long as ticks are wanted, since
    // destroying it cancels the timer.
    return std::make_unique<MainTimer>(std::move(timer));
  }
  void requireMain(const char* operation) const override { DispatchQueue::main()->require(operation); }

 private:
  class MainTimer : public Timer {
   public:
    explicit MainTimer(std::shared_ptr<DispatchTimer> timer) : timer_(std::move(timer)) {}
    // Cancels even after an explicit cancel, so the timer may be cancelled twice.
    ~MainTimer() override { timer_->cancel(); }
    void cancel() override { timer_->cancel(); }

   private:
    std::shared_ptr<DispatchTimer> timer_;
  };
};

}  // namespace

std::shared_ptr<MainScheduler> dispatchMainScheduler() {
  return std::make_shared<DispatchMainScheduler>();
}

}  // namespace olvani
