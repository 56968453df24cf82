// Readiness of a descriptor, delivered on a serial queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"

namespace olvani::platform {

// Calls its handler on its queue while the descriptor has something to read (level-triggered:
// a handler that leaves data behind is called again). The handler never overlaps itself: the
// descriptor is watched again only after the handler has returned.
//
// The source does not own the descriptor. `cancel()` (from any thread, any number of times)
// stops it: no handler starts afterwards, and the cancel handler runs exactly once on the
// queue, after any handler in flight and after the descriptor has left the watch list, so the
// cancel handler is the place to close it. The cancel handler may be replaced until `cancel()`.
class ReadSource : public std::enable_shared_from_this<ReadSource> {
 public:
  using Handler = std::function<void()>;

  static std::shared_ptr<ReadSource> create(int fd, std::shared_ptr<DispatchQueue> queue, Handler onReadable,
                                            Handler onCancel = {});
  ~ReadSource();

  void setCancelHandler(Handler onCancel);
  void cancel();
  // On the queue: stop watching the descriptor until `resume()`, for a handler that cannot make
  // progress now (the handler is not called meanwhile, however readable the descriptor stays).
  void suspend();
  void resume();
  // On the queue: suspends now and resumes after `pause`, for a handler that has to back off
  // (the system is short of buffers or descriptors). Nothing happens at the resume time once
  // the source is gone or cancelled.
  void suspendFor(DispatchQueue::Duration pause);
  bool isCancelled() const noexcept { return cancelled_.load(); }
  int descriptor() const noexcept { return fd_; }
  const std::shared_ptr<DispatchQueue>& queue() const noexcept { return queue_; }

  struct Reactor;

 private:
  ReadSource(int fd, std::shared_ptr<DispatchQueue> queue, Handler onReadable, Handler onCancel);
  void deliver();
  void finishCancel();

  int fd_;
  std::shared_ptr<DispatchQueue> queue_;
  Handler onReadable_;
  std::mutex lock_;  // guards onCancel_
  Handler onCancel_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> registered_{false};
  bool suspended_ = false;   // queue only
  bool delivering_ = false;  // queue only
  friend struct Reactor;
};

}  // namespace olvani::platform
