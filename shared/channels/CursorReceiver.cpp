#include "shared/channels/CursorReceiver.h"

#include <array>
#include <optional>

#include "shared/channels/DatagramSocket.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {
constexpr const char* queueLabel = "olvani.cursor.receive";
}

std::shared_ptr<CursorReceiver> CursorReceiver::create(const WiredAddress& link, std::string hostAddress, ByteView key,
                                                       Receive receive) {
  auto queue = platform::DispatchQueue::create(queueLabel);
  auto socket = openDatagramSocket(link, "Could not open the cable cursor channel.");
  auto cipher = std::make_unique<CursorCipher>(key);
  // The index the socket is bound to, read back from the socket itself: a receiver that
  // compared arrivals with index 0 could never read a datagram, and its level-triggered source
  // would wake for the same datagram forever.
  const int index = wq_socket_bound_index(socket->fd);
  const int port = wq_socket_local_port(socket->fd);
  if (index <= 0 || port <= 0) throw CorvelError("Could not bind the cursor receiver.");

  auto receiver = std::make_shared<CursorReceiver>(Private{}, queue, socket, std::move(cipher), std::move(hostAddress),
                                                   static_cast<unsigned>(index), static_cast<std::uint16_t>(port),
                                                   std::move(receive));
  // The source is made and stored on the queue, the only place that touches it, so its first
  // wake-up cannot overtake the store. The queue is new, so the caller cannot be on it.
  std::weak_ptr<CursorReceiver> weak = receiver;
  queue->sync([&] {
    receiver->source_ = platform::ReadSource::create(
        socket->fd, queue,
        [weak] {
          if (auto self = weak.lock()) self->readReady();
        },
        [socket] {});  // keeps the descriptor open until the source has left the watch list
  });
  return receiver;
}

CursorReceiver::CursorReceiver(Private, std::shared_ptr<platform::DispatchQueue> queue,
                               std::shared_ptr<DiscoveryHandle> socket, std::unique_ptr<CursorCipher> cipher,
                               std::string hostAddress, unsigned index, std::uint16_t port, Receive receive)
    : port_(port),
      queue_(std::move(queue)),
      socket_(std::move(socket)),
      cipher_(std::move(cipher)),
      address_(std::move(hostAddress)),
      index_(index),
      receive_(std::move(receive)) {}

CursorReceiver::~CursorReceiver() {
  if (source_) source_->cancel();
}

void CursorReceiver::stop() {
  queue_->async([self = shared_from_this()] { self->stopReading(); });
}

void CursorReceiver::stopReading() {
  stopped_ = true;
  if (source_) {
    source_->cancel();
    source_.reset();
  }
}

void CursorReceiver::readReady() {
  if (stopped_) return;
  std::array<std::uint8_t, datagramCapacity> buffer;
  std::optional<CursorPosition> newest;
  SocketInput input(socket_->fd, index_);
  // Positions open only in rising sequence order, so the last one opened is the newest.
  const BatchEnd end = readDatagramBatch(input, address_, buffer, readsPerWake, [&](ByteView datagram) {
    if (auto position = cipher_->open(datagram)) newest = position;
  });
  if (end == BatchEnd::failed) stopReading();
  if (newest && receive_) receive_(*newest);
}

}  // namespace olvani
