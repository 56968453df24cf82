#include "platform/dispatch/ConcurrentPerform.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace olvani::platform {

namespace {
std::size_t processorCount() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// A fixed set of workers taking jobs in order. It lives until the process ends.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::thread([this] { run(); }).detach();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "olvani.workers");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

WorkerPool& pool() {
  // The caller takes part in every iteration, so the pool needs one worker fewer than processors.
  static auto* workers = new WorkerPool(std::max<std::size_t>(1, processorCount() - 1));
  return *workers;
}

struct Iteration {
  std::size_t iterations = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::condition_variable idle;
  std::size_t active = 0;
  bool closed = false;  // no helper may join once the caller has finished its share
  std::exception_ptr failure;

  void work() {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= iterations) return;
      try {
        (*body)(i);
      } catch (...) {
        std::lock_guard guard(lock);
        if (!failure) failure = std::current_exception();
      }
    }
  }
};
}  // namespace

std::size_t concurrentWidth() {
  return processorCount();
}

void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body, std::size_t width) {
  if (iterations == 0) return;
  std::size_t lanes = std::min(iterations, width ? width : concurrentWidth());
  if (lanes <= 1) {
    for (std::size_t i = 0; i < iterations; ++i) body(i);
    return;
  }
  auto state = std::make_shared<Iteration>();
  state->iterations = iterations;
  state->body = &body;
  for (std::size_t k = 1; k < lanes; ++k) {
    pool().post([state] {
      {
        std::lock_guard guard(state->lock);
        // A helper that starts late (the pool was busy, perhaps with our own caller) finds the
        // work done and leaves without touching the body, which may be gone.
        if (state->closed) return;
        ++state->active;
      }
      state->work();
      std::lock_guard guard(state->lock);
      if (--state->active == 0) state->idle.notify_all();
    });
  }
  state->work();
  std::unique_lock guard(state->lock);
  state->closed = true;
  state->idle.wait(guard, [&] { return state->active == 0; });
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace olvani::platform
