#include "shared/channels/DatagramSocket.h"

#include "shared/foundation/CorvelError.h"

namespace olvani {

std::shared_ptr<DiscoveryHandle> openDatagramSocket(const WiredAddress& link, const std::string& failure) {
  // No membership: a side channel takes only datagrams sent to its own address and port.
  const int fd = wq_discovery_bound(link.interface.c_str(), link.address.c_str(), 0, 0);
  if (fd < 0) throw CorvelError(failure);
  return std::make_shared<DiscoveryHandle>(fd);
}

ssize_t SocketInput::receive(std::span<std::uint8_t> buffer, char* source, std::size_t sourceSize) {
  std::uint16_t port = 0;
  return wq_discovery_receive(fd_, index_, buffer.data(), buffer.size(), source, sourceSize, &port);
}

ssize_t SocketInput::discard() {
  // A one-byte read takes the whole datagram off the queue.
  std::uint8_t byte;
  return wq_socket_read(fd_, &byte, 1);
}

}  // namespace olvani
