// Feeds arbitrary datagrams through the discovery receive path and its two readers. Each input
// travels as a real datagram over loopback into a discovery socket and is read back with its
// source address, as a probe or an answer from the other computer would be; what arrives goes
// to `response` (the Viewer's side) and `accepts` (the Host's side).
//
// Input: byte 0 picks the nonce the Host expects (bit 0: the datagram's own bytes 4...19, so
// that well-formed answers reach the acceptance rules) and the link (bits 1-2); the rest is the
// datagram.
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/link/CableDiscoveryPacket.h"
#include "shared/link/sockets/CableSockets.h"
#include "tests/support/FuzzSeeds.h"

namespace {

using namespace olvani;

void require(bool condition) {
  if (!condition) std::abort();
}

const Bytes ourNonce(CableDiscoveryPacket::nonceSize, 0x42);

struct Loopback {
  int receiver = wq_discovery_bound("lo", "127.0.0.1", 0, 0);
  int sender = wq_discovery_bound("lo", "127.0.0.1", 0, 0);
  unsigned index = if_nametoindex("lo");
  std::uint16_t port = static_cast<std::uint16_t>(wq_socket_local_port(receiver));
};

Loopback& loopback() {
  static Loopback sockets;
  require(sockets.receiver >= 0 && sockets.sender >= 0 && sockets.index != 0);
  return sockets;
}

// The links a Host may probe on: the answer's family and range decide.
const WiredAddress& link(int pick) {
  static const WiredAddress links[] = {WiredAddress("lo", "169.254.10.1", 1), WiredAddress("lo", "127.0.0.1", 1),
                                       WiredAddress("lo", "fe80::a", 1), WiredAddress("lo", "169.254.1.1", 1)};
  return links[pick & 3];
}

void readers(ByteView datagram, const std::string& source, int control) {
  if (const auto answer = CableDiscoveryPacket::response(datagram)) {
    require(datagram.size() == CableDiscoveryPacket::size && std::memcmp(datagram.data(), "WQ5Q", 4) == 0);
    require(answer->size() == CableDiscoveryPacket::size && std::memcmp(answer->data(), "WQ5A", 4) == 0);
    require(std::memcmp(answer->data() + 4, datagram.data() + 4, CableDiscoveryPacket::nonceSize) == 0);
  }
  ByteView nonce = ourNonce;
  if ((control & 1) && datagram.size() >= CableDiscoveryPacket::size) {
    nonce = datagram.subspan(4, CableDiscoveryPacket::nonceSize);
  }
  // The loopback source, and the link-local sources a cable gives.
  for (const std::string& from : {source, std::string("169.254.10.2"), std::string("fe80::b")}) {
    if (CableDiscoveryPacket::accepts(datagram, nonce, from, link(control >> 1))) {
      require(datagram.size() == CableDiscoveryPacket::size && std::memcmp(datagram.data(), "WQ5A", 4) == 0);
      require(std::memcmp(datagram.data() + 4, nonce.data(), nonce.size()) == 0);
      require(from != link(control >> 1).address);
    }
  }
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  const Bytes query = CableDiscoveryPacket::query(ourNonce);
  const Bytes answer = *CableDiscoveryPacket::response(query);
  std::vector<Bytes> seeds;
  for (std::uint8_t control : {0, 1, 2, 5}) {
    for (const Bytes* datagram : {&query, &answer}) {
      Bytes seed{control};
      seed.insert(seed.end(), datagram->begin(), datagram->end());
      seeds.push_back(seed);
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int control = data[0];
  const ByteView datagram(data + 1, size - 1);
  auto& sockets = loopback();
  // Datagrams longer than the discovery limit are refused at the send; send the plain way.
  if (wq_datagram_send(sockets.sender, "127.0.0.1", sockets.port, datagram.data(), datagram.size()) != 0) return 0;
  std::uint8_t buffer[64];
  char text[wq_address_text_size] = {};
  std::uint16_t port = 0;
  ssize_t got;
  // The datagram is on its way through the loopback device; wait for it.
  do {
    got = wq_discovery_receive(sockets.receiver, sockets.index, buffer, sizeof buffer, text, sizeof text, &port);
  } while (got == -EAGAIN || got == -EWOULDBLOCK);
  if (datagram.size() > sizeof buffer) {
    require(got == -EMSGSIZE);  // too long for discovery: dropped whole, never cut short
    return 0;
  }
  require(got == static_cast<ssize_t>(datagram.size()));
  require(std::memcmp(buffer, datagram.data(), datagram.size()) == 0);
  require(std::string(text) == "127.0.0.1" && port == wq_socket_local_port(sockets.sender));
  readers(ByteView(buffer, static_cast<std::size_t>(got)), text, control);
  return 0;
}
