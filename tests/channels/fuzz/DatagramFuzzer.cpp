// Feeds arbitrary datagrams to the side channels' opening, as they arrive from the other
// computer: a stream of datagrams, some genuine (sealed here with the channel's key) and some
// altered or made up. Whatever opens must be a datagram this end's peer sealed, with a sequence
// number above every one accepted before; opening alone changes nothing.
//
// Input: records of a control byte and a 16-bit length. Control bit 0 seals the record's bytes
// as the next genuine datagram (bit 1 then flips one of its bytes, at the record's first byte);
// bit 3 sends the last genuine datagram again; otherwise the record is the datagram itself.
// Bit 2 accepts what opened.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "shared/channels/DatagramCipher.h"
#include "tests/support/FuzzSeeds.h"

namespace {

using namespace olvani;

void require(bool condition) {
  if (!condition) std::abort();
}

const Bytes key(DatagramCipher::keySize, 0x5A);
constexpr std::size_t maximum = 1044;
constexpr const char* label = "fuzz datagrams";

Bytes record(std::uint8_t control, ByteView bytes) {
  Bytes out{control, static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  const Bytes position(12, 3), sound(maximum, 9);
  Bytes genuine = record(5, position);
  const Bytes more = record(5, sound);
  genuine.insert(genuine.end(), more.begin(), more.end());
  Bytes altered = record(3, position);
  Bytes twice = record(5, position);
  const Bytes again = record(8, {});
  twice.insert(twice.end(), again.begin(), again.end());
  return {genuine, altered, twice, record(0, Bytes(28, 0))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DatagramCipher host(key, label, maximum);
  DatagramCipher viewer(key, label, maximum);
  std::map<std::uint64_t, Bytes> sealed;  // what the genuine end sent, by sequence number
  Bytes last;
  ByteReader reader(ByteView(data, size));
  while (const auto control = reader.u8()) {
    const auto length = reader.u16();
    if (!length) break;
    const auto bytes = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
    Bytes datagram(bytes->begin(), bytes->end());
    if (*control & 8) {
      datagram = last;
    } else if (*control & 1) {
      if (datagram.size() > maximum) continue;
      const Bytes plaintext = datagram;
      datagram = host.seal(plaintext);
      sealed[host.sent()] = plaintext;
      last = datagram;
      if (*control & 2) datagram[(plaintext.empty() ? 0 : plaintext[0]) % datagram.size()] ^= 0x01;
    }
    const std::uint64_t before = viewer.received();
    const auto opened = viewer.open(datagram);
    require(viewer.received() == before);
    if (!opened) continue;
    require(opened->sequence > before);
    const auto genuine = sealed.find(opened->sequence);
    require(genuine != sealed.end() && genuine->second == opened->plaintext);
    if (*control & 4) viewer.accept(opened->sequence);
  }
  return 0;
}
