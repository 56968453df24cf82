// The Viewer's end of the sound channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/channels/AudioPacket.h"
#include "shared/channels/DatagramCipher.h"
#include "shared/channels/DatagramReception.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/CableSockets.h"

namespace olvani {

// Receives the other computer's sound for one session: sealed datagrams on a UDP port of the
// session's cable address, read on the receiver's own serial queue ("olvani.audio.receive").
// Only datagrams that arrive on the cable's interface from the Host's address (any source port)
// and open with the session's key count. Each wake-up reads at most 64 datagrams and hands
// every valid packet to the callback at once, in arrival order, on the queue: the jitter buffer
// needs every one.
//
// Use: the engine creates the receiver when a session becomes ready (after the playback),
// announces port() with the key in audioSetup, calls stop() when the session ends and then lets
// it go. Nothing on the receive path reports anything: bad datagrams are dropped without a word.
class AudioReceiver : public std::enable_shared_from_this<AudioReceiver> {
 public:
  using Receive = std::function<void(const AudioPacket&)>;

  static constexpr int readsPerWake = 64;
  // Room for any datagram the link carries; a sound datagram is at most 1072 bytes.
  static constexpr std::size_t datagramCapacity = wq_datagram_max;

  // Opens the socket on link's interface and address, then the cipher. Throws CorvelError
  // "Could not open the cable sound channel.", "Could not bind the sound receiver." (no local
  // port, or a socket bound to no interface, whose datagrams could never be read) or "Invalid
  // datagram key.". hostAddress is the Host's numeric address text, without zone.
  static std::shared_ptr<AudioReceiver> create(const WiredAddress& link, std::string hostAddress, ByteView key,
                                               Receive receive);
  ~AudioReceiver();
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;

  // The local port the system chose; the engine announces it.
  std::uint16_t port() const noexcept { return reception_->port(); }
  // The queue the callback runs on.
  const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return reception_->queue(); }

  // From any thread: stops reading, on the queue. A callback already running finishes; none
  // starts after the stop has run there.
  void stop();

  struct Private {};
  AudioReceiver(Private, std::unique_ptr<DatagramReception> reception, std::unique_ptr<DatagramCipher> cipher,
                std::string hostAddress, Receive receive);

 private:
  void readReady();

  const std::unique_ptr<DatagramReception> reception_;
  const std::unique_ptr<DatagramCipher> cipher_;  // used on the queue
  const std::string address_;
  const Receive receive_;
};

}  // namespace olvani
