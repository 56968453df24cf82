/*
 * Seals pointer positions and sends them as datagrams, keeping the caller's thread free of both.
 * update puts a position into the mailbox and queues a drain when the mailbox asks for one; drain
 * takes what is waiting, seals it and sends it. The cipher and the stopped flag are touched on the
 * queue alone, while the mailbox is shared with the callers' threads.
 */
#include "shared/channels/CursorSender.h"

#include <exception>

#include "shared/channels/DatagramSocket.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {
constexpr const char* cursorSendLabel = "olvani.cursor.send";
}

std::shared_ptr<CursorSender> CursorSender::create(const WiredAddress& link, std::string viewerAddress,
                                                   std::uint16_t port, ByteView key) {
  auto queue = platform::DispatchQueue::create(cursorSendLabel);
  if (port == 0) throw CorvelError("Invalid cursor port.");
  auto socket = openDatagramSocket(link, "Could not open the cable cursor channel.");
  auto cipher = std::make_unique<CursorCipher>(key);
  return std::make_shared<CursorSender>(Private{}, std::move(queue), std::move(socket), std::move(cipher),
                                        std::move(viewerAddress), port);
}

CursorSender::CursorSender(Private, std::shared_ptr<platform::DispatchQueue> queue,
                           std::shared_ptr<DiscoveryHandle> socket, std::unique_ptr<CursorCipher> cipher,
                           std::string address, std::uint16_t port)
    : queue_(std::move(queue)),
      socket_(std::move(socket)),
      cipher_(std::move(cipher)),
      address_(std::move(address)),
      port_(port) {
  // The mailbox is keyed by a bool; this sender uses the one key true for activating, offering and
  // taking alike.
  mailbox_.activate(true);
}

void CursorSender::update(const CursorPosition& position) {
  // No notification means that no further drain is needed: a position replaced while a drain is
  // pending goes out with that drain.
  if (!mailbox_.offerReportingReplacement(position, true).notify) return;
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void CursorSender::stop() {
  // Closing the mailbox drops a waiting position and refuses later ones at once; the flag stops
  // a drain that is already queued.
  mailbox_.activate(std::nullopt);
  queue_->async([self = shared_from_this()] { self->stopped_ = true; });
}

void CursorSender::drain() {
  if (stopped_) return;
  auto position = mailbox_.take(true);
  if (!position) return;
  Bytes datagram;
  try {
    datagram = cipher_->seal(*position);
  } catch (const std::exception&) {
    // Losing one position is harmless, since the next update carries a complete one.
    return;
  }
  wq_discovery_send(socket_->fd, address_.c_str(), port_, datagram.data(), datagram.size());
}

}  // namespace olvani
