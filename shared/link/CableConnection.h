// One TCP connection over a cable link, confined to its owner's serial queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/FrameBuffer.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/SocketError.h"
#include "shared/link/sockets/SocketHandle.h"

namespace olvani {

// What a connection or a listener reports to its owner: ready, or failed with an error.
class CableState {
 public:
  enum class Kind { ready, failed };

  static CableState ready() { return CableState(Kind::ready, std::nullopt); }
  static CableState failed(SocketError error) { return CableState(Kind::failed, std::move(error)); }

  Kind kind() const noexcept { return kind_; }
  bool isReady() const noexcept { return kind_ == Kind::ready; }
  // The failure; absent when ready.
  const std::optional<SocketError>& error() const noexcept { return error_; }

 private:
  CableState(Kind kind, std::optional<SocketError> error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<SocketError> error_;
};

// Delivered after a successful send: how long it waited for the writer and how long it wrote.
struct CableSendTiming {
  double queueMilliseconds = 0;
  double writeMilliseconds = 0;
};

// The blocking reads (and the outgoing connect) run on a reader queue of the connection's own,
// the writes on a writer queue, so neither ever blocks the owner. Every call, and every
// callback, happens on the owner's queue (given to `start`). After `cancel()` nothing is called
// back any more, not even for operations already in flight.
//
// A length-framed read (`receiveFrame`) reads what the socket has, up to a small read-ahead
// buffer, so a frame's 4-byte length usually comes with the bytes that follow it, and small
// frames often come several to a read. Whatever a read brought beyond the frame waits for the
// next read of either kind.
//
// Sends go out one after the other in call order. When a write fails, the frame it was writing
// may be cut off on the wire; every send queued behind it, and every later one, fails with the
// same error instead of following half a frame.
class CableConnection : public std::enable_shared_from_this<CableConnection> {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;
  using StateHandler = std::function<void(CableState)>;
  using SendCompletion = std::function<void(std::optional<SocketError>)>;
  using WriteHandler = std::function<void(CableSendTiming)>;
  // (data, end of stream, error): no data with an error; an empty buffer at the end of the stream.
  using ReceiveCompletion = std::function<void(std::optional<Bytes>, bool, std::optional<SocketError>)>;
  // What `receiveFrame` read.
  struct FrameRead {
    enum class Kind {
      frame,     // body holds the whole frame after its length
      refused,   // the length (in `length`) lies outside the limits; nothing more was read
      ended,     // the stream ended before a whole frame
      failed,    // a read failed (error)
      rejected,  // the whole frame arrived and the filter refused it (reason); no body
    };
    Kind kind = Kind::failed;
    FrameBuffer body;
    std::uint32_t length = 0;
    std::optional<SocketError> error;
    std::string reason;
  };
  using FrameCompletion = std::function<void(FrameRead)>;

  // Works on each frame's body on the reader queue while its bytes land (a session opens its
  // sealed frames this way), so that a frame is ready shortly after its last byte is read. A
  // frame reaches the owner only once `finish` has accepted it. Used by one read at a time.
  class FrameFilter {
   public:
    virtual ~FrameFilter() = default;
    // A frame begins: its body will land in `body`, in order.
    virtual void begin(std::span<std::uint8_t> body) = 0;
    // The body's first `count` bytes are in place (count only grows).
    virtual void arrived(std::size_t count) = 0;
    // The whole body is in place. Throws to refuse the frame, with the exception's text as the
    // reason.
    virtual void finish() = 0;
    // The frame will not be finished: the stream ended or a read failed.
    virtual void abandon() noexcept = 0;
  };

  // A frame handed to the writer while it is still being made (a session seals a large frame in
  // pieces and each piece goes out as soon as it is sealed). The maker says how far the frame
  // is final with `made`, ends with `made(size)`, or gives up with `abandon`, after which the
  // writer writes nothing more of it and the send fails. The maker always does one or the
  // other: the writer waits for it.
  class GrowingFrame {
   public:
    explicit GrowingFrame(FrameBuffer frame) : frame_(std::move(frame)), size_(frame_.size()) {}
    GrowingFrame(const GrowingFrame&) = delete;
    GrowingFrame& operator=(const GrowingFrame&) = delete;

    std::span<std::uint8_t> bytes() const noexcept { return frame_.bytes(); }
    // The frame's first `count` bytes are final (count only grows).
    void made(std::size_t count);
    void abandon();

    // The writer's side: waits until more than `written` bytes are final; how many are, or
    // nothing once the frame was abandoned.
    std::optional<std::size_t> waitBeyond(std::size_t written);

   private:
    const FrameBuffer frame_;
    const std::size_t size_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t made_ = 0;
    bool abandoned_ = false;
  };

  static constexpr std::size_t maximumReceive = 1'048'576;
  // The largest session frame: a 4-byte length and a box of up to 66,387,992 bytes.
  static constexpr std::size_t maximumExactReceive = 66'387'996;

  // An outgoing connection to host:port over link; opened by `start`.
  static std::shared_ptr<CableConnection> create(std::string host, std::uint16_t port, WiredAddress link);
  // A connection over a stream that is already connected (the listener's accepted ones, a
  // socket pair): takes the descriptor and reports `ready` once started.
  static std::shared_ptr<CableConnection> accepted(int fd, WiredAddress link);
  ~CableConnection();
  CableConnection(const CableConnection&) = delete;
  CableConnection& operator=(const CableConnection&) = delete;

  // Set before `start`, on the owner's queue.
  void setStateUpdateHandler(StateHandler handler) { stateUpdateHandler_ = std::move(handler); }
  const StateHandler& stateUpdateHandler() const { return stateUpdateHandler_; }

  // Reports `ready` (or `failed`) later, never inside the call. A second call does nothing.
  void start(Queue queue);
  // Writes each chunk in turn without joining them. Before `start` and after `cancel` nothing
  // happens, not even the completion.
  void send(std::vector<Bytes> chunks, WriteHandler onWrite, SendCompletion completion);
  void send(Bytes content, SendCompletion completion);
  // Writes one buffer (a whole frame, length included), then lets it go back to its pool.
  void send(FrameBuffer frame, WriteHandler onWrite, SendCompletion completion);
  // Writes a frame as it is made, each part as soon as it is final.
  void send(std::shared_ptr<GrowingFrame> frame, WriteHandler onWrite, SendCompletion completion);
  // One read of up to maximumLength (1 to maximumReceive) bytes.
  void receive(std::size_t maximumLength, ReceiveCompletion completion);
  // Reads until n (1 to maximumExactReceive) bytes arrived, the stream ended (then fewer bytes
  // come with end of stream set) or a read failed (then the bytes so far are dropped).
  void receiveExactly(std::size_t n, ReceiveCompletion completion);
  // Reads one frame: a 4-byte big-endian length, then that many bytes into a buffer of the
  // connection's pool (`receiveBuffers`). A length below minimumLength or above maximumLength
  // (at most maximumExactReceive) is refused before anything is taken for it.
  void receiveFrame(std::size_t minimumLength, std::size_t maximumLength, FrameCompletion completion);
  // The same, with the body passed through `filter` while it arrives.
  void receiveFrame(std::size_t minimumLength, std::size_t maximumLength, std::shared_ptr<FrameFilter> filter,
                    FrameCompletion completion);
  // Shuts the socket down (waking a blocked read) and silences every callback. Final.
  void cancel();

  // The peer's numeric address, when connected.
  std::optional<std::string> remoteAddress() const;
  const WiredAddress& link() const noexcept { return link_; }
  // The pool received frames are read into; they go back to it once their owner drops them.
  const std::shared_ptr<FrameBufferPool>& receiveBuffers() const noexcept { return receiveBuffers_; }

 private:
  struct Private {};

 public:
  CableConnection(Private, std::optional<std::string> host, std::uint16_t port, WiredAddress link,
                  std::shared_ptr<SocketHandle> handle);

 private:
  bool startedAndOpen(const char* operation) const;
  void report(CableState state);
  bool beginRead(const char* operation, const char* what, bool valid, const std::function<void(SocketError)>& refuse);
  void read(std::size_t length, bool exactly, ReceiveCompletion completion);
  void enqueueWrite(std::vector<Bytes> chunks, FrameBuffer frame, std::shared_ptr<GrowingFrame> growing,
                    WriteHandler onWrite, SendCompletion completion);

  struct ReadAhead;

  StateHandler stateUpdateHandler_;
  std::optional<std::string> host_;
  std::uint16_t port_;
  WiredAddress link_;
  std::shared_ptr<SocketHandle> handle_;
  Queue queue_;
  Queue reader_;
  Queue writer_;
  // Touched only by jobs on the reader queue, which run one at a time.
  std::shared_ptr<ReadAhead> readAhead_;
  std::shared_ptr<FrameBufferPool> receiveBuffers_;
  bool closed_ = false;
  bool reading_ = false;
};

}  // namespace olvani
