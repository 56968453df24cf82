// The UDP sockets of the side channels, and the receiving step their receivers share.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shared/foundation/Bytes.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/CableSockets.h"
#include "shared/link/sockets/SocketHandle.h"

namespace olvani {

// A side channel's descriptor: bound to the link's interface and address on a port the system
// chooses, hop limit 1, non-blocking. Throws CorvelError with the text failure when it cannot be
// opened. The descriptor closes when the last holder of the handle lets go.
std::shared_ptr<DiscoveryHandle> openDatagramSocket(const WiredAddress& link, const std::string& failure);

// The two socket calls of a receiver. The real one reads a descriptor; tests stand in for it to
// reach failures a real socket does not give on demand.
class DatagramInput {
 public:
  virtual ~DatagramInput() = default;
  // One datagram, as wq_discovery_receive: its length, or a negated errno.
  virtual ssize_t receive(std::span<std::uint8_t> buffer, char* source, std::size_t sourceSize) = 0;
  // Throws away the datagram at the head of the queue, as wq_socket_read: 0 or more when one
  // was taken, a negated errno otherwise.
  virtual ssize_t discard() = 0;
};

// The descriptor of a side channel, taking datagrams that arrived on one interface only.
class SocketInput final : public DatagramInput {
 public:
  SocketInput(int fd, unsigned index) : fd_(fd), index_(index) {}
  ssize_t receive(std::span<std::uint8_t> buffer, char* source, std::size_t sourceSize) override;
  ssize_t discard() override;

 private:
  int fd_;
  unsigned index_;
};

enum class BatchEnd {
  more,     // the read limit was reached; the source calls again for what is left
  drained,  // nothing more is waiting
  failed,   // the descriptor fails in a way that reading again would not mend: stop reading it
  starved,  // the system is short of buffers or memory for now: read again after a pause
};

// One wake-up of a receiver: up to `reads` reads, each datagram that came from the address text
// `source` (the source port plays no part) handed to each(ByteView) in arrival order. A datagram
// too long for the buffer, from another interface or from another address is skipped and counts
// as a read.
//
// A shortage of kernel buffers or memory passes: the batch ends starved and the datagram stays
// for a later read. Any other failure would leave its datagram queued, and the level-triggered
// source would wake again at once and spin: the datagram at the head is thrown away instead, and
// when even that fails the batch reports the descriptor failed (or starved, for a shortage).
template <typename Each>
BatchEnd readDatagramBatch(DatagramInput& input, std::string_view source, std::span<std::uint8_t> buffer, int reads,
                           Each&& each) {
  for (int read = 0; read < reads; ++read) {
    char sender[wq_address_text_size] = {};
    const ssize_t result = input.receive(buffer, sender, sizeof sender);
    if (result == -EMSGSIZE || result == -EACCES) continue;
    if (result == -EAGAIN) return BatchEnd::drained;
    if (result == -ENOBUFS || result == -ENOMEM) return BatchEnd::starved;
    if (result < 0) {
      const ssize_t discarded = input.discard();
      if (discarded >= 0 || discarded == -EAGAIN || discarded == -EINTR) return BatchEnd::drained;
      if (discarded == -ENOBUFS || discarded == -ENOMEM) return BatchEnd::starved;
      return BatchEnd::failed;
    }
    if (std::string_view(sender) != source) continue;
    each(ByteView(buffer.data(), static_cast<std::size_t>(result)));
  }
  return BatchEnd::more;
}

}  // namespace olvani
