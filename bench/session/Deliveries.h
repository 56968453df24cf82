// What a receiving Peer's queue has delivered, for the benchmark's thread to wait on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace olvani::bench {

class Deliveries {
 public:
  void add() {
    {
      std::lock_guard guard(lock_);
      ++count_;
    }
    changed_.notify_all();
  }
  // The session failed: waiting ends, with this reason.
  void fail(std::string why) {
    {
      std::lock_guard guard(lock_);
      if (failure_.empty()) failure_ = why.empty() ? "failed" : std::move(why);
    }
    changed_.notify_all();
  }
  // Waits until `target` deliveries have arrived; false when the session failed first.
  bool waitFor(std::uint64_t target) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return count_ >= target || !failure_.empty(); });
    return failure_.empty();
  }
  std::string failure() {
    std::lock_guard guard(lock_);
    return failure_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
  std::string failure_;
};

}  // namespace olvani::bench
