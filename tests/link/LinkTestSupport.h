// Small helpers shared by the link tests: waiting for callbacks and counting resources.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace olvani::testing {

// Collects values from callbacks on other threads; tests wait for a count of them.
template <typename T>
class Inbox {
 public:
  void push(T value) {
    // Notifies under the lock: the waiter may destroy the inbox as soon as it sees the value.
    std::lock_guard guard(lock_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until at least count values arrived; returns whether they did in time.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return values_.size() >= count; });
  }
  std::vector<T> values() {
    std::lock_guard guard(lock_);
    return values_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    values_.clear();
  }
  std::size_t size() {
    std::lock_guard guard(lock_);
    return values_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// Descriptors open in this process.
inline int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count - 3;  // ".", ".." and the directory's own descriptor
}

// Polls until predicate holds or timeout passes: for counts that settle asynchronously (a
// queue's thread exits on its own after its last handle is gone).
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs body on queue and waits for it.
inline void onQueue(const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> body) {
  queue->sync(std::move(body));
}

}  // namespace olvani::testing
