// Drives a real Viewer Peer over a socket pair with what a Host could send: the fuzzer plays
// the Host, pairs with a known key (or automatically), and writes frames sealed with the
// channel that pairing gave it, so that the Peer's framing, box opening, hello checks and
// message dispatch all see the input. Whatever the Peer hands its owner must be what was sent,
// in order; it must end (here, at the end of the input) with a reason and never hang.
//
// Input: byte 0 is the control. Bit 0 greets first with the Host's hello. Bit 1 pairs
// automatically (the Host's key is the input's next 32 bytes when bit 2 is set as well, else a
// real key). Bit 3 writes the rest of the input as it is (lengths and boxes unchecked) instead
// of as messages. Otherwise the rest is messages: kind byte, 16-bit length, payload.
// Bit 7 instead alters one byte of a genuine box, which must never open and never change the
// expected sequence.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/CableConnection.h"
#include "shared/link/Message.h"
#include "shared/link/Peer.h"
#include "shared/link/SecureChannel.h"
#include "shared/link/SystemUsage.h"
#include "tests/support/FuzzSeeds.h"

namespace {

using namespace olvani;

void require(bool condition) {
  if (!condition) std::abort();
}

const Bytes key(32, 0x11);
const Bytes challenge(64, 0x22);
const Bytes hostNonce(32, 0x33);

// What the Peer told its owner.
struct Owner {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<Message, Bytes>> messages;
  bool closed = false;
};

// The Host's end of the socket pair: blocking, with time-outs, so a stuck Peer shows as a hang.
struct HostEnd {
  int fd;
  std::unique_ptr<SecureChannel> channel;

  void write(ByteView bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the Peer has closed
      done += static_cast<std::size_t>(n);
    }
  }
  Bytes read(std::size_t n) const {
    Bytes bytes(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(fd, bytes.data() + done, n - done, 0);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }
  void frame(Message kind, ByteView payload) const {
    const std::uint8_t kindByte = rawValue(kind);
    const Bytes box = channel->seal(ByteView(&kindByte, 1), payload);
    Bytes length(4);
    storeBE32(length.data(), static_cast<std::uint32_t>(box.size()));
    write(length);
    write(box);
  }
};

const std::shared_ptr<platform::DispatchQueue>& queue() {
  static const auto queue = platform::DispatchQueue::create("fuzz.peer");
  return queue;
}

// Pairs as the Host; false when the Peer ended the pairing.
bool pair(HostEnd& host, std::uint8_t control, ByteView& rest) {
  const Bytes viewerValue = host.read(32);
  if (viewerValue.size() != 32) return false;
  if (!(control & 2)) {
    host.write(hostNonce);
    Bytes both = viewerValue;
    both.insert(both.end(), hostNonce.begin(), hostNonce.end());
    host.channel = std::make_unique<SecureChannel>(key, both, true);
    return true;
  }
  if ((control & 4) && rest.size() >= 32) {
    host.write(rest.first(32));  // a key of the input's choosing: the Peer must refuse or pair
    rest = rest.subspan(32);
    return false;
  }
  AutomaticKeyExchange exchange;
  host.write(exchange.publicKey());
  host.channel = exchange.channel(viewerValue, true);
  return true;
}

void session(std::uint8_t control, ByteView rest) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  timeval timeout{5, 0};
  setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Owner owner;
  std::shared_ptr<Peer> peer;
  const WiredAddress link("lo", "127.0.0.1");
  queue()->sync([&] {
    const std::optional<Bytes> pasted = (control & 2) ? std::nullopt : std::optional<Bytes>(key);
    peer = Peer::create(CableConnection::accepted(fds[0], link), pasted, false, link, queue());
    peer->lossless = peer->pieces = peer->mixes = true;
    peer->onMessage = [&owner](Message kind, const FrameBuffer& payload) {
      std::lock_guard guard(owner.lock);
      owner.messages.emplace_back(kind, Bytes(payload.begin(), payload.end()));
    };
    peer->onClose = [&owner](const std::string& reason) {
      require(!reason.empty());
      std::lock_guard guard(owner.lock);
      owner.closed = true;
      owner.changed.notify_all();
    };
    peer->start();
  });

  HostEnd host{fds[1], nullptr};
  std::vector<std::pair<Message, Bytes>> sent;
  if (pair(host, control, rest)) {
    if (control & 1) host.frame(Message::hello, Peer::greeting());
    if (control & 8) {
      host.write(rest);
    } else {
      ByteReader reader(rest);
      while (const auto kind = reader.u8()) {
        const auto length = reader.u16();
        if (!length) break;
        const auto payload = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
        if (const auto message = messageFromRawValue(*kind)) {
          if (*message != Message::hello && *message != Message::ping && *message != Message::pong) {
            sent.emplace_back(*message, Bytes(payload->begin(), payload->end()));
          }
        }
        const std::uint8_t kindByte = *kind;
        const Bytes box = host.channel->seal(ByteView(&kindByte, 1), *payload);
        Bytes length4(4);
        storeBE32(length4.data(), static_cast<std::uint32_t>(box.size()));
        host.write(length4);
        host.write(box);
      }
    }
  }
  // The end of the Host's stream ends the session, whatever came before.
  ::shutdown(fds[1], SHUT_WR);
  {
    std::unique_lock guard(owner.lock);
    require(owner.changed.wait_for(guard, std::chrono::seconds(20), [&] { return owner.closed; }));
    require(owner.messages.size() <= sent.size());
    for (std::size_t i = 0; i < owner.messages.size(); ++i) require(owner.messages[i] == sent[i]);
  }
  queue()->sync([&] { peer.reset(); });
  ::close(fds[1]);
}

void alterBox(ByteView input) {
  if (input.size() < 3) return;
  const std::size_t at = loadBE16(input.data());
  const ByteView plaintext = input.subspan(2);
  SecureChannel host(key, challenge, true);
  SecureChannel viewer(key, challenge, false);
  Bytes box = host.seal(plaintext);
  box[at % box.size()] ^= plaintext[0] | 1;
  try {
    viewer.open(box);
    std::abort();  // an altered box opened
  } catch (const std::exception&) {
  }
  if (viewer.receiveSequence() != 0) std::abort();
  box[at % box.size()] ^= plaintext[0] | 1;
  if (viewer.open(box) != Bytes(plaintext.begin(), plaintext.end())) std::abort();
}

// A message record of the input.
void record(Bytes& out, Message kind, ByteView payload) {
  out.push_back(rawValue(kind));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  Bytes messages;
  record(messages, Message::frame, asBytes("WQT2 a frame's packet"));
  record(messages, Message::ping, {});
  record(messages, Message::brightness, BrightnessMessage::data(0.5));
  record(messages, Message::acknowledgement, FrameAcknowledgement(1, 10, 20).data());
  record(messages, Message::usage, SystemUsage{}.data());
  record(messages, Message::cursorShape, asBytes("pointer image"));
  record(messages, Message::audioStatus, Bytes{1});
  std::vector<Bytes> seeds;
  for (std::uint8_t control : {1, 3}) {  // greeted, with the pasted key and automatically
    Bytes seed{control};
    seed.insert(seed.end(), messages.begin(), messages.end());
    seeds.push_back(seed);
  }
  seeds.push_back(Bytes{0});  // pairs, then ends without a word
  Bytes unknownKind{1};
  record(unknownKind, Message::frame, Bytes(300, 7));
  unknownKind.push_back(0xEE);
  seeds.push_back(unknownKind);
  Bytes raw{9, 0, 0, 0, 29};  // a frame of the smallest box length, not sealed
  raw.resize(raw.size() + 29, 0xAB);
  seeds.push_back(raw);
  Bytes hostKey{6};
  const AutomaticKeyExchange other;
  hostKey.insert(hostKey.end(), other.publicKey().begin(), other.publicKey().end());
  seeds.push_back(hostKey);
  Bytes altered{0x80, 0, 5};
  const ByteView text = asBytes("a message to alter");
  altered.insert(altered.end(), text.begin(), text.end());
  seeds.push_back(altered);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  if (data[0] & 0x80) {
    alterBox(input);
  } else {
    session(data[0], input);
  }
  return 0;
}
