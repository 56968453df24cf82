/*
 * Carries one TCP stream by moving blocking socket calls off the owner's queue: reads and the
 * connect become jobs on the reader queue, writes jobs on the writer queue. A job holds the socket
 * handle strongly but the connection weakly, and posts its result back to the owner's queue, where
 * it is dropped if the connection is gone or closed. start must come first, because sends and
 * reads without a queue return silently. Reads share the read-ahead buffer and the reading_ flag,
 * which admits one read at a time; writes share the handle's writeFailure, which stops later ones
 * after an error.
 */
#include "shared/link/CableConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/dispatch/Uptime.h"

namespace olvani {

using platform::DispatchQueue;
using platform::uptimeNanoseconds;

namespace {
// Reads and writes block for seconds; the owner's queue must never wait behind them.
constexpr const char* readerLabel = "olvani.socket.read";
constexpr const char* writerLabel = "olvani.socket.write";

// The most a read of a filtered frame's body takes at once.
constexpr std::size_t filteredRead = std::size_t{256} << 10;
}  // namespace

// Bytes a read brought beyond what it was for, waiting for the next read.
struct CableConnection::ReadAhead {
  // Room for many small frames, or a large frame's length and its first bytes.
  static constexpr std::size_t capacity = std::size_t{64} << 10;

  Bytes bytes = Bytes(capacity);
  // The waiting bytes run from first up to last, with first <= last <= capacity.
  std::size_t first = 0;
  std::size_t last = 0;

  std::size_t available() const noexcept { return last - first; }

  // Moves up to `count` waiting bytes to `out`; how many it moved.
  std::size_t take(std::uint8_t* out, std::size_t count) noexcept {
    const std::size_t moved = std::min(count, available());
    if (moved > 0) std::memcpy(out, bytes.data() + first, moved);
    first += moved;
    // Going back to 0 once empty spares the next fill a move and gives it the full capacity.
    if (first == last) first = last = 0;
    return moved;
  }

  // One read of whatever the socket has, behind the bytes still waiting: the read's result.
  ssize_t fill(int fd) {
    // Closes the gap left by take so the read can use all the room behind the waiting bytes. With
    // first at 65,000 and last at 65,536, 536 bytes move to the front and 65,000 are free. The two
    // ranges may overlap, hence memmove.
    if (first > 0) {
      std::memmove(bytes.data(), bytes.data() + first, available());
      last -= first;
      first = 0;
    }
    // Callers fill only while fewer than 4 bytes wait, so the room asked for is never zero.
    const ssize_t result = wq_socket_read(fd, bytes.data() + last, capacity - last);
    if (result > 0) last += static_cast<std::size_t>(result);
    return result;
  }
};

void CableConnection::GrowingFrame::made(std::size_t count) {
  {
    std::lock_guard guard(lock_);
    // Capping at the size keeps the range the writer cuts from this value inside the frame.
    made_ = std::min(count, size_);
  }
  // Notifying after the lock is released lets the woken writer take it at once. One writer waits,
  // so notify_one is enough.
  changed_.notify_one();
}

void CableConnection::GrowingFrame::abandon() {
  {
    std::lock_guard guard(lock_);
    abandoned_ = true;
  }
  changed_.notify_one();
}

std::optional<std::size_t> CableConnection::GrowingFrame::waitBeyond(std::size_t written) {
  std::unique_lock guard(lock_);
  // The condition is tested before sleeping, so a made or abandon that came earlier is not missed.
  // The caller must pass less than the frame's size, or only abandon could end the wait.
  changed_.wait(guard, [&] { return abandoned_ || made_ > written; });
  // Giving up wins over progress: with 100 bytes written, 300 final and the frame abandoned, the
  // remaining 200 are not offered.
  if (abandoned_) return std::nullopt;
  return made_;
}

std::shared_ptr<CableConnection> CableConnection::create(std::string host, std::uint16_t port, WiredAddress link) {
  return std::make_shared<CableConnection>(Private{}, std::move(host), port, std::move(link), nullptr);
}

std::shared_ptr<CableConnection> CableConnection::accepted(int fd, WiredAddress link) {
  // The absent host tells start that the stream is already connected, so it neither binds nor
  // connects and the port of 0 is not used.
  return std::make_shared<CableConnection>(Private{}, std::nullopt, 0, std::move(link),
                                           std::make_shared<SocketHandle>(fd));
}

CableConnection::CableConnection(Private, std::optional<std::string> host, std::uint16_t port, WiredAddress link,
                                 std::shared_ptr<SocketHandle> handle)
    : host_(std::move(host)),
      port_(port),
      link_(std::move(link)),
      handle_(std::move(handle)),
      reader_(DispatchQueue::create(readerLabel)),
      writer_(DispatchQueue::create(writerLabel)),
      readAhead_(std::make_shared<ReadAhead>()),
      receiveBuffers_(FrameBufferPool::create()) {}

CableConnection::~CableConnection() {
  // Jobs in flight keep the handle; shutting down wakes a blocked read so they finish soon.
  if (handle_) wq_socket_shutdown(handle_->fd);
}

void CableConnection::report(CableState state) {
  auto handler = stateUpdateHandler_;  // the handler may cancel, which drops stateUpdateHandler_
  if (handler) handler(std::move(state));
}

void CableConnection::start(Queue queue) {
  OLV_REQUIRE_QUEUE(*queue);
  // Testing closed_ as well keeps a connection that was cancelled before its start from ever
  // opening.
  if (queue_ || closed_) return;
  queue_ = std::move(queue);
  std::weak_ptr<CableConnection> weak = weak_from_this();

  if (!host_) {
    queue_->async([weak] {
      auto self = weak.lock();
      // Checked when the job runs, since cancel may come between start and this report.
      if (self && !self->closed_) self->report(CableState::ready());
    });
    return;
  }

  // The result is either a descriptor or a negative error code, which socketError turns into the
  // reported failure.
  int fd = wq_socket_bound(link_.interface.c_str(), link_.address.c_str(), 0, 0);
  if (fd < 0) {
    auto error = socketError(fd, "Bind " + link_.interface + " \u2014 " + link_.address);
    queue_->async([weak, error] {
      auto self = weak.lock();
      if (self && !self->closed_) self->report(CableState::failed(error));
    });
    return;
  }
  // Stored before the connect begins, so cancel and the destructor can shut the socket down while
  // the reader queue is still busy with it. Reads asked for meanwhile line up behind the connect
  // on that same queue.
  handle_ = std::make_shared<SocketHandle>(fd);
  reader_->async([weak, handle = handle_, queue = queue_, host = *host_, port = port_] {
    int result = wq_socket_connect(handle->fd, host.c_str(), port);
    queue->async([weak, result, host] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (result < 0) {
        self->report(CableState::failed(socketError(result, "Connect to " + host)));
      } else {
        self->report(CableState::ready());
      }
    });
  });
}

// Before start there is no queue to check against, so the answer is just false. handle_ can be
// missing even after start, when binding failed; sends and reads are then dropped without calling
// their completions.
bool CableConnection::startedAndOpen(const char* operation) const {
  if (!queue_) return false;
  queue_->require(operation);
  return !closed_ && handle_;
}

void CableConnection::send(Bytes content, SendCompletion completion) {
  std::vector<Bytes> chunks;
  chunks.push_back(std::move(content));
  send(std::move(chunks), nullptr, std::move(completion));
}

void CableConnection::send(std::vector<Bytes> chunks, WriteHandler onWrite, SendCompletion completion) {
  enqueueWrite(std::move(chunks), {}, nullptr, std::move(onWrite), std::move(completion));
}

void CableConnection::send(FrameBuffer frame, WriteHandler onWrite, SendCompletion completion) {
  enqueueWrite({}, std::move(frame), nullptr, std::move(onWrite), std::move(completion));
}

void CableConnection::send(std::shared_ptr<GrowingFrame> frame, WriteHandler onWrite, SendCompletion completion) {
  enqueueWrite({}, {}, std::move(frame), std::move(onWrite), std::move(completion));
}

// The send overloads meet here. Each fills one of chunks, frame and growing and leaves the other
// two empty, and a single job body writes whichever is present.
void CableConnection::enqueueWrite(std::vector<Bytes> chunks, FrameBuffer frame, std::shared_ptr<GrowingFrame> growing,
                                   WriteHandler onWrite, SendCompletion completion) {
  if (!startedAndOpen("send")) return;
  // Taken on the owner's queue, whereas began is taken when the writer reaches the job. Called at
  // 0 ms, begun at 5 and ended at 12 gives 5 ms queued and 7 ms writing.
  std::uint64_t called = uptimeNanoseconds();
  writer_->async([weak = weak_from_this(), handle = handle_, queue = queue_, chunks = std::move(chunks),
                  frame = std::move(frame), growing = std::move(growing), onWrite = std::move(onWrite),
                  completion = std::move(completion), called, prefix = "Send on " + link_.interface]() mutable {
    std::uint64_t began = uptimeNanoseconds();
    // After a failed write the stream may hold part of a frame: nothing may follow it.
    int code = handle->writeFailure.load();
    // Does nothing once code is set, so the calls below need no checks between them.
    auto write = [&](ByteView bytes) {
      if (code != 0) return;
      int result = wq_socket_write(handle->fd, bytes.data(), bytes.size());
      if (result < 0) {
        int expected = 0;
        // The exchange succeeds only from 0, so the first error is the one that later sends
        // report.
        handle->writeFailure.compare_exchange_strong(expected, result);
        code = result;
      }
    };
    for (const Bytes& chunk : chunks) write(chunk);
    write(frame);
    if (growing) {
      // Each part as soon as it is final. A frame given up midway leaves the stream cut, like a
      // failed write: nothing may follow it.
      const std::span<const std::uint8_t> bytes = growing->bytes();
      // With 100 bytes written and 300 final, a pass writes 200 from offset 100, then the next
      // waits for more than 300. A failed write ends the loop through code, without waiting for
      // the maker again.
      for (std::size_t written = 0; code == 0 && written < bytes.size();) {
        const std::optional<std::size_t> made = growing->waitBeyond(written);
        if (!made) {
          int expected = 0;
          code = -EPIPE;
          handle->writeFailure.compare_exchange_strong(expected, code);
          break;
        }
        write(bytes.subspan(written, *made - written));
        written = *made;
      }
      growing = nullptr;
    }
    std::uint64_t ended = uptimeNanoseconds();
    // The frame's block goes back to its pool now, not once the owner's queue gets to it.
    frame = {};
    queue->async([weak, onWrite, completion, code, called, began, ended, prefix] {
      // Holding self keeps the connection alive through the callbacks, even if one of them drops
      // the owner's last reference.
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (code < 0) {
        if (completion) completion(socketError(code, prefix));
        return;
      }
      if (onWrite)
        onWrite(
            CableSendTiming{platform::millisecondsBetween(called, began), platform::millisecondsBetween(began, ended)});
      if (completion) completion(std::nullopt);
    });
  });
}

void CableConnection::receive(std::size_t maximumLength, ReceiveCompletion completion) {
  read(maximumLength, false, std::move(completion));
}

void CableConnection::receiveExactly(std::size_t n, ReceiveCompletion completion) {
  read(n, true, std::move(completion));
}

// Admits a read or turns it away. A connection that is not open gives false without calling
// refuse; a bad length or a second read calls refuse inside the caller's own call, not later
// through the queue. Neither case touches reading_, so a read already in flight goes on
// undisturbed.
bool CableConnection::beginRead(const char* operation, const char* what, bool valid,
                                const std::function<void(SocketError)>& refuse) {
  if (!startedAndOpen(operation)) return false;
  if (!valid || reading_) {
    refuse(SocketError(std::string("Invalid or concurrent ") + what + "."));
    return false;
  }
  reading_ = true;
  return true;
}

void CableConnection::read(std::size_t length, bool exactly, ReceiveCompletion completion) {
  const std::size_t limit = exactly ? maximumExactReceive : maximumReceive;
  if (!beginRead(exactly ? "receiveExactly" : "receive", exactly ? "exact socket read" : "socket read",
                 length >= 1 && length <= limit,
                 [&](SocketError error) { completion(std::nullopt, false, std::move(error)); })) {
    return;
  }
  reader_->async([weak = weak_from_this(), handle = handle_, ahead = readAhead_, queue = queue_, length, exactly,
                  completion = std::move(completion), prefix = "Receive on " + link_.interface] {
    Bytes buffer(length);
    // Waiting bytes came earlier in the stream than anything still in the socket, so they must go
    // out first.
    std::size_t received = ahead->take(buffer.data(), length);
    // Bytes already waiting answer a plain read without another call.
    ssize_t last = static_cast<ssize_t>(received);
    // An exact read of 10 with 4 bytes waiting asks the socket for 6, and for 3 more if only 3
    // arrive. A plain read stops at the first bytes it gets.
    while (received == 0 || (exactly && received < length)) {
      last = wq_socket_read(handle->fd, buffer.data() + received, length - received);
      if (last <= 0) break;
      received += static_cast<std::size_t>(last);
    }
    buffer.resize(received);
    queue->async([weak, completion, last, prefix, buffer = std::move(buffer)]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      // Cleared before the completion runs, so the completion may itself start the next read.
      self->reading_ = false;
      if (last < 0) {
        completion(std::nullopt, false, socketError(static_cast<int>(last), prefix));
      } else {
        completion(std::move(buffer), last == 0, std::nullopt);
      }
    });
  });
}

void CableConnection::receiveFrame(std::size_t minimumLength, std::size_t maximumLength, FrameCompletion completion) {
  receiveFrame(minimumLength, maximumLength, nullptr, std::move(completion));
}

void CableConnection::receiveFrame(std::size_t minimumLength, std::size_t maximumLength,
                                   std::shared_ptr<FrameFilter> filter, FrameCompletion completion) {
  const bool valid = minimumLength <= maximumLength && maximumLength <= maximumExactReceive;
  if (!beginRead("receiveFrame", "frame read", valid, [&](SocketError error) {
        completion(FrameRead{FrameRead::Kind::failed, {}, 0, std::move(error), {}});
      })) {
    return;
  }
  reader_->async([weak = weak_from_this(), handle = handle_, ahead = readAhead_, pool = receiveBuffers_, queue = queue_,
                  minimumLength, maximumLength, filter = std::move(filter), completion = std::move(completion),
                  prefix = "Receive on " + link_.interface] {
    FrameRead result;
    // Ends a read that got 0 or an error code from the socket. The filter is abandoned only if it
    // had begun, which a body with data shows, since the stream can also stop before the length is
    // complete. Dropping the body keeps a partial frame from the owner.
    auto stopped = [&](ssize_t code) {
      if (filter && result.body.data()) filter->abandon();
      if (code == 0) {
        result.kind = FrameRead::Kind::ended;
      } else {
        result.kind = FrameRead::Kind::failed;
        result.error = socketError(static_cast<int>(code), prefix);
      }
      result.body = {};
    };
    // Being a lambda, it can return early at each outcome and still reach the one async below,
    // which clears reading_ and delivers the result.
    auto readFrame = [&] {
      // One fill may bring fewer than 4 bytes, so this repeats. A stream that stops between two
      // frames gives ended, just like one cut inside a frame.
      while (ahead->available() < 4) {
        if (ssize_t code = ahead->fill(handle->fd); code <= 0) return stopped(code);
      }
      std::uint8_t header[4];
      ahead->take(header, sizeof header);
      // The length does not count its own 4 bytes: a header of 00 00 01 00 announces 256 bytes of
      // body after it.
      result.length = loadBE32(header);
      if (result.length < minimumLength || result.length > maximumLength) {
        // The length has been consumed but the body has not, so a further read would start inside
        // this frame rather than at the next one.
        result.kind = FrameRead::Kind::refused;
        return;
      }
      try {
        result.body = pool->take(result.length);
      } catch (const std::bad_alloc&) {
        // Caught here so the job still delivers a result and reading_ is cleared. As with a
        // refused length, the body stays unread in the stream.
        result.kind = FrameRead::Kind::failed;
        result.error =
            SocketError(prefix + " \u2014 no memory for a frame of " + std::to_string(result.length) + " bytes.");
        return;
      }
      std::uint8_t* body = result.body.data();
      if (filter) filter->begin(result.body.bytes());
      // Takes what came along with the length. If one fill brought 1,000 bytes and the length is
      // 300, 4 went to the header, 300 go here and 696 wait for the next read.
      std::size_t received = ahead->take(body, result.length);
      if (filter && received > 0) filter->arrived(received);
      while (received < result.length) {
        // The read-ahead buffer is empty at this point, because take hands over all it has while
        // the body still lacks bytes. A direct read therefore cannot overtake waiting ones. It is
        // used while 32,768 bytes or more are missing.
        const std::size_t remaining = result.length - received;
        // The tail of a frame comes through the read-ahead buffer, with the next frame's start;
        // the bulk of a large one goes straight where it belongs.
        if (remaining < ReadAhead::capacity / 2) {
          if (ssize_t code = ahead->fill(handle->fd); code <= 0) return stopped(code);
          received += ahead->take(body + received, remaining);
        } else {
          // With a filter, a read takes a piece at a time: one read of a fast stream can go on
          // until the whole frame is in, leaving the filter nothing to do meanwhile.
          const std::size_t wanted = filter ? std::min(remaining, filteredRead) : remaining;
          // With a filter and 600,000 bytes missing, reads that come back full bring 262,144, then
          // 262,144, then 75,712.
          const ssize_t code = wq_socket_read(handle->fd, body + received, wanted);
          if (code <= 0) return stopped(code);
          received += static_cast<std::size_t>(code);
        }
        // The filter works on what this read brought while the socket gathers the next bytes.
        if (filter) filter->arrived(received);
      }
      if (filter) {
        try {
          // A throw judges the frame, not the stream: its body has been read in full, so the next
          // read starts at the next frame's length. The exception must derive from std::exception
          // to be caught here, and abandon is not called after it.
          filter->finish();
        } catch (const std::exception& error) {
          result.kind = FrameRead::Kind::rejected;
          result.reason = error.what();
          result.body = {};
          return;
        }
      }
      result.kind = FrameRead::Kind::frame;
    };
    readFrame();
    queue->async([weak, completion, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->reading_ = false;
      completion(std::move(result));
    });
  });
}

void CableConnection::cancel() {
  if (queue_) OLV_REQUIRE_QUEUE(*queue_);
  if (closed_) return;
  // Set first, so results already posted to the owner's queue find it and stay silent.
  closed_ = true;
  if (handle_) {
    wq_socket_shutdown(handle_->fd);  // wakes a read blocked on the reader queue
    // Gives up only this connection's reference; jobs in flight hold their own until they finish.
    handle_.reset();
  }
  // Also frees whatever the handler captured, which could otherwise keep an owner and this
  // connection alive through each other.
  stateUpdateHandler_ = nullptr;
}

std::optional<std::string> CableConnection::remoteAddress() const {
  // Absent before start and after cancel. An outgoing connection has a handle before it is
  // connected, so the lookup below may fail as well.
  if (!handle_) return std::nullopt;
  char text[wq_address_text_size];
  if (wq_socket_peer_address(handle_->fd, text, sizeof text) != 0) return std::nullopt;
  return std::string(text);
}

}  // namespace olvani
