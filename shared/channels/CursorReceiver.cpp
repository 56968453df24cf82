/*
 * Turns each wake-up of a UDP socket into at most one callback carrying a pointer position. create
 * opens the reception, then the cipher, and starts the read source last, once the receiver that
 * the handler refers to exists. Each wake-up runs readReady on the queue, which opens a batch of
 * datagrams and reports the last one that opened. stop takes its turn on the same queue.
 */
#include "shared/channels/CursorReceiver.h"

#include <array>
#include <optional>

namespace olvani {

namespace {
constexpr const char* cursorReceiveLabel = "olvani.cursor.receive";
}

std::shared_ptr<CursorReceiver> CursorReceiver::create(const WiredAddress& link, std::string hostAddress, ByteView key,
                                                       Receive receive) {
  auto reception =
      DatagramReception::open(link, platform::DispatchQueue::create(cursorReceiveLabel),
                              "Could not open the cable cursor channel.", "Could not bind the cursor receiver.");
  auto cipher = std::make_unique<CursorCipher>(key);
  auto receiver = std::make_shared<CursorReceiver>(Private{}, std::move(reception), std::move(cipher),
                                                   std::move(hostAddress), std::move(receive));
  // The reception stores this handler and the receiver owns the reception, so a strong pointer
  // here would form a cycle that keeps both alive.
  receiver->reception_->start([weak = std::weak_ptr<CursorReceiver>(receiver)] {
    if (auto self = weak.lock()) self->readReady();
  });
  return receiver;
}

CursorReceiver::CursorReceiver(Private, std::unique_ptr<DatagramReception> reception,
                               std::unique_ptr<CursorCipher> cipher, std::string hostAddress, Receive receive)
    : reception_(std::move(reception)),
      cipher_(std::move(cipher)),
      address_(std::move(hostAddress)),
      receive_(std::move(receive)) {}

CursorReceiver::~CursorReceiver() = default;

void CursorReceiver::stop() {
  // The strong reference keeps the receiver alive until the queued stop has run, even if its owner
  // lets go at once.
  queue()->async([self = shared_from_this()] { self->reception_->stop(); });
}

void CursorReceiver::readReady() {
  if (reception_->stopped()) return;
  std::array<std::uint8_t, datagramCapacity> buffer;
  std::optional<CursorPosition> newest;
  // Positions open only in rising sequence order, so the last one opened is the newest.
  reception_->readBatch(address_, buffer, readsPerWake, [&](ByteView datagram) {
    if (auto position = cipher_->open(datagram)) newest = position;
  });
  if (newest && receive_) receive_(*newest);
}

}  // namespace olvani
