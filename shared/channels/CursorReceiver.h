// The Viewer's end of the pointer channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/channels/CursorCipher.h"
#include "shared/channels/CursorPosition.h"
#include "shared/channels/DatagramReception.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/WiredAddress.h"

namespace olvani {

// Receives the other computer's pointer positions for one session: sealed datagrams on a UDP
// port of the session's cable address, read on the receiver's own serial queue
// ("olvani.cursor.receive"). Only datagrams that arrive on the cable's interface from the Host's
// address (any source port) and open with the session's key count. Each wake-up reads at most
// 32 datagrams and hands the newest valid position, if any, to the callback, on the queue.
//
// Use: the engine creates the receiver when a session becomes ready, announces port() with the
// key, calls stop() when the session ends and then lets it go. Nothing on the receive path
// reports anything: bad datagrams are dropped without a word.
class CursorReceiver : public std::enable_shared_from_this<CursorReceiver> {
 public:
  using Receive = std::function<void(const CursorPosition&)>;

  static constexpr int readsPerWake = 32;
  // Room for the 34-byte datagram; anything longer arrives truncated and is skipped.
  static constexpr std::size_t datagramCapacity = 64;

  // Opens the socket on link's interface and address, then the cipher. Throws CorvelError
  // "Could not open the cable cursor channel.", "Could not bind the cursor receiver." (no local
  // port, or a socket bound to no interface, whose datagrams could never be read) or "Invalid
  // cursor key.". hostAddress is the Host's numeric address text, without zone.
  static std::shared_ptr<CursorReceiver> create(const WiredAddress& link, std::string hostAddress, ByteView key,
                                                Receive receive);
  ~CursorReceiver();
  CursorReceiver(const CursorReceiver&) = delete;
  CursorReceiver& operator=(const CursorReceiver&) = delete;

  // The local port the system chose; the engine announces it.
  std::uint16_t port() const noexcept { return reception_->port(); }
  // The queue the callback runs on.
  const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return reception_->queue(); }

  // From any thread: stops reading, on the queue. Callbacks already running finish; none starts
  // after the stop has run there.
  void stop();

  struct Private {};
  CursorReceiver(Private, std::unique_ptr<DatagramReception> reception, std::unique_ptr<CursorCipher> cipher,
                 std::string hostAddress, Receive receive);

 private:
  void readReady();

  const std::unique_ptr<DatagramReception> reception_;
  const std::unique_ptr<CursorCipher> cipher_;  // used on the queue
  const std::string address_;
  const Receive receive_;
};

}  // namespace olvani
