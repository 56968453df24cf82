// The Host's end of the sound channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/channels/AudioPacket.h"
#include "shared/channels/DatagramCipher.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/SocketHandle.h"

namespace olvani {

// Sends the sound of one session to the Viewer's announced port: each packet is sealed into a
// datagram of its own on the sender's serial queue ("olvani.audio.send"), in the order of the
// calls, and never coalesced. A packet that cannot be sealed is dropped and a failed send is
// ignored, without a word.
class AudioSender : public std::enable_shared_from_this<AudioSender> {
 public:
  // Throws CorvelError "Invalid sound port." for port 0 before anything is opened, then
  // "Could not open the cable sound channel." or "Invalid datagram key.". link is this
  // computer's own cable address; viewerAddress the Viewer's numeric address text, without zone.
  static std::shared_ptr<AudioSender> create(const WiredAddress& link, std::string viewerAddress, std::uint16_t port,
                                             ByteView key);
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;

  // From any thread: seals and sends a copy of packet on the queue.
  void send(const AudioPacket& packet);
  // From any thread: packets already queued, and any later ones, are dropped. The socket stays
  // open until the sender goes.
  void stop();

  const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return queue_; }

  struct Private {};
  AudioSender(Private, std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<DiscoveryHandle> socket,
              std::unique_ptr<DatagramCipher> cipher, std::string address, std::uint16_t port);

 private:
  void sendNow(const AudioPacket& packet);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<DiscoveryHandle> socket_;
  const std::unique_ptr<DatagramCipher> cipher_;  // used on the queue
  const std::string address_;
  const std::uint16_t port_;
  std::atomic<bool> stopped_{false};
};

}  // namespace olvani
