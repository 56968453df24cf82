#include "shared/link/CableConnection.h"

#include "platform/dispatch/Uptime.h"

namespace olvani {

using platform::DispatchQueue;
using platform::uptimeNanoseconds;

namespace {
// Reads and writes block for seconds; the owner's queue must never wait behind them.
constexpr const char* readerLabel = "olvani.socket.read";
constexpr const char* writerLabel = "olvani.socket.write";

double milliseconds(std::uint64_t from, std::uint64_t to) {
  return static_cast<double>(to - from) / 1'000'000.0;
}
}  // namespace

std::shared_ptr<CableConnection> CableConnection::create(std::string host, std::uint16_t port, WiredAddress link) {
  return std::make_shared<CableConnection>(Private{}, std::move(host), port, std::move(link), nullptr);
}

std::shared_ptr<CableConnection> CableConnection::accepted(int fd, WiredAddress link) {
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
      writer_(DispatchQueue::create(writerLabel)) {}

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
  if (queue_ || closed_) return;
  queue_ = std::move(queue);
  std::weak_ptr<CableConnection> weak = weak_from_this();

  if (!host_) {
    queue_->async([weak] {
      auto self = weak.lock();
      if (self && !self->closed_) self->report(CableState::ready());
    });
    return;
  }

  int fd = wq_socket_bound(link_.interface.c_str(), link_.address.c_str(), 0, 0);
  if (fd < 0) {
    auto error = socketError(fd, "Bind " + link_.interface + " \u2014 " + link_.address);
    queue_->async([weak, error] {
      auto self = weak.lock();
      if (self && !self->closed_) self->report(CableState::failed(error));
    });
    return;
  }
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
  if (!startedAndOpen("send")) return;
  std::uint64_t called = uptimeNanoseconds();
  writer_->async([weak = weak_from_this(), handle = handle_, queue = queue_, chunks = std::move(chunks),
                  onWrite = std::move(onWrite), completion = std::move(completion), called,
                  prefix = "Send on " + link_.interface] {
    std::uint64_t began = uptimeNanoseconds();
    // After a failed write the stream may hold part of a frame: nothing may follow it.
    int code = handle->writeFailure.load();
    for (std::size_t i = 0; code == 0 && i < chunks.size(); ++i) {
      int result = wq_socket_write(handle->fd, chunks[i].data(), chunks[i].size());
      if (result < 0) {
        int expected = 0;
        handle->writeFailure.compare_exchange_strong(expected, result);
        code = result;
      }
    }
    std::uint64_t ended = uptimeNanoseconds();
    queue->async([weak, onWrite, completion, code, called, began, ended, prefix] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (code < 0) {
        if (completion) completion(socketError(code, prefix));
        return;
      }
      if (onWrite) onWrite(CableSendTiming{milliseconds(called, began), milliseconds(began, ended)});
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

void CableConnection::read(std::size_t length, bool exactly, ReceiveCompletion completion) {
  if (!startedAndOpen(exactly ? "receiveExactly" : "receive")) return;
  std::size_t limit = exactly ? maximumExactReceive : maximumReceive;
  if (length < 1 || length > limit || reading_) {
    completion(
        std::nullopt, false,
        SocketError(exactly ? "Invalid or concurrent exact socket read." : "Invalid or concurrent socket read."));
    return;
  }
  reading_ = true;
  reader_->async([weak = weak_from_this(), handle = handle_, queue = queue_, length, exactly,
                  completion = std::move(completion), prefix = "Receive on " + link_.interface] {
    Bytes buffer(length);
    std::size_t received = 0;
    ssize_t last;
    do {
      last = wq_socket_read(handle->fd, buffer.data() + received, length - received);
      if (last > 0) received += static_cast<std::size_t>(last);
    } while (exactly && last > 0 && received < length);
    buffer.resize(received);
    queue->async([weak, completion, last, prefix, buffer = std::move(buffer)]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->reading_ = false;
      if (last < 0) {
        completion(std::nullopt, false, socketError(static_cast<int>(last), prefix));
      } else {
        completion(std::move(buffer), last == 0, std::nullopt);
      }
    });
  });
}

void CableConnection::cancel() {
  if (queue_) OLV_REQUIRE_QUEUE(*queue_);
  if (closed_) return;
  closed_ = true;
  if (handle_) {
    wq_socket_shutdown(handle_->fd);  // wakes a read blocked on the reader queue
    handle_.reset();
  }
  stateUpdateHandler_ = nullptr;
}

std::optional<std::string> CableConnection::remoteAddress() const {
  if (!handle_) return std::nullopt;
  char text[wq_address_text_size];
  if (wq_socket_peer_address(handle_->fd, text, sizeof text) != 0) return std::nullopt;
  return std::string(text);
}

}  // namespace olvani
