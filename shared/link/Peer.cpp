#include "shared/link/Peer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/crypto/CryptoError.h"
#include "shared/foundation/CorvelError.h"
#include "shared/foundation/TextLookup.h"

namespace olvani {

namespace {

constexpr std::string_view greetingText = "Olvani/10-audio";
constexpr const char* verificationFailed = "Pairing or data verification failed: ";
constexpr const char* disconnectedMidPacket = "Peer disconnected before the packet finished.";

std::string versionMismatch() {
  return L("Version mismatch. Update both Olvani apps to the same version.");
}

double secondsBetween(std::uint64_t earlier, std::uint64_t later) {
  return later > earlier ? static_cast<double>(later - earlier) / 1e9 : 0.0;
}

// Jobs handed to other queues and not done yet, for the thread that has to wait for them all:
// when they are through already, the wait costs nothing, where a round trip through each queue
// would wake it and then the waiter again.
class PendingJobs {
 public:
  void add() {
    const std::lock_guard hold(lock_);
    ++pending_;
  }
  // The last thing a job does with whatever the waiter owns: the waiter may go on, and drop it,
  // as soon as the count reaches zero.
  void done() {
    const std::lock_guard hold(lock_);
    if (--pending_ == 0) idle_.notify_all();
  }
  void wait() {
    std::unique_lock hold(lock_);
    idle_.wait(hold, [this] { return pending_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

}  // namespace

// Opens each frame's box while it arrives. A large box is opened in pieces, each as soon as
// its bytes are in, alternately on two queues of the opener's own, so the reader copies the next
// piece out of the socket while two cores decrypt the ones before and a frame costs the slowest
// of the three rather than their sum; the tag is checked on the reader queue once both are
// done. A small one is opened on the reader queue, where a hop would cost more than it saves.
// One frame at a time, as the Peer reads one at a time; every call comes from the reader queue,
// and `finish` and `abandon` return only once the opening queues are done with the box.
struct Peer::Opener : CableConnection::FrameFilter {
  explicit Opener(std::shared_ptr<SecureChannel> channel) : channel(std::move(channel)) {}

  void begin(std::span<std::uint8_t> box) override {
    inPieces = box.size() > sealPiece;
    if (!inPieces) {
      opening.emplace(*channel, box);
      return;
    }
    if (!finisher) {
      finisher = channel->receiveLane();
      for (auto& lane : lanes) lane.key = channel->receiveLane();
    }
    boxSize = box.size();
    pieces.emplace(*channel, box, sealPiece);
    started = false;
    next = 0;
    refusal = nullptr;
    laneFailure = nullptr;
  }
  void arrived(std::size_t count) override {
    if (!inPieces) return opening->arrived(count);
    if (refusal) return;
    try {
      if (!started) {
        // The size and the nonce are checked before anything is decrypted; a box refused here
        // is still read to its end, so the session ends as it would have after the whole frame.
        if (count < SecureChannel::nonceSize) return;
        pieces->start();
        // Kept from frame to frame, grown when a frame has more pieces than any before.
        if (claimed.size() < pieces->pieces()) claimed = std::vector<std::atomic<bool>>(pieces->pieces());
        for (std::size_t index = 0; index < pieces->pieces(); ++index) claimed[index].store(false);
        started = true;
      }
      // The reader writes only past `count` from now on: each piece handed on is its lane's,
      // or the reader's if it claims it first at the end of the frame.
      for (; next < pieces->pieces() && pieces->arrivedFor(next) <= count; ++next) {
        Lane& lane = lanes[next % std::size(lanes)];
        handedOut.add();
        lane.queue->async([this, &lane, index = next] {
          if (!claimed[index].exchange(true)) openPiece(index, *lane.key);
          handedOut.done();
        });
      }
    } catch (...) {
      refusal = std::current_exception();
    }
  }
  void finish() override {
    if (!inPieces) {
      // Finished or refused, the box is done with; a refused one is wiped by then.
      try {
        opening->finish();
      } catch (...) {
        opening.reset();
        throw;
      }
      opening.reset();
      return;
    }
    arrived(boxSize);
    // One core opens at about half the speed the reader copies, so the lanes end a frame behind
    // it: rather than wait for their backlog, the reader opens the pieces they have not begun,
    // from the last, and then waits only for the ones under way.
    if (started && !refusal) {
      for (std::size_t index = pieces->pieces(); index-- > 0;) {
        if (!claimed[index].exchange(true)) openPiece(index, *finisher);
      }
    }
    settle();
    std::exception_ptr failure = refusal ? refusal : laneFailure;
    if (!failure) {
      try {
        pieces->finish(*finisher);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    pieces.reset();  // wipes what was decrypted unless the tag checked
    if (failure) std::rethrow_exception(failure);
  }
  void abandon() noexcept override {
    if (inPieces) {
      // Pieces not begun need not be opened only to be wiped.
      if (started) {
        for (std::size_t index = 0; index < pieces->pieces(); ++index) claimed[index].store(true);
      }
      settle();
      pieces.reset();
    } else {
      opening.reset();
    }
  }
  // Waits until both lanes are done with the pieces handed to them.
  void settle() { handedOut.wait(); }
  void openPiece(std::size_t index, SecureChannel::Lane& key) {
    try {
      pieces->open(index, key);
    } catch (...) {
      const std::lock_guard hold(failureLock);
      if (!laneFailure) laneFailure = std::current_exception();
    }
  }

  struct Lane {
    std::shared_ptr<platform::DispatchQueue> queue;
    std::unique_ptr<SecureChannel::Lane> key;
  };

  const std::shared_ptr<SecureChannel> channel;
  Lane lanes[2] = {{platform::DispatchQueue::create("olvani.session.open"), nullptr},
                   {platform::DispatchQueue::create("olvani.session.open"), nullptr}};
  std::unique_ptr<SecureChannel::Lane> finisher;
  std::optional<SecureChannel::Opening> opening;
  std::optional<SecureChannel::LaneOpening> pieces;
  bool inPieces = false;
  bool started = false;
  std::size_t boxSize = 0;
  std::size_t next = 0;
  std::exception_ptr refusal;
  PendingJobs handedOut;
  // Whether piece i was taken, by its lane or by the reader at the frame's end.
  std::vector<std::atomic<bool>> claimed;
  std::mutex failureLock;
  std::exception_ptr laneFailure;
};

// Seals a large box in pieces on two threads: the caller's, and a queue of the sealer's own.
// Each takes every other piece, so the writer, which sends the box's final prefix as it grows,
// finds the next piece ready about twice as soon.
struct Peer::Sealer {
  explicit Sealer(const SecureChannel& channel) : own(channel.sendLane()), other(channel.sendLane()) {}

  // Seals every piece and the tag; `made` learns each time the final prefix of the box grows,
  // from either thread but one call at a time. Returns only once the other thread is done with
  // the box, whatever happened.
  void seal(SecureChannel::LaneSealing& sealing, const std::function<void(std::size_t)>& made) {
    const std::size_t count = sealing.pieces();
    std::vector<std::uint8_t> done(count, 0);
    std::size_t final = 0;
    std::mutex lock;
    const auto sealed = [&](std::size_t index) {
      const std::lock_guard hold(lock);
      done[index] = 1;
      const std::size_t before = final;
      while (final < count && done[final] != 0) ++final;
      if (final > before) made(sealing.sealedThrough(final - 1));
    };
    // Every other piece from `first` on, on `lane`; what went wrong, if anything.
    const auto sealFrom = [&](std::size_t first, SecureChannel::Lane& lane) {
      try {
        for (std::size_t index = first; index < count; index += 2) {
          sealing.seal(index, lane);
          sealed(index);
        }
      } catch (...) {
        return std::current_exception();
      }
      return std::exception_ptr();
    };
    std::exception_ptr otherFailure;
    PendingJobs otherLane;
    otherLane.add();
    queue->async([&] {
      otherFailure = sealFrom(1, *other);
      otherLane.done();
    });
    const std::exception_ptr ownFailure = sealFrom(0, *own);
    otherLane.wait();
    if (ownFailure) std::rethrow_exception(ownFailure);
    if (otherFailure) std::rethrow_exception(otherFailure);
    sealing.finish(*own);
  }

  const std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("olvani.session.seal");
  const std::unique_ptr<SecureChannel::Lane> own;
  const std::unique_ptr<SecureChannel::Lane> other;
};

ByteView Peer::greeting() {
  return asBytes(greetingText);
}

const std::string& Peer::silentReason() {
  static const std::string& reason =
      *new std::string(L("Peer stopped responding. Check the cable, wake both Macs, then reconnect."));
  return reason;
}

std::shared_ptr<Peer> Peer::create(std::shared_ptr<CableConnection> connection, std::optional<Bytes> key, bool isHost,
                                   WiredAddress link, Queue queue, platform::UptimeSource clock) {
  return std::make_shared<Peer>(Private{}, std::move(connection), std::move(key), isHost, std::move(link),
                                std::move(queue), std::move(clock));
}

Peer::Peer(Private, std::shared_ptr<CableConnection> connection, std::optional<Bytes> key, bool isHost,
           WiredAddress link, Queue queue, platform::UptimeSource clock)
    : connection_(std::move(connection)),
      key_(std::move(key)),
      isHost_(isHost),
      link_(std::move(link)),
      queue_(std::move(queue)),
      clock_(std::move(clock)) {
  startedAt_ = lastReceived_ = clock_();
}

Peer::~Peer() {
  if (timer_) timer_->cancel();
  if (key_) platform::wipe(key_->data(), key_->size());
}

void Peer::start() {
  OLV_REQUIRE_QUEUE(*queue_);
  std::weak_ptr<Peer> weak = weak_from_this();
  connection_->setStateUpdateHandler([weak](CableState state) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (state.isReady()) {
      self->beginPairing();
    } else {
      self->close(state.error() ? state.error()->message() : std::string("Connection failed."));
    }
  });
  connection_->start(queue_);
  timer_ = platform::DispatchTimer::create(queue_, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  timer_->schedule(tickInterval, tickInterval, std::chrono::nanoseconds::zero());
}

// Pairing --------------------------------------------------------------------------------------

void Peer::beginPairing() {
  if (key_) {
    pairWithKey();
  } else {
    pairAutomatically();
  }
}

bool Peer::takeChannel(const std::function<std::unique_ptr<SecureChannel>()>& make, const std::string& prefix) {
  try {
    channel_ = make();
    opener_ = std::make_shared<Opener>(channel_);
    return true;
  } catch (const std::exception& error) {
    close(prefix + error.what());
    return false;
  }
}

void Peer::pairAutomatically() {
  try {
    exchange_ = std::make_unique<AutomaticKeyExchange>();
  } catch (const std::exception& error) {
    close(std::string("Automatic pairing failed: ") + error.what());
    return;
  }
  auto build = [this](Bytes peerKey) {
    return [this, peerKey = std::move(peerKey)] { return exchange_->channel(peerKey, isHost_); };
  };
  if (!isHost_) {
    writeUnframed(exchange_->publicKey());
    if (closed_) return;
    readExactly(pairingValueSize, [this, build](Bytes hostKey) {
      const bool paired = takeChannel(build(std::move(hostKey)), "Automatic pairing failed: ");
      exchange_.reset();
      if (paired) readNextFrame();
    });
  } else {
    readExactly(pairingValueSize, [this, build](Bytes viewerKey) {
      // A refused key gets no key of ours in return.
      if (!takeChannel(build(std::move(viewerKey)), "Automatic pairing failed: ")) return;
      writeUnframed(exchange_->publicKey());
      exchange_.reset();
      sendHello();
      readNextFrame();
    });
  }
}

void Peer::pairWithKey() {
  const Bytes nonce = SecureChannel::randomKey();
  // The challenge is always the Viewer's value followed by the Host's.
  auto build = [this, nonce](Bytes received) {
    return [this, nonce, received = std::move(received)] {
      Bytes challenge = isHost_ ? received : nonce;
      const Bytes& second = isHost_ ? nonce : received;
      challenge.insert(challenge.end(), second.begin(), second.end());
      return std::make_unique<SecureChannel>(*key_, challenge, isHost_);
    };
  };
  if (!isHost_) {
    writeUnframed(nonce);
    if (closed_) return;
    readExactly(pairingValueSize, [this, build](Bytes hostNonce) {
      if (takeChannel(build(std::move(hostNonce)), "")) readNextFrame();
    });
  } else {
    readExactly(pairingValueSize, [this, build, nonce](Bytes viewerNonce) {
      writeUnframed(nonce);
      if (closed_ || !takeChannel(build(std::move(viewerNonce)), "")) return;
      sendHello();
      readNextFrame();
    });
  }
}

void Peer::sendHello() {
  if (isHost_) {
    send(Message::hello, greeting());
  } else {
    const ViewerHello hello{panel, lossless, pieces, mixes && pieces};
    send(Message::hello, hello.data(greeting()));
  }
}

// Reading and writing --------------------------------------------------------------------------

void Peer::readExactly(std::size_t length, std::function<void(Bytes)> handler) {
  std::weak_ptr<Peer> weak = weak_from_this();
  connection_->receiveExactly(length, [weak, length, handler = std::move(handler)](std::optional<Bytes> data, bool,
                                                                                   std::optional<SocketError> error) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (error) {
      // The socket gives up after the same silence the watchdog allows, a moment before the
      // watchdog's tick would notice: it is the same silence and gets the same reason.
      self->close(error->isTimeout() ? silentReason() : error->message());
      return;
    }
    if (!data || data->size() != length) {
      self->close(disconnectedMidPacket);
      return;
    }
    handler(std::move(*data));
  });
}

void Peer::writeUnframed(ByteView bytes) {
  std::weak_ptr<Peer> weak = weak_from_this();
  connection_->send(std::vector<Bytes>{Bytes(bytes.begin(), bytes.end())}, {},
                    [weak](std::optional<SocketError> error) {
                      auto self = weak.lock();
                      if (self && !self->closed_ && error) self->close(error->message());
                    });
}

void Peer::readNextFrame() {
  if (closed_) return;
  std::weak_ptr<Peer> weak = weak_from_this();
  const std::size_t maximum = established_ ? SecureChannel::maximumBox : maximumHelloFrame;
  connection_->receiveFrame(SecureChannel::minimumBox, maximum, opener_, [weak](CableConnection::FrameRead read) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    switch (read.kind) {
      case CableConnection::FrameRead::Kind::failed:
        // The socket gives up after the same silence the watchdog allows, a moment before the
        // watchdog's tick would notice: it is the same silence and gets the same reason.
        if (read.error && read.error->isTimeout()) {
          self->close(silentReason());
        } else {
          self->close(read.error ? read.error->message() : std::string(disconnectedMidPacket));
        }
        return;
      case CableConnection::FrameRead::Kind::ended:
        self->close(disconnectedMidPacket);
        return;
      case CableConnection::FrameRead::Kind::refused:
        self->close("Rejected an oversized packet.");
        return;
      case CableConnection::FrameRead::Kind::rejected:
        self->failVerification(read.reason);
        return;
      case CableConnection::FrameRead::Kind::frame:
        // The owner's callbacks may drop their last reference to us: `self` keeps us alive.
        if (self->dispatch(read.body)) self->readNextFrame();
        return;
    }
  });
}

void Peer::failVerification(const std::string& why) {
  close(verificationFailed + why);
}

bool Peer::dispatch(const FrameBuffer& box) {
  if (closed_ || !channel_) return false;
  // Opened where it lies while it arrived: the plaintext has taken the ciphertext's place.
  const auto plaintext = box.bytes().subspan(SecureChannel::nonceSize, box.size() - SecureChannel::overhead);
  const auto kind = messageFromRawValue(plaintext[0]);
  if (!kind) {
    failVerification("Unknown message.");
    return false;
  }
  lastReceived_ = clock_();
  const FrameBuffer payload = box.slice(SecureChannel::nonceSize + 1, plaintext.size() - 1);

  if (!established_) {
    if (*kind != Message::hello) {
      failVerification(versionMismatch());
      return false;
    }
    if (!isHost_) {
      const ByteView expected = greeting();
      if (!std::equal(payload.begin(), payload.end(), expected.begin(), expected.end())) {
        failVerification(versionMismatch());
        return false;
      }
      // Sealed before onReady runs, so whatever the owner sends from there follows it.
      sendHello();
      if (closed_) return false;
    } else {
      const auto hello = ViewerHello::parse(payload, greeting());
      if (!hello) {
        failVerification(versionMismatch());
        return false;
      }
      if (!hello->panel.isSupported()) {
        close(hello->panel.unsupportedMessage());
        return false;
      }
      panel = hello->panel;
      lossless = hello->lossless;
      pieces = hello->pieces;
      mixes = hello->mixes;
    }
    established_ = true;
    // Taken out before it runs (it runs once): a close from inside it, the owner's or a failed
    // send's, then finds nothing to let go of while it still runs.
    if (auto ready = std::exchange(onReady, nullptr)) ready();
    return !closed_;
  }

  switch (*kind) {
    case Message::hello:
      failVerification("Unexpected repeated handshake.");
      return false;
    case Message::ping:
      if (isHost_ || !payload.empty()) {
        failVerification("Invalid heartbeat.");
        return false;
      }
      send(Message::pong, {});
      break;
    case Message::pong:
      if (!isHost_ || !payload.empty()) {
        failVerification("Invalid heartbeat response.");
        return false;
      }
      break;
    default:
      deliver(*kind, payload);
      break;
  }
  return !closed_;
}

void Peer::deliver(Message kind, const FrameBuffer& payload) {
  // Taken out while it runs, as onReady is, and put back afterwards (the same object, with any
  // state it keeps) unless the session closed meanwhile or the owner set another.
  auto handler = std::exchange(onMessage, nullptr);
  if (!handler) return;
  handler(kind, payload);
  if (!closed_ && !onMessage) onMessage = std::move(handler);
}

void Peer::send(Message kind, ByteView payload, std::function<void(CableSendTiming)> onWrite) {
  OLV_REQUIRE_QUEUE(*queue_);
  if (closed_ || !channel_) return;
  if (!established_ && kind != Message::hello) return;
  // The frame is its length and the box, sealed where it will be written from.
  const std::uint8_t kindByte = rawValue(kind);
  const ByteView head(&kindByte, 1);
  FrameBuffer frame;
  try {
    const std::size_t boxSize = SecureChannel::boxSize(head, payload);
    frame = sendBuffers_->take(4 + boxSize);
    storeBE32(frame.data(), static_cast<std::uint32_t>(boxSize));
  } catch (const std::exception& error) {
    close(error.what());
    return;
  }
  sendSealed(std::move(frame), head, payload, std::move(onWrite));
}

void Peer::sendSealed(FrameBuffer frame, ByteView head, ByteView payload,
                      std::function<void(CableSendTiming)> onWrite) {
  std::weak_ptr<Peer> weak = weak_from_this();
  auto completion = [weak](std::optional<SocketError> error) {
    auto self = weak.lock();
    if (self && !self->closed_ && error) self->close(error->message());
  };
  const std::span<std::uint8_t> box = frame.bytes().subspan(4);
  if (payload.size() <= sealPiece) {
    try {
      channel_->sealInto(head, payload, box);
    } catch (const std::exception& error) {
      close(error.what());
      return;
    }
    connection_->send(std::move(frame), std::move(onWrite), std::move(completion));
    return;
  }
  // The writer sends each piece while the next ones are sealed. `frame` keeps the buffer ours
  // until the sealing is over, whatever the writer does meanwhile.
  auto growing = std::make_shared<CableConnection::GrowingFrame>(frame);
  connection_->send(growing, std::move(onWrite), std::move(completion));
  try {
    if (!sealer_) sealer_ = std::make_unique<Sealer>(*channel_);
    SecureChannel::LaneSealing sealing(*channel_, head, payload, box, sealPiece);
    sealer_->seal(sealing, [&](std::size_t sealed) { growing->made(4 + sealed); });
    growing->made(4 + box.size());
  } catch (const std::exception& error) {
    growing->abandon();
    close(error.what());
  }
}

// Watchdog, heartbeat and closing ----------------------------------------------------------------

void Peer::tick() {
  if (closed_) return;
  const std::uint64_t now = clock_();
  if (!established_ && secondsBetween(startedAt_, now) > helloTimeoutSeconds) {
    close(silentReason());
  } else if (secondsBetween(lastReceived_, now) > silenceTimeoutSeconds) {
    close(silentReason());
  } else if (established_ && isHost_) {
    send(Message::ping, {});
  }
}

void Peer::close(const std::string& reason) {
  OLV_REQUIRE_QUEUE(*queue_);
  if (closed_) return;
  // The owner may forget the session in onClose: this call finishes on a live object.
  auto self = shared_from_this();
  closed_ = true;
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  connection_->setStateUpdateHandler({});
  connection_->cancel();
  channel_.reset();
  opener_.reset();
  sealer_.reset();
  exchange_.reset();
  // The reason may be a member's text; keep a copy while callbacks run. Every callback is let
  // go before the last one runs, so nothing the owner captured outlives the session's end.
  const std::string why = reason;
  auto closeHandler = std::exchange(onClose, nullptr);
  onReady = nullptr;
  onMessage = nullptr;
  if (closeHandler) closeHandler(why);
}

double Peer::silentSeconds() const {
  OLV_REQUIRE_QUEUE(*queue_);
  return secondsBetween(lastReceived_, clock_());
}

std::string Peer::pathDescription() const {
  return "bound to " + link_.interface + " \u00b7 " + link_.address;
}

}  // namespace olvani
