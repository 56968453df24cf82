#include "platform/dispatch/ReadSource.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

namespace olvani::platform {

// One thread waits on one epoll set for every read source of the process. Each descriptor is
// registered one-shot and level-triggered: after an event it stays quiet until the handler has
// run and re-armed it, which is what keeps a handler from overlapping itself, and re-arming
// reports data the handler left behind at once.
struct ReadSource::Reactor {
  static Reactor& shared() {
    static Reactor* reactor = new Reactor();  // lives until exit: its thread never stops
    return *reactor;
  }

  Reactor() {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
      std::perror("olvani: epoll_create1");
      std::abort();
    }
    std::thread([this] { run(); }).detach();
  }

  bool add(ReadSource& source, const std::shared_ptr<ReadSource>& strong) {
    std::uint64_t id;
    {
      std::lock_guard guard(lock);
      id = nextId++;
      sources.emplace(id, strong);
      ids.emplace(&source, id);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, source.fd_, &event) != 0) {
      remove(source);
      return false;
    }
    return true;
  }

  void rearm(ReadSource& source) {
    std::uint64_t id;
    {
      std::lock_guard guard(lock);
      auto it = ids.find(&source);
      if (it == ids.end()) return;
      id = it->second;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    epoll_ctl(epoll, EPOLL_CTL_MOD, source.fd_, &event);  // fails harmlessly once removed
  }

  void remove(ReadSource& source) {
    {
      std::lock_guard guard(lock);
      auto it = ids.find(&source);
      if (it == ids.end()) return;
      sources.erase(it->second);
      ids.erase(it);
    }
    epoll_ctl(epoll, EPOLL_CTL_DEL, source.fd_, nullptr);
  }

  void run() {
    pthread_setname_np(pthread_self(), "olvani.reactor");
    epoll_event events[64];
    for (;;) {
      int count = epoll_wait(epoll, events, 64, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        std::perror("olvani: epoll_wait");
        std::abort();
      }
      for (int i = 0; i < count; ++i) {
        std::weak_ptr<ReadSource> weak;
        {
          std::lock_guard guard(lock);
          auto it = sources.find(events[i].data.u64);
          if (it == sources.end()) continue;
          weak = it->second;
        }
        if (auto source = weak.lock()) {
          source->queue_->async([weak] {
            if (auto s = weak.lock()) s->deliver();
          });
        }
      }
    }
  }

  int epoll = -1;
  std::mutex lock;
  std::uint64_t nextId = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<ReadSource>> sources;
  std::unordered_map<const ReadSource*, std::uint64_t> ids;
};

std::shared_ptr<ReadSource> ReadSource::create(int fd, std::shared_ptr<DispatchQueue> queue, Handler onReadable,
                                               Handler onCancel) {
  auto source =
      std::shared_ptr<ReadSource>(new ReadSource(fd, std::move(queue), std::move(onReadable), std::move(onCancel)));
  if (Reactor::shared().add(*source, source)) {
    source->registered_ = true;
  } else {
    // A descriptor epoll refuses can never become readable: report it as cancelled at once.
    source->cancel();
  }
  return source;
}

ReadSource::ReadSource(int fd, std::shared_ptr<DispatchQueue> queue, Handler onReadable, Handler onCancel)
    : fd_(fd), queue_(std::move(queue)), onReadable_(std::move(onReadable)), onCancel_(std::move(onCancel)) {}

ReadSource::~ReadSource() {
  if (registered_) Reactor::shared().remove(*this);
}

void ReadSource::setCancelHandler(Handler onCancel) {
  std::lock_guard guard(lock_);
  if (!cancelled_) onCancel_ = std::move(onCancel);
}

void ReadSource::cancel() {
  {
    std::lock_guard guard(lock_);
    if (cancelled_.exchange(true)) return;
  }
  if (registered_.exchange(false)) Reactor::shared().remove(*this);
  queue_->async([self = shared_from_this()] { self->finishCancel(); });
}

void ReadSource::deliver() {
  if (cancelled_ || suspended_) return;
  delivering_ = true;
  onReadable_();
  delivering_ = false;
  if (!cancelled_ && !suspended_) Reactor::shared().rearm(*this);
}

void ReadSource::suspend() {
  OLV_REQUIRE_QUEUE(*queue_);
  suspended_ = true;
}

void ReadSource::resume() {
  OLV_REQUIRE_QUEUE(*queue_);
  if (!suspended_) return;
  suspended_ = false;
  // Inside the handler, deliver re-arms once it returns; a one-shot descriptor armed twice would
  // still report once, but the handler must not overlap itself.
  if (!delivering_ && !cancelled_) Reactor::shared().rearm(*this);
}

void ReadSource::suspendFor(DispatchQueue::Duration pause) {
  suspend();
  queue_->asyncAfter(pause, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resume();
  });
}

void ReadSource::finishCancel() {
  Handler onCancel;
  {
    std::lock_guard guard(lock_);
    onCancel = std::move(onCancel_);
    onCancel_ = nullptr;
  }
  onReadable_ = nullptr;  // on the queue, after the last handler: releases its captures
  if (onCancel) onCancel();
}

}  // namespace olvani::platform
