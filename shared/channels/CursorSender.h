// The Host's end of the pointer channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/channels/CursorCipher.h"
#include "shared/channels/CursorPosition.h"
#include "shared/foundation/Bytes.h"
#include "shared/foundation/LatestValueMailbox.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/SocketHandle.h"

namespace olvani {

// Sends the pointer's positions for one session to the Viewer's announced port. Positions are
// coalesced: only the newest one waits, with at most one send pending on the sender's own
// serial queue ("olvani.cursor.send"), where it is sealed and sent. A position that cannot be
// sealed or sent is dropped without a word.
class CursorSender : public std::enable_shared_from_this<CursorSender> {
 public:
  // Throws CorvelError "Invalid cursor port." for port 0 before anything is opened, then
  // "Could not open the cable cursor channel." or "Invalid cursor key.". link is this computer's
  // own cable address; viewerAddress the Viewer's numeric address text, without zone.
  static std::shared_ptr<CursorSender> create(const WiredAddress& link, std::string viewerAddress, std::uint16_t port,
                                              ByteView key);
  CursorSender(const CursorSender&) = delete;
  CursorSender& operator=(const CursorSender&) = delete;

  // From any thread: makes position the next one to send, in place of any still waiting.
  void update(const CursorPosition& position);
  // From any thread: nothing is sent afterwards, not even a position already waiting. The
  // socket stays open until the sender goes.
  void stop();

  const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return queue_; }

  struct Private {};
  CursorSender(Private, std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<DiscoveryHandle> socket,
               std::unique_ptr<CursorCipher> cipher, std::string address, std::uint16_t port);

 private:
  void drain();

  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<DiscoveryHandle> socket_;
  const std::unique_ptr<CursorCipher> cipher_;  // used on the queue
  const std::string address_;
  const std::uint16_t port_;
  LatestValueMailbox<bool, CursorPosition> mailbox_;
  bool stopped_ = false;  // on the queue
};

}  // namespace olvani
