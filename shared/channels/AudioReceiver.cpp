/*
 * Opens sealed sound datagrams and hands the packets inside to a callback. Once reception is
 * started, each wake-up runs a batch through the cipher, the packet parser and the callback, in
 * that order. All of this happens on one serial queue, so the cipher needs no lock.
 */
#include "shared/channels/AudioReceiver.h"

#include <array>

#include "shared/link/SecureChannel.h"

namespace olvani {

namespace {
constexpr const char* audioReceiveLabel = "olvani.audio.receive";
}

std::shared_ptr<AudioReceiver> AudioReceiver::create(const WiredAddress& link, std::string hostAddress, ByteView key,
                                                     Receive receive) {
  auto reception =
      DatagramReception::open(link, platform::DispatchQueue::create(audioReceiveLabel),
                              "Could not open the cable sound channel.", "Could not bind the sound receiver.");
  auto cipher = std::make_unique<DatagramCipher>(key, audioDatagramLabel, AudioPacket::maximumSize);
  auto receiver = std::make_shared<AudioReceiver>(Private{}, std::move(reception), std::move(cipher),
                                                  std::move(hostAddress), std::move(receive));
  // The handler holds the receiver weakly because the receiver owns the reception that runs it; a
  // strong pointer would keep both alive. Reception starts last, when the shared owner that the
  // weak pointer needs exists.
  receiver->reception_->start([weak = std::weak_ptr<AudioReceiver>(receiver)] {
    if (auto self = weak.lock()) self->readReady();
  });
  return receiver;
}

AudioReceiver::AudioReceiver(Private, std::unique_ptr<DatagramReception> reception,
                             std::unique_ptr<DatagramCipher> cipher, std::string hostAddress, Receive receive)
    : reception_(std::move(reception)),
      cipher_(std::move(cipher)),
      address_(std::move(hostAddress)),
      receive_(std::move(receive)) {}

AudioReceiver::~AudioReceiver() = default;

void AudioReceiver::stop() {
  // The strong pointer keeps the receiver alive until the stop has run, even if its owner lets go
  // right after this call. A shared owner must still exist here, so this cannot be called from the
  // destructor.
  queue()->async([self = shared_from_this()] { self->reception_->stop(); });
}

void AudioReceiver::readReady() {
  if (reception_->stopped()) return;
  std::array<std::uint8_t, datagramCapacity> buffer;
  reception_->readBatch(address_, buffer, readsPerWake, [&](ByteView datagram) {
    auto opened = cipher_->open(datagram);
    // Leaves only the lambda: this datagram is skipped and the batch goes on.
    if (!opened) return;
    // The sound channel spends a sequence number as soon as its datagram authenticates, even
    // when the packet inside then proves invalid.
    cipher_->accept(opened->sequence);
    auto packet = AudioPacket::fromData(opened->plaintext);
    // The packet lives only for the duration of this call, so a callback that needs it later must
    // copy it.
    if (packet && receive_) receive_(*packet);
  });
}

}  // namespace olvani
