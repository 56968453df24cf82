/*
 * Binds a listening socket at creation, then accepts from a read source once started, passing each
 * connection to the owner's handler. The lock guards the handlers, the descriptor handle and the
 * source; each method copies what it needs under the lock and calls out after releasing it, so a
 * handler may itself call cancel or a setter. Cancelling is final: a later start does nothing.
 */
#include "shared/link/CableListener.h"

#include <algorithm>
#include <cerrno>

namespace olvani {

namespace {
// Failures of accept itself that leave the connection in the backlog.
bool leavesConnectionPending(int result) {
  return result == -EMFILE || result == -ENFILE || result == -ENOBUFS || result == -ENOMEM;
}
}  // namespace

std::shared_ptr<CableListener> CableListener::create(WiredAddress link, std::uint16_t port) {
  int fd = wq_socket_bound(link.interface.c_str(), link.address.c_str(), port, 1);
  if (fd < 0) throw socketError(fd, "Listen on " + link.interface + " \u2014 " + link.address);
  return std::make_shared<CableListener>(Private{}, std::move(link), fd);
}

CableListener::CableListener(Private, WiredAddress link, int fd)
    : link_(std::move(link)), handle_(std::make_shared<ListenerHandle>(fd)) {}

CableListener::~CableListener() {
  // The source's cancel handler holds the handle and closes the descriptor on the queue.
  if (source_) source_->cancel();
}

void CableListener::setStateUpdateHandler(StateHandler handler) {
  std::lock_guard guard(lock_);
  // After cancel a handler is not stored, since cancel has already dropped both and nothing would
  // release this one before the listener dies.
  if (!closed_) stateUpdateHandler_ = std::move(handler);
}

void CableListener::setNewConnectionHandler(ConnectionHandler handler) {
  std::lock_guard guard(lock_);
  if (!closed_) newConnectionHandler_ = std::move(handler);
}

std::uint16_t CableListener::localPort() const {
  std::shared_ptr<ListenerHandle> handle;
  {
    std::lock_guard guard(lock_);
    handle = handle_;
  }
  if (!handle) return 0;
  int fd = handle->fd.load();
  if (fd < 0) return 0;
  int port = wq_socket_local_port(fd);
  return port > 0 ? static_cast<std::uint16_t>(port) : 0;
}

void CableListener::start(Queue queue) {
  OLV_REQUIRE_QUEUE(*queue);
  StateHandler handler;
  {
    std::lock_guard guard(lock_);
    if (closed_ || source_ || !handle_) return;
    // The listener owns the source, so a strong reference in the event handler would form a cycle
    // and the destructor would never run.
    std::weak_ptr<CableListener> weak = weak_from_this();
    source_ = platform::ReadSource::create(
        handle_->fd.load(), std::move(queue),
        [weak] {
          if (auto self = weak.lock()) self->acceptReady();
        },
        [handle = handle_] { handle->closeNow(); });
    handler = stateUpdateHandler_;
  }
  if (handler) handler(CableState::ready());
}

void CableListener::acceptReady() {
  std::shared_ptr<ListenerHandle> handle;
  {
    std::lock_guard guard(lock_);
    if (closed_ || !handle_) return;
    handle = handle_;
  }
  for (int attempt = 0; attempt < acceptsPerEvent; ++attempt) {
    int fd = handle->fd.load();
    if (fd < 0) return;
    int result = wq_socket_accept(fd, link_.interface.c_str(), link_.address.c_str());
    // An interrupted accept is retried, but still uses up one of this event's attempts.
    if (result == -EINTR) continue;
    if (result == -EAGAIN || result == -EWOULDBLOCK) {
      pause_ = std::chrono::milliseconds::zero();
      return;
    }
    if (result < 0) {
      // The order matters: only failures that leave the connection pending reach pauseAccepting,
      // which pauses each time but returns true just for the first of a run. Two -EMFILE results
      // in a row therefore give one report and two pauses; other failures are reported each time
      // and leave the pause length as it was.
      if (leavesConnectionPending(result) && !pauseAccepting()) return;
      StateHandler handler;
      {
        std::lock_guard guard(lock_);
        handler = stateUpdateHandler_;
      }
      // A connection to another address of the interface (-EADDRNOTAVAIL) is already closed.
      if (handler) handler(CableState::failed(socketError(result, "Accept on " + link_.interface)));
      return;
    }
    pause_ = std::chrono::milliseconds::zero();
    auto connection = CableConnection::accepted(result, link_);
    ConnectionHandler handler;
    {
      std::lock_guard guard(lock_);
      handler = newConnectionHandler_;
    }
    if (handler) {
      handler(std::move(connection));
    } else {
      connection->cancel();
    }
    // An owner that cancelled or forgot the listener in the handler takes no more connections;
    // then only this event's own reference is left.
    if (closed_ || weak_from_this().use_count() <= 1) return;
  }
}

bool CableListener::pauseAccepting() {
  const bool first = pause_ == std::chrono::milliseconds::zero();
  // Successive failures pause for 100, 200, 400, 800 and then 1000 ms, where doubling 800 to 1600
  // meets the limit.
  pause_ = first ? firstPause : std::min(pause_ * 2, longestPause);
  std::shared_ptr<platform::ReadSource> source;
  {
    std::lock_guard guard(lock_);
    source = source_;
  }
  if (source) source->suspendFor(pause_);
  return first;
}

void CableListener::cancel(std::function<void()> completion) {
  std::shared_ptr<platform::ReadSource> source;
  std::shared_ptr<ListenerHandle> handle;
  {
    std::lock_guard guard(lock_);
    // The flag changes under the same lock that start holds while it creates the source, so either
    // start sees the flag and returns, or the source it made is found below.
    if (closed_.exchange(true)) return;
    stateUpdateHandler_ = nullptr;
    newConnectionHandler_ = nullptr;
    source = std::move(source_);
    handle = std::move(handle_);
  }
  if (source) {
    // This handler closes the descriptor as the one given in start would, then runs completion,
    // which therefore finds the listening socket already closed.
    source->setCancelHandler([handle, completion = std::move(completion)] {
      handle->closeNow();
      if (completion) completion();
    });
    source->cancel();
    return;
  }
  if (handle) handle->closeNow();
  if (completion) completion();
}

}  // namespace olvani
