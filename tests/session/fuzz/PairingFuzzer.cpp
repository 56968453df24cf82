// Feeds arbitrary keys to both ways of pairing. Automatic pairing takes the other computer's
// raw public key as it arrives; a pasted key and the two nonces key the other way. A key either
// is refused with an error or gives a channel whose boxes the other end, derived the same way,
// opens.
//
// Input: byte 0 picks the role (bit 0: Host) and the way (bit 1: pasted key); the rest is the
// public key, or the pasted key followed by the 64-byte challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "shared/link/SecureChannel.h"
#include "tests/support/FuzzSeeds.h"

namespace {

using namespace olvani;

void require(bool condition) {
  if (!condition) std::abort();
}

void automatic(ByteView peerKey, bool isHost) {
  static const AutomaticKeyExchange exchange;
  std::unique_ptr<SecureChannel> channel;
  try {
    channel = exchange.channel(peerKey, isHost);
  } catch (const std::exception&) {
    return;
  }
  require(peerKey.size() == 32);
  const Bytes box = channel->seal(asBytes("hello"));
  require(box.size() == SecureChannel::overhead + 5 && channel->sendSequence() == 1);
}

void pasted(ByteView input, bool isHost) {
  const std::size_t keyLength =
      input.size() >= SecureChannel::challengeSize ? input.size() - SecureChannel::challengeSize : 0;
  const ByteView key = input.first(keyLength);
  const ByteView challenge = input.subspan(keyLength);
  std::unique_ptr<SecureChannel> ours, theirs;
  try {
    ours = std::make_unique<SecureChannel>(key, challenge, isHost);
  } catch (const std::exception&) {
    require(key.size() != SecureChannel::keySize || challenge.size() != SecureChannel::challengeSize);
    return;
  }
  theirs = std::make_unique<SecureChannel>(key, challenge, !isHost);
  const ByteView word = asBytes("paired");
  const Bytes text(word.begin(), word.end());
  require(theirs->open(ours->seal(text)) == text);
  require(ours->open(theirs->seal(text)) == text);
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  const AutomaticKeyExchange other;
  std::vector<Bytes> seeds;
  for (std::uint8_t role : {0, 1}) {
    Bytes seed{role};
    seed.insert(seed.end(), other.publicKey().begin(), other.publicKey().end());
    seeds.push_back(seed);
    Bytes withKey{static_cast<std::uint8_t>(role | 2)};
    const Bytes key = SecureChannel::randomKey();
    const Bytes challenge(SecureChannel::challengeSize, 0x22);
    withKey.insert(withKey.end(), key.begin(), key.end());
    withKey.insert(withKey.end(), challenge.begin(), challenge.end());
    seeds.push_back(withKey);
  }
  // A key of zeros, which must be refused.
  seeds.push_back(Bytes(33, 0));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView input(data + 1, size - 1);
  const bool isHost = data[0] & 1;
  if (data[0] & 2) {
    pasted(input, isHost);
  } else {
    automatic(input, isHost);
  }
  return 0;
}
