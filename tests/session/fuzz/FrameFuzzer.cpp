// Feeds arbitrary bytes to the session's frame reading and box opening. The first byte picks
// the mode: a raw stream of length-prefixed boxes as a Host could send them, or a genuine box
// with one byte altered (which must never open and never change the expected sequence).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shared/foundation/Bytes.h"
#include "shared/link/Message.h"
#include "shared/link/Peer.h"
#include "shared/link/SecureChannel.h"

namespace {

using olvani::Bytes;
using olvani::ByteView;
using olvani::SecureChannel;

const Bytes key(32, 0x11);
const Bytes challenge(64, 0x22);

void readStream(ByteView stream) {
  SecureChannel viewer(key, challenge, false);
  bool established = false;
  olvani::ByteReader reader(stream);
  while (true) {
    const auto length = reader.u32();
    if (!length || !olvani::Peer::frameLengthAllowed(*length, established)) return;
    const auto box = reader.bytes(*length);
    if (!box) return;
    try {
      const auto message = viewer.openSplit(*box);
      if (!olvani::messageFromRawValue(message.first)) return;
      established = true;
    } catch (const std::exception&) {
      return;
    }
  }
}

void alterBox(ByteView input) {
  if (input.size() < 3) return;
  const std::size_t at = olvani::loadBE16(input.data());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  if (data[0] & 1) {
    alterBox(input);
  } else {
    readStream(input);
  }
  return 0;
}
