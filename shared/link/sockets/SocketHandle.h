// Descriptor-owning handles: the descriptor stays open until the last holder lets go, so a job
// in flight never reads from a number that was closed and reused.
#pragma once

#include <atomic>

#include "shared/link/sockets/CableSockets.h"

namespace olvani {

// The stream connection's descriptor. A failed write poisons it: whatever was queued behind a
// half-written frame must not follow it onto the wire.
class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd(fd) {}
  ~SocketHandle() { wq_socket_close(fd); }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  const int fd;
  // 0, or the negated errno of the first write that failed.
  std::atomic<int> writeFailure{0};
};

// The listening descriptor. The listener may close it itself (from its read source's cancel
// handler) and then sets fd to -1, so release closes it only while it is still open.
class ListenerHandle {
 public:
  explicit ListenerHandle(int fd) : fd(fd) {}
  ~ListenerHandle() { closeNow(); }
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;

  void closeNow() {
    int old = fd.exchange(-1);
    if (old >= 0) wq_socket_close(old);
  }

  std::atomic<int> fd;
};

// A discovery or channel datagram descriptor.
class DiscoveryHandle {
 public:
  explicit DiscoveryHandle(int fd) : fd(fd) {}
  ~DiscoveryHandle() { wq_socket_close(fd); }
  DiscoveryHandle(const DiscoveryHandle&) = delete;
  DiscoveryHandle& operator=(const DiscoveryHandle&) = delete;

  const int fd;
};

}  // namespace olvani
