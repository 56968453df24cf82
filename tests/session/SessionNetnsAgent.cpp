// One side of a session across the namespaces' cable, started by session_netns_test inside its
// namespace: "viewer" accepts one session and acknowledges every frame; "host" connects, sends
// frames and waits for their acknowledgements; "replay" is a Host that sends one box twice.
// Each prints what happened as "@@ " lines and exits.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "shared/link/CableListener.h"
#include "shared/link/Peer.h"
#include "tests/link/LinkTestSupport.h"

namespace olvani {
namespace {

using platform::DispatchQueue;
using namespace std::chrono_literals;

// Plays one of three roles across a wired link and reports through its printed lines and exit
// code: 0 when the role ran through, 1 when it did not, 2 for bad arguments. The viewer and host
// roles drive a Peer whose set-up and closing run on a dispatch queue, while the main thread waits
// on an Inbox that the callbacks fill. The replay role uses no Peer: it speaks the wire format
// over a blocking socket, so that it can send the very same box twice.
void say(const std::string& line) {
  std::printf("@@ %s\n", line.c_str());
  // Output to a pipe is fully buffered, so without the flush a waiting reader would not see the
  // line in time.
  std::fflush(stdout);
}

int viewer(const WiredAddress& link) {
  auto queue = DispatchQueue::create("netns.session.viewer");
  testing::Inbox<int> closed;
  std::shared_ptr<CableListener> listener;
  std::shared_ptr<Peer> peer;
  queue->sync([&] {
    listener = CableListener::create(link, Peer::port);
    listener->setNewConnectionHandler([&](std::shared_ptr<CableConnection> c) {
      // peer is never reset, so later connections are cancelled even after the first session has
      // closed.
      if (peer) return c->cancel();
      peer = Peer::create(c, std::nullopt, false, link, queue);
      peer->lossless = peer->pieces = peer->mixes = true;
      peer->onReady = [] { say("ready"); };
      std::uint64_t frames = 0;
      // frames is copied into the handler because the local goes away when the connection handler
      // returns; mutable lets the copy count on, giving acknowledgements 1, 2, 3.
      peer->onMessage = [&, frames](Message kind, const FrameBuffer& payload) mutable {
        say("message " + std::to_string(rawValue(kind)) + " " + std::to_string(payload.size()));
        if (kind == Message::frame) peer->send(Message::acknowledgement, FrameAcknowledgement(++frames, 1, 1).data());
      };
      peer->onClose = [&](const std::string& reason) {
        say("close " + reason);
        closed.push(1);
      };
      peer->start();
    });
    listener->start(queue);
  });
  say("listening");
  // Without a close within 30 seconds this is false and the agent exits with 1.
  const bool done = closed.waitFor(1, 30s);
  // Both are shut down before the function returns, as their handlers hold its locals by
  // reference.
  queue->sync([&] {
    if (peer) peer->close("agent over");
    listener->cancel();
  });
  return done ? 0 : 1;
}

int host(const WiredAddress& link, const std::string& viewerAddress) {
  auto queue = DispatchQueue::create("netns.session.host");
  testing::Inbox<int> acks;
  testing::Inbox<std::string> closed;
  std::shared_ptr<Peer> peer;
  queue->sync([&] {
    peer = Peer::create(CableConnection::create(viewerAddress, Peer::port, link), std::nullopt, true, link, queue);
    peer->onReady = [&] {
      say("ready panel " + peer->panel.label() + (peer->lossless && peer->pieces && peer->mixes ? " all" : " some"));
      // Three frames of 1 MiB, filled with 0, 1 and 2; the wait below is for as many
      // acknowledgements.
      for (int i = 0; i < 3; ++i) peer->send(Message::frame, Bytes(1 << 20, static_cast<std::uint8_t>(i)));
    };
    peer->onMessage = [&](Message kind, const FrameBuffer& payload) {
      const auto ack = FrameAcknowledgement::fromData(payload);
      if (kind == Message::acknowledgement && ack) acks.push(static_cast<int>(ack->id));
    };
    peer->onClose = [&](const std::string& reason) { closed.push(reason); };
    peer->start();
  });
  const bool gotAcks = acks.waitFor(3, 20s);
  // The three values are read only once they are known to be there. Acknowledgements in order
  // print as "acks 123".
  if (gotAcks)
    say("acks " + std::to_string(acks.values()[0]) + std::to_string(acks.values()[1]) +
        std::to_string(acks.values()[2]));
  // Printed before the host closes its own side, so these are closes that came earlier.
  for (const auto& reason : closed.values()) say("host closed " + reason);
  queue->sync([&] { peer->close("Host done."); });
  return gotAcks ? 0 : 1;
}

// A plain socket on the host's end of the cable that pairs and greets by hand, then sends its
// first frame twice.
int replay(const WiredAddress& link, const std::string& viewerAddress) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (viewerAddress.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(Peer::port);
    // A link-local IPv6 address is ambiguous without its interface, so connect needs the scope.
    v6->sin6_scope_id = if_nametoindex(link.interface.c_str());
    inet_pton(AF_INET6, viewerAddress.c_str(), &v6->sin6_addr);
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(Peer::port);
    inet_pton(AF_INET, viewerAddress.c_str(), &v4->sin_addr);
    size = sizeof *v4;
  }
  int fd = -1;
  // Up to 50 tries 100 ms apart give the viewer about 5 seconds to start listening. Each try takes
  // a new socket, since one whose connect failed can't be relied on for another.
  for (int attempt = 0; attempt < 50; ++attempt) {
    fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(100ms);
  }
  if (fd < 0) return 1;
  auto readExactly = [fd](std::size_t n) {
    Bytes bytes(n);
    // A short read, an error or a closed stream all come back as empty Bytes.
    return ::recv(fd, bytes.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n) ? bytes : Bytes();
  };
  auto writeFrame = [fd](const Bytes& box) {
    // A big-endian length goes before the box and doesn't count itself: the 31-byte box below is
    // preceded by 0, 0, 0, 31.
    Bytes frame(4);
    storeBE32(frame.data(), static_cast<std::uint32_t>(box.size()));
    frame.insert(frame.end(), box.begin(), box.end());
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  };
  // The viewer's key is read before this side's is sent, and both travel without a length prefix.
  const Bytes viewerKey = readExactly(32);
  AutomaticKeyExchange exchange;
  auto channel = exchange.channel(viewerKey, true);
  ::send(fd, exchange.publicKey().data(), 32, MSG_NOSIGNAL);
  // The first plaintext byte is the message kind; the greeting follows it.
  Bytes hello{rawValue(Message::hello)};
  hello.insert(hello.end(), Peer::greeting().begin(), Peer::greeting().end());
  writeFrame(channel->seal(hello));
  const Bytes prefix = readExactly(4);
  // The viewer's reply is read off the stream but not opened, so the first frame follows a
  // completed exchange of greetings.
  if (prefix.size() != 4 || readExactly(loadBE32(prefix.data())).empty()) return 1;
  // Sealed once and written twice: a second seal would take the next sequence and be no replay.
  const Bytes box = channel->seal(Bytes{rawValue(Message::frame), 'W', 'Q'});
  writeFrame(box);
  writeFrame(box);
  std::uint8_t sink[64];
  // Blocks until the viewer ends the connection or recv fails, so the line below is printed only
  // after that.
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  say("replayed");
  ::close(fd);
  return 0;
}

}  // namespace
}  // namespace olvani

int main(int argc, char** argv) {
  // All roles take four arguments, although the viewer ignores the last.
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s viewer|host|replay INTERFACE OWN-ADDRESS VIEWER-ADDRESS\n", argv[0]);
    return 2;
  }
  const std::string role = argv[1];
  const olvani::WiredAddress link(argv[2], argv[3]);
  if (role == "viewer") return olvani::viewer(link);
  if (role == "host") return olvani::host(link, argv[4]);
  if (role == "replay") return olvani::replay(link, argv[4]);
  return 2;
}
