// A session fixture over real loopback sockets: a Viewer (or Host) Peer on one side, and on the
// other a raw socket that plays the other end byte by byte, so a test can misbehave exactly.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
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
#include "platform/dispatch/Uptime.h"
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
    peer.onMessage = [this](Message kind, const FrameBuffer& payload) {
      messages.push({kind, Bytes(payload.begin(), payload.end())});
    };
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
    socket.write(lengthPrefix(static_cast<std::uint32_t>(box.size())));
    socket.write(box);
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

namespace olvani {

using platform::DispatchQueue;
using platform::ManualClock;
using testing::Inbox;
using testing::lengthPrefix;
using testing::onQueue;
using testing::PeerEvents;
using testing::RawEnd;
using testing::RawSocket;

// A Viewer Peer on an accepted loopback connection, and a raw Host socket connected to it.
class ViewerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = DispatchQueue::create("test.session.viewer");
    link = WiredAddress("lo", address);
    std::uint16_t port = 0;
    onQueue(queue, [&] {
      listener = CableListener::create(link, 0);
      listener->setNewConnectionHandler([this](std::shared_ptr<CableConnection> c) {
        peer = Peer::create(c, key, false, link, queue, clock ? clock->source() : platform::systemUptime());
        peer->lossless = peer->pieces = peer->mixes = true;
        events.attach(*peer);
        peer->start();
        accepted.push(1);
      });
      listener->start(queue);
      port = listener->localPort();
    });
    host.socket = RawSocket::connectTo(link.address, port);
    ASSERT_TRUE(accepted.waitFor(1));
  }

  void TearDown() override {
    onQueue(queue, [&] {
      if (peer) peer->close("test over");
      peer.reset();
      listener->cancel();
      listener.reset();
    });
  }

  // Pairs as an automatic Host would: reads the Viewer's key, answers with its own.
  void pairAsHost() {
    const Bytes viewerKey = host.socket.read(32);
    ASSERT_EQ(viewerKey.size(), 32u);
    AutomaticKeyExchange exchange;
    host.channel = exchange.channel(viewerKey, true);
    host.socket.write(exchange.publicKey());
  }

  // Pairs, greets and reads the Viewer's hello.
  void establish() {
    pairAsHost();
    host.writeFrame(Message::hello, Peer::greeting());
    const auto hello = host.readFrame();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->first, rawValue(Message::hello));
    ASSERT_TRUE(events.ready.waitFor(1));
  }

  // A frame of this length prefix and as many bytes of box, whatever they hold.
  void writeRawFrame(std::uint32_t length, std::size_t boxBytes) {
    Bytes frame = lengthPrefix(length);
    frame.resize(4 + boxBytes, 0xab);
    host.socket.write(frame);
  }

  std::string address = "127.0.0.1";
  std::shared_ptr<DispatchQueue> queue;
  WiredAddress link;
  std::shared_ptr<CableListener> listener;
  std::shared_ptr<Peer> peer;
  std::optional<Bytes> key;
  std::unique_ptr<ManualClock> clock;
  Inbox<int> accepted;
  PeerEvents events;
  RawEnd host;
};

// A Viewer Peer and a Host Peer back to back.
class PeerPairSession : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = DispatchQueue::create("test.session.pair");
    const WiredAddress link("lo", address);
    onQueue(queue, [&] {
      listener = CableListener::create(link, 0);
      listener->setNewConnectionHandler([this, link](std::shared_ptr<CableConnection> c) {
        viewer = Peer::create(c, key, false, link, queue);
        viewer->lossless = viewer->pieces = viewer->mixes = true;
        viewerEvents.attach(*viewer);
        viewer->start();
      });
      listener->start(queue);
      host = Peer::create(CableConnection::create(link.address, listener->localPort(), link), key, true, link, queue);
      hostEvents.attach(*host);
      host->start();
    });
  }
  void TearDown() override {
    onQueue(queue, [&] {
      host->close("test over");
      if (viewer) viewer->close("test over");
      listener->cancel();
      host.reset();
      viewer.reset();
      listener.reset();
    });
  }

  std::string address = "127.0.0.1";
  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<CableListener> listener;
  std::shared_ptr<Peer> host;
  std::shared_ptr<Peer> viewer;
  std::optional<Bytes> key;
  PeerEvents hostEvents;
  PeerEvents viewerEvents;
};

}  // namespace olvani
