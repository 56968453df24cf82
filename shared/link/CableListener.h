// A TCP listener bound to one cable link address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ReadSource.h"
#include "shared/link/CableConnection.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/SocketHandle.h"

namespace olvani {

// Accepts on the owner's queue from a read source and hands each connection that reached the
// link's own address to `newConnectionHandler`; without a handler it closes them. Connections
// may queue in the backlog from creation on. An accept failure is reported as `failed` but the
// listener keeps running; its owner decides.
//
// A failure that leaves the connection waiting in the backlog (the process or the system is out
// of descriptors or memory) would make the readiness event fire again at once: accepting pauses
// instead, 100 ms after the first such failure and twice as long after each further one, up to
// 1 s, and only the first failure of the run is reported. A successful accept, or a backlog
// found empty, ends the run.
class CableListener : public std::enable_shared_from_this<CableListener> {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;
  using StateHandler = std::function<void(CableState)>;
  using ConnectionHandler = std::function<void(std::shared_ptr<CableConnection>)>;

  // Accepts taken per readiness event, so that a burst cannot starve the owner's queue.
  static constexpr int acceptsPerEvent = 8;
  // The pauses after failures that leave the connection pending.
  static constexpr std::chrono::milliseconds firstPause{100};
  static constexpr std::chrono::milliseconds longestPause{1000};

  // Binds and listens on link's address and port (0: any); throws SocketError
  // "Listen on <interface> — <address>: <system text> (n)."
  static std::shared_ptr<CableListener> create(WiredAddress link, std::uint16_t port);
  ~CableListener();
  CableListener(const CableListener&) = delete;
  CableListener& operator=(const CableListener&) = delete;

  void setStateUpdateHandler(StateHandler handler);
  void setNewConnectionHandler(ConnectionHandler handler);

  // The bound port; 0 once closed.
  std::uint16_t localPort() const;
  // Watches for connections on queue and reports `ready` inside the call.
  void start(Queue queue);
  // Stops for good; may be called from any queue. A started listener calls completion on its
  // queue once its source has stopped; one never started calls it inside the call. Only the
  // first call's completion runs.
  void cancel(std::function<void()> completion = {});

  const WiredAddress& link() const noexcept { return link_; }

  struct Private {};
  CableListener(Private, WiredAddress link, int fd);

 private:
  void acceptReady();
  // After a failure that leaves the connection pending: whether the run of failures is new.
  bool pauseAccepting();

  WiredAddress link_;
  mutable std::mutex lock_;  // cancel may come from any queue; never held while calling out
  StateHandler stateUpdateHandler_;
  ConnectionHandler newConnectionHandler_;
  std::shared_ptr<ListenerHandle> handle_;
  std::shared_ptr<platform::ReadSource> source_;
  std::atomic<bool> closed_{false};
  // The owner's queue only.
  std::chrono::milliseconds pause_{0};  // zero: no run of failures
};

}  // namespace olvani
