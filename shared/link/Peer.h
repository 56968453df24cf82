// One end of one encrypted session over one cable connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Uptime.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/CableConnection.h"
#include "shared/link/Message.h"
#include "shared/link/SecureChannel.h"
#include "shared/link/WiredAddress.h"

namespace olvani {

// Pairs the two ends (an unframed exchange of two 32-byte values, the Viewer's first), keys
// the session, exchanges the hellos that check the protocol version and announce the Viewer's
// panel, then carries sealed, length-framed messages both ways, keeps the session alive with a
// heartbeat, watches for silence and closes exactly once with a reason the user can read.
//
// Confined to its queue: every operation is called there and every callback comes back there.
// The closures it hands to the connection and the timer hold it weakly, so an owner that drops
// the Peer silences it. Messages reach the owner strictly in order: the next frame is read
// only after the previous one's callback has returned.
//
// A message's payload is a view into the buffer its frame was read and opened in, lent by the
// connection's pool: the owner may keep it as long as it likes, and the buffer is read into
// again only once every copy is dropped. Each frame is opened on the connection's reader queue
// while its bytes arrive, and reaches the queue only once its tag has checked. Outgoing
// messages are sealed behind their length in a buffer of the Peer's own pool; a large one is
// sealed in pieces on two threads, each written while the next ones are sealed.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;

  // The session listener's TCP port on every cable address.
  static constexpr std::uint16_t port = 51985;
  // Silence after which the Viewer's engine treats the Host as gone.
  static constexpr double staleAfter = 5.0;
  // The watchdog and heartbeat period; the Host pings on every tick once established.
  static constexpr std::chrono::seconds tickInterval{2};
  // A session whose hellos have not completed this long after creation is abandoned.
  static constexpr double helloTimeoutSeconds = 10.0;
  // A session that received nothing for longer than this is closed.
  static constexpr double silenceTimeoutSeconds = 15.0;
  // Frames before the hello exchange are small: they bound what an unpaired peer can make us
  // allocate.
  static constexpr std::uint32_t maximumHelloFrame = 256;
  static constexpr std::size_t pairingValueSize = 32;
  // Outgoing payloads above this are sealed and written a piece of this size at a time.
  static constexpr std::size_t sealPiece = std::size_t{256} << 10;

  // The protocol-version text: the Host's hello, and the start of the Viewer's.
  static ByteView greeting();
  // The watchdog's close reason.
  static const std::string& silentReason();

  // Stores the arguments and starts nothing. key: a 32-byte pre-shared key, or nothing for
  // automatic pairing. clock: the uptime source of the watchdog (tests give their own).
  static std::shared_ptr<Peer> create(std::shared_ptr<CableConnection> connection, std::optional<Bytes> key,
                                      bool isHost, WiredAddress link, Queue queue,
                                      platform::UptimeSource clock = platform::systemUptime());
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts the connection, pairing and the watchdog. Once, on the queue, after the callbacks are
  // set.
  void start();
  // Seals and writes one message. Before the hello exchange only a hello goes out; anything
  // else is dropped without a word. Failures close the session.
  void send(Message kind, ByteView payload, std::function<void(CableSendTiming)> onWrite = {});
  // Ends the session with reason; only the first call counts.
  void close(const std::string& reason);

  // Seconds since the last message arrived.
  double silentSeconds() const;
  // "bound to en5 · 169.254.7.9".
  std::string pathDescription() const;

  // Set by the owner on the queue before start. Each is taken out of its member while it runs,
  // so the owner may close the session (or a failing send may) from inside one and what it
  // captured lives to its end; onReady is let go after its one call.
  std::function<void()> onReady;
  std::function<void(Message, FrameBuffer)> onMessage;
  std::function<void(const std::string&)> onClose;
  // The Viewer announces these in its hello; the Host records them from the Viewer's.
  PanelSize panel = PanelSize::fiveK;
  bool lossless = false;
  bool pieces = false;
  bool mixes = false;

  const std::shared_ptr<CableConnection>& connection() const noexcept { return connection_; }
  const Queue& queue() const noexcept { return queue_; }
  const WiredAddress& link() const noexcept { return link_; }
  bool isHost() const noexcept { return isHost_; }
  bool isEstablished() const noexcept { return established_; }
  bool isClosed() const noexcept { return closed_; }

  struct Private {};
  Peer(Private, std::shared_ptr<CableConnection> connection, std::optional<Bytes> key, bool isHost, WiredAddress link,
       Queue queue, platform::UptimeSource clock);

 private:
  void beginPairing();
  void pairAutomatically();
  void pairWithKey();
  bool takeChannel(const std::function<std::unique_ptr<SecureChannel>()>& make, const std::string& prefix);
  void sendSealed(FrameBuffer frame, ByteView head, ByteView payload, std::function<void(CableSendTiming)> onWrite);
  void sendHello();
  void readExactly(std::size_t length, std::function<void(Bytes)> handler);
  void writeUnframed(ByteView bytes);
  void readNextFrame();
  bool dispatch(const FrameBuffer& box);
  void deliver(Message kind, const FrameBuffer& payload);
  void failVerification(const std::string& why);
  void tick();

  std::shared_ptr<CableConnection> connection_;
  std::optional<Bytes> key_;
  bool isHost_;
  WiredAddress link_;
  Queue queue_;
  platform::UptimeSource clock_;
  std::unique_ptr<AutomaticKeyExchange> exchange_;
  struct Opener;
  struct Sealer;

  // Shared with the opener, which uses its receiving half on the connection's reader queue.
  std::shared_ptr<SecureChannel> channel_;
  std::shared_ptr<Opener> opener_;
  std::unique_ptr<Sealer> sealer_;
  std::shared_ptr<FrameBufferPool> sendBuffers_ = FrameBufferPool::create();
  bool established_ = false;
  bool closed_ = false;
  std::shared_ptr<platform::DispatchTimer> timer_;
  std::uint64_t lastReceived_;
  std::uint64_t startedAt_;
};

}  // namespace olvani
