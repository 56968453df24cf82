/*
 * Seals sound packets and sends them as UDP datagrams. Callers on any thread only queue a copy;
 * the sealing and sending happen on one serial queue, which keeps the order and leaves the cipher
 * to one user at a time. Stopping is a shared atomic flag, read before each packet is sealed.
 */
#include "shared/channels/AudioSender.h"

#include <exception>

#include "shared/channels/DatagramSocket.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/SecureChannel.h"

namespace olvani {

namespace {
constexpr const char* audioSendLabel = "olvani.audio.send";
}

std::shared_ptr<AudioSender> AudioSender::create(const WiredAddress& link, std::string viewerAddress,
                                                 std::uint16_t port, ByteView key) {
  auto queue = platform::DispatchQueue::create(audioSendLabel);
  if (port == 0) throw CorvelError("Invalid sound port.");
  auto socket = openDatagramSocket(link, "Could not open the cable sound channel.");
  auto cipher = std::make_unique<DatagramCipher>(key, audioDatagramLabel, AudioPacket::maximumSize);
  return std::make_shared<AudioSender>(Private{}, std::move(queue), std::move(socket), std::move(cipher),
                                       std::move(viewerAddress), port);
}

AudioSender::AudioSender(Private, std::shared_ptr<platform::DispatchQueue> queue,
                         std::shared_ptr<DiscoveryHandle> socket, std::unique_ptr<DatagramCipher> cipher,
                         std::string address, std::uint16_t port)
    : queue_(std::move(queue)),
      socket_(std::move(socket)),
      cipher_(std::move(cipher)),
      address_(std::move(address)),
      port_(port) {}

void AudioSender::send(const AudioPacket& packet) {
  // The packet is copied because the caller's reference may be gone when the block runs. The weak
  // pointer means waiting packets do not prolong the sender's life: once its last owner lets go,
  // they do nothing.
  queue_->async([weak = weak_from_this(), packet] {
    if (auto self = weak.lock()) self->sendNow(packet);
  });
}

void AudioSender::stop() {
  // Set at once, not on the queue: packets already waiting there are dropped too.
  stopped_ = true;
}

void AudioSender::sendNow(const AudioPacket& packet) {
  // Tested before sealing, so a dropped packet uses up no sequence number. A packet already past
  // this test when the flag is set still goes out.
  if (stopped_) return;
  Bytes datagram;
  try {
    // Building the bytes sits inside the try too: no failure in either step may escape into the
    // queue, and the next packet gets its own attempt.
    datagram = cipher_->seal(packet.data());
  } catch (const std::exception&) {
    return;
  }
  // The result is ignored because a lost datagram needs no repair here: the next packet states its
  // own first frame, which shows the gap.
  wq_datagram_send(socket_->fd, address_.c_str(), port_, datagram.data(), datagram.size());
}

}  // namespace olvani
