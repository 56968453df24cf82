/*
 * Encrypts and decrypts a session's messages with AES-256-GCM, using one key and one message
 * counter for each direction. Both keys are derived from a shared key and a challenge, which
 * AutomaticKeyExchange builds from the two public values. A box is laid out as nonce, ciphertext,
 * tag, and its nonce and associated data both come from the counter, so the two ends must handle
 * boxes in the same order. Messages can be processed whole, decrypted as bytes arrive (Opening),
 * or split into pieces on lanes (LaneSealing, LaneOpening). Whichever way is used, the counter
 * moves on only once the box is complete or its tag has checked.
 */
#include "shared/link/SecureChannel.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/Random.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {

// The labels of the derivations and of the associated data. Any values of these lengths would
// do; both ends only have to agree. The direction labels share their first 14 bytes.
constexpr std::string_view sessionLabel = "OLV-SES";
constexpr std::string_view hostToViewerLabel = "olvani sessionhost-to-viewer";
constexpr std::string_view viewerToHostLabel = "olvani sessionviewer-to-host";
constexpr std::string_view pairingLabel = "olvani automatic pairing key 1";
static_assert(sessionLabel.size() == 7);
static_assert(hostToViewerLabel.size() == 28 && viewerToHostLabel.size() == 28);
static_assert(hostToViewerLabel.substr(0, 14) == viewerToHostLabel.substr(0, 14));
static_assert(pairingLabel.size() == 30);

// A 32-byte secret that is wiped when it goes out of scope.
struct SecretKey {
  std::array<std::uint8_t, 32> bytes{};
  ~SecretKey() { platform::wipe(bytes.data(), bytes.size()); }
};

// HKDF output passes through a SecretKey, so the stack copy is wiped on return as well as when
// constructing the cipher throws.
std::unique_ptr<platform::AesGcm256> directionalKey(ByteView key, ByteView challenge, std::string_view label) {
  SecretKey derived;
  platform::hkdfSha256(key, challenge, asBytes(label), derived.bytes);
  return std::make_unique<platform::AesGcm256>(derived.bytes);
}

}  // namespace

// Both directions form nonces from a bare sequence number, so one shared key would meet the same
// nonce twice. Hence one key per direction. The ends must pass opposite isHost values: the Host's
// send key is then the Viewer's receive key.
SecureChannel::SecureChannel(ByteView key, ByteView challenge, bool isHost) {
  if (key.size() != keySize || challenge.size() != challengeSize) {
    throw CorvelError("Pairing requires a 256-bit key and fresh randomness from both peers.");
  }
  auto hostToViewer = directionalKey(key, challenge, hostToViewerLabel);
  auto viewerToHost = directionalKey(key, challenge, viewerToHostLabel);
  sendKey_ = std::move(isHost ? hostToViewer : viewerToHost);
  receiveKey_ = std::move(isHost ? viewerToHost : hostToViewer);
}

// The number sits big-endian after four zero bytes: sequence 258 ends in 01 02 with zeros before
// it. A number must never be sealed twice under one key, since GCM breaks when a nonce repeats.
SecureChannel::Nonce SecureChannel::nonceFor(std::uint64_t sequence) {
  Nonce nonce{};
  storeBE64(nonce.data() + 4, sequence);
  return nonce;
}

// Seven label bytes followed by the eight-byte sequence fill the 15 bytes exactly. The tag covers
// them although they are not sent, so both ends must build them identically.
std::array<std::uint8_t, 15> SecureChannel::associatedDataFor(std::uint64_t sequence) {
  std::array<std::uint8_t, 15> aad{};
  std::copy(sessionLabel.begin(), sessionLabel.end(), aad.begin());
  storeBE64(aad.data() + sessionLabel.size(), sequence);
  return aad;
}

Bytes SecureChannel::seal(ByteView plaintext) {
  const ByteView parts[] = {plaintext};
  return sealParts(parts, plaintext.size());
}

std::size_t SecureChannel::boxSize(ByteView head, ByteView body) {
  // Checked one by one so that the sum below cannot wrap.
  if (head.size() > maximumPlaintext || body.size() > maximumPlaintext ||
      head.size() + body.size() > maximumPlaintext) {
    throw CorvelError("Message exceeds protocol limits.");
  }
  return head.size() + body.size() + overhead;
}

Bytes SecureChannel::seal(ByteView head, ByteView body) {
  const ByteView parts[] = {head, body};
  // boxSize applies the limit before the sum is used; taking the overhead off again leaves the
  // plaintext size that sealParts expects.
  return sealParts(parts, boxSize(head, body) - overhead);
}

void SecureChannel::sealInto(ByteView head, ByteView body, std::span<std::uint8_t> box) {
  // The size must match exactly because sealPartsInto works out the plaintext length, and with it
  // the tag's position, from the box alone.
  if (box.size() != boxSize(head, body)) throw CorvelError("Encryption failed.");
  const ByteView parts[] = {head, body};
  sealPartsInto(parts, box);
}

Bytes SecureChannel::sealParts(std::span<const ByteView> parts, std::size_t size) {
  if (sendSequence_ == UINT64_MAX || size > maximumPlaintext) throw CorvelError("Message exceeds protocol limits.");
  Bytes box(nonceSize + size + tagSize);
  sealPartsInto(parts, box);
  return box;
}

void SecureChannel::sealPartsInto(std::span<const ByteView> parts, std::span<std::uint8_t> box) {
  // Tested here as well as in sealParts because sealInto comes straight here. Stopping at the
  // largest value keeps the counter from wrapping round to nonces already used.
  if (sendSequence_ == UINT64_MAX) throw CorvelError("Message exceeds protocol limits.");
  const std::size_t size = box.size() - overhead;
  const Nonce nonce = nonceFor(sendSequence_);
  const auto aad = associatedDataFor(sendSequence_);
  std::copy(nonce.begin(), nonce.end(), box.begin());
  try {
    sendKey_->seal(nonce, aad, parts, box.subspan(nonceSize, size), box.subspan(nonceSize + size).first<tagSize>());
  } catch (const platform::CryptoError&) {
    throw CorvelError("Encryption failed.");
  }
  // Reached only when sealing succeeded, so the next box carries the number the receiver expects
  // next.
  ++sendSequence_;
}

// Checks a box against the current receive number and returns the part between nonce and tag. It
// doesn't advance the number; each opening path does that itself after the tag has checked.
ByteView SecureChannel::checkedCiphertext(ByteView box) const {
  if (receiveSequence_ == UINT64_MAX || box.size() < minimumBox || box.size() > maximumBox) {
    throw CorvelError("Invalid encrypted packet size.");
  }
  // The expected nonce is compared before anything is decrypted: a replayed or reordered box
  // costs no decryption and leaves a clear reason.
  const Nonce expected = nonceFor(receiveSequence_);
  if (!std::equal(expected.begin(), expected.end(), box.begin())) {
    throw CorvelError("Rejected replayed or out-of-order message.");
  }
  return box.subspan(nonceSize, box.size() - overhead);
}

Bytes SecureChannel::open(ByteView box) {
  const ByteView ciphertext = checkedCiphertext(box);
  Bytes plaintext(ciphertext.size());
  const std::span<std::uint8_t> outputs[] = {plaintext};
  receiveKey_->open(nonceFor(receiveSequence_), associatedDataFor(receiveSequence_), ciphertext, box.last<tagSize>(),
                    outputs);
  // A failed open throws before this line, so a rejected box does not use up a number.
  ++receiveSequence_;
  return plaintext;
}

// Opens like open, but scatters the plaintext so that its first byte lands apart and the rest
// needs no second copy: 10 bytes become first plus a 9-byte rest. The subtraction relies on
// minimumBox admitting no empty ciphertext.
SecureChannel::Split SecureChannel::openSplit(ByteView box) {
  const ByteView ciphertext = checkedCiphertext(box);
  Split split{0, Bytes(ciphertext.size() - 1)};
  const std::span<std::uint8_t> outputs[] = {std::span(&split.first, 1), split.rest};
  receiveKey_->open(nonceFor(receiveSequence_), associatedDataFor(receiveSequence_), ciphertext, box.last<tagSize>(),
                    outputs);
  ++receiveSequence_;
  return split;
}

std::span<std::uint8_t> SecureChannel::openInPlace(std::span<std::uint8_t> box) {
  Opening opening(*this, box);
  opening.arrived(box.size());
  return opening.finish();
}

SecureChannel::Opening::Opening(SecureChannel& channel, std::span<std::uint8_t> box) : channel_(channel), box_(box) {}

// An opening dropped before finish succeeded leaves unverified plaintext in the caller's buffer,
// so it is wiped here.
SecureChannel::Opening::~Opening() {
  if (!finished_) wipeDecrypted();
}

void SecureChannel::Opening::wipeDecrypted() noexcept {
  platform::wipe(ciphertext_.data(), decrypted_);
  decrypted_ = 0;
}

// count is the total received so far, not the increase. With a 12-byte nonce, a 16-byte tag and a
// 100-byte box, a count of 50 decrypts 38 bytes; a count of 90 is capped at 84 and decrypts 34
// more, leaving the tag alone. A repeated or smaller count does nothing.
void SecureChannel::Opening::arrived(std::size_t count) {
  if (refusal_ || finished_) return;
  try {
    if (!started_) {
      // The size and the nonce are checked before anything is decrypted; a box refused here is
      // still read to its end, so the session ends as it would have after the whole frame.
      if (count < std::min(nonceSize, box_.size())) return;
      const ByteView ciphertext = channel_.checkedCiphertext(box_);
      ciphertext_ = box_.subspan(nonceSize, ciphertext.size());
      channel_.receiveKey_->beginOpen(nonceFor(channel_.receiveSequence_),
                                      associatedDataFor(channel_.receiveSequence_));
      started_ = true;
    }
    const std::size_t available = std::min(count, box_.size() - tagSize);
    if (available <= nonceSize + decrypted_) return;
    const auto piece = ciphertext_.subspan(decrypted_, available - nonceSize - decrypted_);
    channel_.receiveKey_->update(piece, piece);
    decrypted_ += piece.size();
  } catch (...) {
    wipeDecrypted();
    // Kept rather than thrown, so the caller can go on reading the frame; later calls return at
    // once and finish rethrows it.
    refusal_ = std::current_exception();
  }
}

// Decrypts whatever is left, then checks the tag. Until this returns, the bytes in the box are
// unauthenticated and must not be acted on. The returned span points into the caller's box, so it
// lives no longer than that buffer.
std::span<std::uint8_t> SecureChannel::Opening::finish() {
  arrived(box_.size());
  if (refusal_) {
    wipeDecrypted();
    std::rethrow_exception(refusal_);
  }
  try {
    channel_.receiveKey_->finishOpen(box_.last<tagSize>());
  } catch (...) {
    wipeDecrypted();
    refusal_ = std::current_exception();
    throw;
  }
  finished_ = true;
  ++channel_.receiveSequence_;
  return ciphertext_;
}

// A lane is made from one direction's key: this one suits LaneSealing, the one from receiveLane
// suits LaneOpening. Mixing them up makes the tags disagree.
std::unique_ptr<SecureChannel::Lane> SecureChannel::sendLane() const {
  return std::make_unique<Lane>(*sendKey_);
}

std::unique_ptr<SecureChannel::Lane> SecureChannel::receiveLane() const {
  return std::make_unique<Lane>(*receiveKey_);
}

// Takes the send number now but advances it only in finish, so nothing else may be sealed on the
// channel in between, or two messages would share a nonce.
SecureChannel::LaneSealing::LaneSealing(SecureChannel& channel, ByteView head, ByteView body,
                                        std::span<std::uint8_t> box, std::size_t piece)
    : channel_(channel), head_(head), body_(body), box_(box), piece_(piece), sequence_(channel.sendSequence_) {
  // Pieces must be whole 16-byte AES blocks, so that each one starts on a block boundary and can
  // be encrypted and hashed independently of the others.
  if (box.size() != boxSize(head, body) || piece == 0 || piece % 16 != 0) throw CorvelError("Encryption failed.");
  if (sequence_ == UINT64_MAX) throw CorvelError("Message exceeds protocol limits.");
  const std::size_t size = box.size() - overhead;
  // Rounds up: 600000 bytes in pieces of 262144 give three, the last holding 75712.
  hashes_.resize((size + piece - 1) / piece);
  const Nonce nonce = nonceFor(sequence_);
  std::copy(nonce.begin(), nonce.end(), box.begin());
}

// How much of the box, from its start, is final once pieces 0 to index are sealed. The cap leaves
// out the tag, which finish writes.
std::size_t SecureChannel::LaneSealing::sealedThrough(std::size_t index) const noexcept {
  return nonceSize + std::min((index + 1) * piece_, box_.size() - overhead);
}

void SecureChannel::LaneSealing::seal(std::size_t index, Lane& lane) {
  const std::size_t size = box_.size() - overhead;
  if (index >= hashes_.size()) throw CorvelError("Encryption failed.");
  const std::size_t offset = index * piece_;
  const std::size_t length = std::min(piece_, size - offset);
  // The piece's plaintext: whatever of the head and of the body falls within it.
  ByteView parts[2];
  std::size_t count = 0;
  if (offset < head_.size()) parts[count++] = head_.subspan(offset, std::min(length, head_.size() - offset));
  // Body positions are message positions less the head, clamped at zero. With a 1-byte head and
  // 262144-byte pieces, piece 0 takes the head and body bytes 0 to 262143, end excluded; piece 1
  // starts at body byte 262143. A piece wholly inside the head gets no body part.
  const std::size_t bodyStart = std::max(offset, head_.size()) - head_.size();
  const std::size_t bodyEnd = offset + length - std::min(offset + length, head_.size());
  if (bodyEnd > bodyStart) parts[count++] = body_.subspan(bodyStart, bodyEnd - bodyStart);
  try {
    hashes_[index] =
        lane.seal(nonceFor(sequence_), offset, std::span(parts, count), box_.subspan(nonceSize + offset, length));
  } catch (const platform::CryptoError&) {
    throw CorvelError("Encryption failed.");
  }
}

void SecureChannel::LaneSealing::finish(Lane& lane) {
  try {
    platform::AesGcm256::Tagging tagging(lane, nonceFor(sequence_), associatedDataFor(sequence_));
    // The piece hashes go in by index, whatever order the pieces were sealed in, because the tag
    // depends on their order. Every piece must be sealed before this runs.
    for (const auto& hash : hashes_) tagging.add(hash);
    tagging.finishSeal(box_.last<tagSize>());
  } catch (const platform::CryptoError&) {
    throw CorvelError("Encryption failed.");
  }
  ++channel_.sendSequence_;
}

SecureChannel::LaneOpening::LaneOpening(SecureChannel& channel, std::span<std::uint8_t> box, std::size_t piece)
    : channel_(channel), box_(box), piece_(piece) {}

SecureChannel::LaneOpening::~LaneOpening() {
  if (!finished_) wipeOpened();
}

// Clears just the pieces marked as opened; the others still hold ciphertext. The last piece may be
// short, hence the minimum.
void SecureChannel::LaneOpening::wipeOpened() noexcept {
  for (std::size_t index = 0; index < opened_.size(); ++index) {
    if (opened_[index] == 0) continue;
    const std::size_t offset = index * piece_;
    platform::wipe(ciphertext_.data() + offset, std::min(piece_, ciphertext_.size() - offset));
    opened_[index] = 0;
  }
}

// Needs the nonce to have arrived, since it is compared here. Until this has run there are no
// piece slots, so open and finish both refuse.
void SecureChannel::LaneOpening::start() {
  if (piece_ == 0 || piece_ % 16 != 0) throw CorvelError("Decryption failed.");
  const ByteView ciphertext = channel_.checkedCiphertext(box_);
  ciphertext_ = box_.subspan(nonceSize, ciphertext.size());
  const std::size_t count = (ciphertext_.size() + piece_ - 1) / piece_;
  hashes_.resize(count);
  opened_.assign(count, 0);
}

// The byte count that must have arrived before piece index may be opened. It is meaningful only
// after start, which sets the ciphertext's extent.
std::size_t SecureChannel::LaneOpening::arrivedFor(std::size_t index) const noexcept {
  return nonceSize + std::min((index + 1) * piece_, ciphertext_.size());
}

void SecureChannel::LaneOpening::open(std::size_t index, Lane& lane) {
  if (index >= hashes_.size()) throw CorvelError("Decryption failed.");
  const std::size_t offset = index * piece_;
  const auto at = ciphertext_.subspan(offset, std::min(piece_, ciphertext_.size() - offset));
  // Counted as decrypted before it is, so a failure part way is wiped too.
  opened_[index] = 1;
  hashes_[index] = lane.open(nonceFor(channel_.receiveSequence_), offset, at, at);
}

std::span<std::uint8_t> SecureChannel::LaneOpening::finish(Lane& lane) {
  try {
    // A piece never opened would leave its hash unset and ciphertext in the result, so one missing
    // mark refuses the whole box.
    if (hashes_.empty() || std::find(opened_.begin(), opened_.end(), std::uint8_t{0}) != opened_.end()) {
      throw CorvelError("Decryption failed.");
    }
    platform::AesGcm256::Tagging tagging(lane, nonceFor(channel_.receiveSequence_),
                                         associatedDataFor(channel_.receiveSequence_));
    for (const auto& hash : hashes_) tagging.add(hash);
    tagging.finishOpen(box_.last<tagSize>());
  } catch (...) {
    wipeOpened();
    throw;
  }
  finished_ = true;
  // open reads this number for its nonces, so it must stay put until the last piece is done and
  // the tag has checked.
  ++channel_.receiveSequence_;
  return ciphertext_;
}

Bytes SecureChannel::randomKey() {
  Bytes key(keySize);
  platform::randomBytes(key);
  return key;
}

std::unique_ptr<SecureChannel> AutomaticKeyExchange::channel(ByteView peerPublicKey, bool isHost) const {
  const ByteView own = publicKey();
  const bool allZero = std::all_of(peerPublicKey.begin(), peerPublicKey.end(), [](auto b) { return b == 0; });
  // The size is compared first, which keeps the three-iterator std::equal within the peer's bytes.
  // An empty value is refused too, and so is our own key coming back.
  if (peerPublicKey.size() != own.size() || allZero || std::equal(own.begin(), own.end(), peerPublicKey.begin())) {
    throw CorvelError("Invalid automatic pairing key.");
  }
  SecretKey shared;
  key_.sharedSecret(peerPublicKey, shared.bytes);

  // The Viewer's key comes first whichever end computes.
  std::array<std::uint8_t, SecureChannel::challengeSize> challenge{};
  // Both ends must hash the same bytes in the same order; if each put its own key first, the
  // challenges and every key derived from them would differ.
  const ByteView viewerKey = isHost ? peerPublicKey : own;
  const ByteView hostKey = isHost ? own : peerPublicKey;
  std::copy(viewerKey.begin(), viewerKey.end(), challenge.begin());
  std::copy(hostKey.begin(), hostKey.end(), challenge.begin() + 32);

  SecretKey input;
  platform::hkdfSha256(shared.bytes, challenge, asBytes(pairingLabel), input.bytes);
  // The constructor derives again from this input, giving each direction its own key; shared and
  // input are wiped on leaving.
  return std::make_unique<SecureChannel>(input.bytes, challenge, isHost);
}

}  // namespace olvani
