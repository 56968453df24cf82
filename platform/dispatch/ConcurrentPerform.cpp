#include "platform/dispatch/ConcurrentPerform.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace olvani::platform {

namespace {
std::size_t processorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

asio::thread_pool& pool() {
  // The caller takes part in every iteration, so the pool needs one worker fewer than processors.
  static auto* workers = new asio::thread_pool(std::max<std::size_t>(1, processorCount() - 1));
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

std::size_t concurrentWidth() { return processorCount(); }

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
    asio::post(pool(), [state] {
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
