// The receiving end shared by the side channels' receivers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ReadSource.h"
#include "shared/channels/DatagramSocket.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/SocketHandle.h"

namespace olvani {

// A receiver's socket on the session's cable address (on a port the system chooses), the
// interface index and port read back from the socket, and the read source that wakes the
// receiver on its own serial queue. The descriptor stays open until the source has left the
// watch list and the reception is gone.
class DatagramReception {
 public:
  // Throws CorvelError openFailure when the socket cannot be opened, and bindFailure when it
  // has no local port or is bound to no interface: its datagrams could never be read, and a
  // level-triggered source would wake for the same datagram forever.
  static std::unique_ptr<DatagramReception> open(const WiredAddress& link,
                                                 std::shared_ptr<platform::DispatchQueue> queue,
                                                 const std::string& openFailure, const std::string& bindFailure);
  ~DatagramReception();
  DatagramReception(const DatagramReception&) = delete;
  DatagramReception& operator=(const DatagramReception&) = delete;

  // Starts watching: onReadable runs on the queue while datagrams wait. Called once, off the
  // queue; the source is made and stored on the queue, so its first wake-up cannot overtake it.
  void start(std::function<void()> onReadable);
  // On the queue: no wake-up starts afterwards.
  void stop();
  // On the queue.
  bool stopped() const noexcept { return stopped_; }

  // One batch of at most reads datagrams from source (see readDatagramBatch), on the queue. A
  // descriptor that fails for good stops the reception; a shortage of buffers or memory pauses
  // it, from firstPause doubling up to longestPause while the shortage lasts.
  template <typename Each>
  void readBatch(std::string_view source, std::span<std::uint8_t> buffer, int reads, Each&& each) {
    SocketInput input(socket_->fd, index_);
    settle(readDatagramBatch(input, source, buffer, reads, std::forward<Each>(each)));
  }

  static constexpr std::chrono::milliseconds firstPause{100};
  static constexpr std::chrono::milliseconds longestPause{1000};

  std::uint16_t port() const noexcept { return port_; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return queue_; }

  struct Private {};
  DatagramReception(Private, std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<DiscoveryHandle> socket,
                    unsigned index, std::uint16_t port);

 private:
  void settle(BatchEnd end);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<DiscoveryHandle> socket_;
  const unsigned index_;
  const std::uint16_t port_;
  std::shared_ptr<platform::ReadSource> source_;  // on the queue
  bool stopped_ = false;                          // on the queue
  std::chrono::milliseconds pause_{0};            // on the queue: the current back-off
};

}  // namespace olvani
