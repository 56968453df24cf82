#include "shared/link/CableDiscoverySocket.h"

#include <net/if.h>

#include <cerrno>

#include "shared/link/sockets/CableSockets.h"
#include "shared/link/sockets/SocketError.h"

namespace olvani {

const char* const LocalNetworkBlocked::description =
    "Cable discovery: no route to host (the local firewall or network policy refuses it)";

LocalNetworkBlocked::LocalNetworkBlocked() : CorvelError(description) {}

std::shared_ptr<CableDiscoverySocket> CableDiscoverySocket::create(const WiredAddress& link, bool server, Queue queue,
                                                                   std::uint16_t port) {
  OLV_REQUIRE_QUEUE(*queue);
  unsigned index = if_nametoindex(link.interface.c_str());
  const char* name = link.interface.c_str();
  const char* address = link.address.c_str();
  int input = wq_discovery_bound(name, address, server ? port : 0, server ? 1 : 0);
  if (input < 0) throw CorvelError("Cable discovery on " + link.interface + ": " + systemErrorText(input));
  auto inputHandle = std::make_shared<DiscoveryHandle>(input);
  auto outputHandle = inputHandle;
  if (server) {
    int output = wq_discovery_bound(name, address, 0, 0);
    if (output < 0) throw CorvelError("Cable discovery reply: " + systemErrorText(output));
    outputHandle = std::make_shared<DiscoveryHandle>(output);
  }
  auto socket = std::make_shared<CableDiscoverySocket>(Private{}, queue, inputHandle, outputHandle, index);
  std::weak_ptr<CableDiscoverySocket> weak = socket;
  // The cancel handler holds the receiving handle so the descriptor outlives the source.
  socket->source_ = platform::ReadSource::create(
      input, queue,
      [weak] {
        if (auto self = weak.lock()) self->readReady();
      },
      [inputHandle] {});
  return socket;
}

CableDiscoverySocket::CableDiscoverySocket(Private, Queue queue, std::shared_ptr<DiscoveryHandle> input,
                                           std::shared_ptr<DiscoveryHandle> output, unsigned index)
    : queue_(std::move(queue)), input_(std::move(input)), output_(std::move(output)), index_(index) {}

CableDiscoverySocket::~CableDiscoverySocket() {
  if (source_) source_->cancel();
}

void CableDiscoverySocket::setOnDatagram(DatagramHandler handler) {
  if (!closed_) onDatagram_ = std::move(handler);
}

void CableDiscoverySocket::setOnError(ErrorHandler handler) {
  if (!closed_) onError_ = std::move(handler);
}

std::uint16_t CableDiscoverySocket::localPort() const {
  int port = wq_socket_local_port(input_->fd);
  return port > 0 ? static_cast<std::uint16_t>(port) : 0;
}

void CableDiscoverySocket::readReady() {
  resting_ = false;
  for (int taken = 0; taken < readsPerTurn && !closed_ && !resting_; ++taken) {
    std::uint8_t buffer[datagramCapacity];
    char text[wq_address_text_size] = {};
    std::uint16_t port = 0;
    ssize_t result = wq_discovery_receive(input_->fd, index_, buffer, sizeof buffer, text, sizeof text, &port);
    if (result == -EMSGSIZE || result == -EACCES) continue;  // too long, or from another link
    if (result == -EAGAIN || result == -EWOULDBLOCK) return;
    if (result < 0) {
      auto onError = onError_;
      cancel();
      if (onError) onError("Cable discovery receive: " + systemErrorText(static_cast<int>(result)));
      return;
    }
    auto onDatagram = onDatagram_;  // the handler may cancel, which drops onDatagram_
    if (onDatagram) onDatagram(Bytes(buffer, buffer + result), std::string(text), port);
    // An owner that forgot the socket in the handler hears nothing more: then only this event's
    // own reference is left.
    if (weak_from_this().use_count() <= 1) return;
  }
}

void CableDiscoverySocket::send(ByteView payload, const std::string& address, std::uint16_t port) {
  OLV_REQUIRE_QUEUE(*queue_);
  if (closed_) return;
  int result = wq_discovery_send(output_->fd, address.c_str(), port, payload.data(), payload.size());
  // Linux refuses a send to an unreachable link with EHOSTUNREACH, and a firewall's refusal
  // with EPERM: both mean the link may not be reached from here.
  if (result == -EHOSTUNREACH || result == -EPERM) throw LocalNetworkBlocked();
  if (result < 0) throw CorvelError("Cable discovery: " + systemErrorText(result));
}

void CableDiscoverySocket::rest() {
  OLV_REQUIRE_QUEUE(*queue_);
  if (closed_ || resting_ || !source_) return;
  resting_ = true;  // ends the turn; the source calls again only after the pause
  source_->suspendFor(restPause);
}

void CableDiscoverySocket::cancel() {
  OLV_REQUIRE_QUEUE(*queue_);
  if (closed_) return;
  closed_ = true;
  if (source_) {
    source_->cancel();
    source_.reset();
  }
  onDatagram_ = nullptr;
  onError_ = nullptr;
}

}  // namespace olvani
