// A session fixture over real loopback sockets: a Viewer (or Host) Peer on one side, and on the
// other a raw socket that plays the other end byte by byte, so a test can misbehave exactly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/link/CableConnection.h"
#include "shared/link/CableListener.h"
#include "shared/link/Peer.h"
#include "tests/link/LinkTestSupport.h"

namespace olvani::testing {

// A blocking TCP socket of the test's own, with a receive time-out so no test hangs.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {
    timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~RawSocket() { close(); }

  static RawSocket connectTo(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
      size = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
      size = sizeof *v4;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("test client could not connect");
    }
    return RawSocket(fd);
  }

  void write(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the Peer closed; the test checks the reason
      done += static_cast<std::size_t>(n);
    }
  }
  // Up to n bytes: fewer when the other end closed or nothing came within the time-out.
  Bytes read(std::size_t n) {
    Bytes bytes(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(fd_, bytes.data() + done, n - done, 0);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }
  // Whether the other end closes (end of stream or reset) within timeout, reading past any
  // bytes still in flight.
  bool closesWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t sink[4096];
      if (::recv(fd_, sink, sizeof sink, 0) <= 0) return true;
    }
    return false;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What the Peer under test reported, in order.
struct PeerEvents {
  Inbox<std::string> closes;
  Inbox<int> ready;
  Inbox<std::pair<Message, Bytes>> messages;

  void attach(Peer& peer) {
    peer.onReady = [this] { ready.push(1); };
    peer.onMessage = [this](Message kind, Bytes payload) { messages.push({kind, std::move(payload)}); };
    peer.onClose = [this](const std::string& reason) { closes.push(reason); };
  }
  // The first close reason, waiting up to timeout; empty when none came.
  std::string closeReason(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!closes.waitFor(1, timeout)) return {};
    return closes.values().front();
  }
};

// The plaintext of a frame: kind byte, then payload.
inline Bytes plaintext(Message kind, ByteView payload) {
  Bytes bytes{rawValue(kind)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

inline Bytes lengthPrefix(std::uint32_t length) {
  Bytes bytes(4);
  storeBE32(bytes.data(), length);
  return bytes;
}

// A raw end of a session: pairs by hand and writes and reads frames with a channel of its own.
struct RawEnd {
  RawSocket socket;
  std::unique_ptr<SecureChannel> channel;

  void writeBox(const Bytes& box) {
    Bytes frame = lengthPrefix(static_cast<std::uint32_t>(box.size()));
    frame.insert(frame.end(), box.begin(), box.end());
    socket.write(frame);
  }
  Bytes seal(Message kind, ByteView payload) { return channel->seal(plaintext(kind, payload)); }
  void writeFrame(Message kind, ByteView payload) { writeBox(seal(kind, payload)); }
  // The next frame's kind and payload; nothing when none arrived whole.
  std::optional<std::pair<std::uint8_t, Bytes>> readFrame() {
    const Bytes prefix = socket.read(4);
    if (prefix.size() != 4) return std::nullopt;
    const Bytes box = socket.read(loadBE32(prefix.data()));
    if (box.size() != loadBE32(prefix.data())) return std::nullopt;
    Bytes text = channel->open(box);
    return std::pair{text[0], Bytes(text.begin() + 1, text.end())};
  }
};

}  // namespace olvani::testing
