// The session's sealed boxes, and the two ways of pairing that key them.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto/AesGcm256.h"
#include "platform/crypto/X25519KeyPair.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// The associated-data labels of the two datagram channels (pointer positions and sound). Their
// keys are drawn per session and used without derivation, so the label is what keeps a datagram
// of one channel from opening on the other. Any texts of these lengths would do; both ends only
// have to agree.
inline constexpr std::string_view cursorDatagramLabel = "olvani.cursor.gcm01";
inline constexpr std::string_view audioDatagramLabel = "olvani.audio.gcm01";
static_assert(cursorDatagramLabel.size() == 19 && audioDatagramLabel.size() == 18);

// One session's pair of directional AES-256-GCM keys and their sequence numbers. Seals every
// outgoing session message and opens every incoming one; a replayed, dropped, reordered,
// resized or altered message never opens. A failed seal or open changes nothing. Not
// synchronised: the sealing and the opening each run on one thread at a time, and may run at
// the same time on two (they share nothing).
class SecureChannel {
 public:
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t challengeSize = 64;
  static constexpr std::size_t nonceSize = platform::AesGcm256::nonceSize;
  static constexpr std::size_t tagSize = platform::AesGcm256::tagSize;
  static constexpr std::size_t overhead = nonceSize + tagSize;
  // The largest plaintext: a whole 5120 x 2880 BGRA picture plus its packet headers.
  static constexpr std::size_t maximumPlaintext = 66'387'968;
  static constexpr std::size_t minimumBox = overhead + 1;
  static constexpr std::size_t maximumBox = maximumPlaintext + overhead;

  // Derives both directional keys from a 32-byte key and the 64-byte challenge (the Viewer's
  // value, then the Host's). Throws CorvelError when either length is wrong.
  SecureChannel(ByteView key, ByteView challenge, bool isHost);

  // The box of a plaintext: nonce, ciphertext, tag. Throws CorvelError at the limits.
  Bytes seal(ByteView plaintext);
  // The box of the plaintext made of head followed by body, sealed without joining them.
  Bytes seal(ByteView head, ByteView body);

  // The size of the box of head followed by body. Throws CorvelError at the limits.
  static std::size_t boxSize(ByteView head, ByteView body);
  // Seals head followed by body into box, which must be exactly boxSize(head, body) long.
  void sealInto(ByteView head, ByteView body, std::span<std::uint8_t> box);

  // The plaintext of the next expected box. Throws CorvelError for a bad size or an unexpected
  // sequence number, and the cryptography layer's error when the box does not authenticate.
  Bytes open(ByteView box);
  // Opens the next expected box into its first plaintext byte and the rest, so a message's
  // payload arrives in a buffer of its own without another copy.
  struct Split {
    std::uint8_t first;
    Bytes rest;
  };
  Split openSplit(ByteView box);
  // Opens the next expected box where it lies: the plaintext takes the ciphertext's place, and
  // the part of box that holds it is returned. A box that does not open is wiped (as far as it
  // was decrypted) and throws as `open` does.
  std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> box);

  // Opens the next expected box where it lies while its bytes arrive, so that the last of them
  // is read shortly before the plaintext is ready. Its nonce is checked once it is in, and each
  // piece of ciphertext is decrypted as it lands; nothing counts as opened before `finish` has
  // checked the tag. A box that does not open, or is left unfinished, is wiped as far as it was
  // decrypted. One at a time per channel; it may run on another thread than the sealing.
  class Opening {
   public:
    // box: where the box's bytes will land, as long as the whole box.
    Opening(SecureChannel& channel, std::span<std::uint8_t> box);
    ~Opening();
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

    // The box's first `count` bytes are in place (count only grows).
    void arrived(std::size_t count);
    // The whole box is in place: the plaintext, where the ciphertext was. Throws as `open` does.
    std::span<std::uint8_t> finish();

   private:
    void wipeDecrypted() noexcept;

    SecureChannel& channel_;
    std::span<std::uint8_t> box_;
    std::span<std::uint8_t> ciphertext_;
    std::size_t decrypted_ = 0;
    bool started_ = false;
    bool finished_ = false;
    std::exception_ptr refusal_;
  };

  // A large box sealed or opened in pieces on several threads at once, with the same bytes as
  // `sealInto` and `openInPlace`: the other end cannot tell. Each thread works with a lane of
  // its own, of the sending or the receiving key; pieces are `piece` plaintext bytes long (a
  // multiple of 16), the last one shorter.
  using Lane = platform::AesGcm256::Lane;
  std::unique_ptr<Lane> sendLane() const;
  std::unique_ptr<Lane> receiveLane() const;

  // One box sealed in pieces. Each piece is sealed once, in any order on any thread; `finish`
  // then writes the tag and uses the sequence number. One at a time per channel.
  class LaneSealing {
   public:
    // Checks the limits and the box (exactly boxSize(head, body) long) and writes the nonce.
    // Throws CorvelError.
    LaneSealing(SecureChannel& channel, ByteView head, ByteView body, std::span<std::uint8_t> box, std::size_t piece);
    std::size_t pieces() const noexcept { return hashes_.size(); }
    // How many of the box's first bytes are final once every piece up to `index` is sealed.
    std::size_t sealedThrough(std::size_t index) const noexcept;
    // Throws CorvelError when the library fails.
    void seal(std::size_t index, Lane& lane);
    // Once every piece is sealed, on the thread of `lane`. Throws CorvelError.
    void finish(Lane& lane);

   private:
    SecureChannel& channel_;
    ByteView head_;
    ByteView body_;
    std::span<std::uint8_t> box_;
    std::size_t piece_;
    std::uint64_t sequence_;
    std::vector<platform::AesGcm256::PieceHash> hashes_;
  };

  // One box opened where it lies in pieces: each piece once its bytes are in, in any order on
  // any thread; nothing counts as opened before `finish` has checked the tag. A box that does
  // not open, or is left unfinished, is wiped as far as its pieces were decrypted. One at a time
  // per channel; it may run on other threads than the sealing.
  class LaneOpening {
   public:
    // box: where the box's bytes will land, as long as the whole box.
    LaneOpening(SecureChannel& channel, std::span<std::uint8_t> box, std::size_t piece);
    ~LaneOpening();
    LaneOpening(const LaneOpening&) = delete;
    LaneOpening& operator=(const LaneOpening&) = delete;

    // Once the nonce is in: checks the size and the nonce before anything is decrypted. Throws
    // as `open` does.
    void start();
    // After `start`: the pieces, and how many of the box's first bytes piece `index` needs.
    std::size_t pieces() const noexcept { return hashes_.size(); }
    std::size_t arrivedFor(std::size_t index) const noexcept;
    // Decrypts piece `index` in place. Throws the cryptography layer's error.
    void open(std::size_t index, Lane& lane);
    // Once every piece is open and the tag is in, on the thread of `lane`: the plaintext, where
    // the ciphertext was. Throws as `open` does, the pieces wiped.
    std::span<std::uint8_t> finish(Lane& lane);

   private:
    void wipeOpened() noexcept;

    SecureChannel& channel_;
    std::span<std::uint8_t> box_;
    std::span<std::uint8_t> ciphertext_;
    std::size_t piece_;
    std::vector<platform::AesGcm256::PieceHash> hashes_;
    // Written by the piece's own thread, read once the caller has waited for them all.
    std::vector<std::uint8_t> opened_;
    bool finished_ = false;
  };

  // 32 fresh random bytes: a key for the datagram channels, or a pairing nonce.
  static Bytes randomKey();

  std::uint64_t sendSequence() const noexcept { return sendSequence_; }
  std::uint64_t receiveSequence() const noexcept { return receiveSequence_; }

 private:
  using Nonce = std::array<std::uint8_t, nonceSize>;
  static Nonce nonceFor(std::uint64_t sequence);
  static std::array<std::uint8_t, 15> associatedDataFor(std::uint64_t sequence);
  Bytes sealParts(std::span<const ByteView> parts, std::size_t size);
  void sealPartsInto(std::span<const ByteView> parts, std::span<std::uint8_t> box);
  ByteView checkedCiphertext(ByteView box) const;

  std::unique_ptr<platform::AesGcm256> sendKey_;
  std::unique_ptr<platform::AesGcm256> receiveKey_;
  std::uint64_t sendSequence_ = 0;
  std::uint64_t receiveSequence_ = 0;
};

// Automatic pairing: a fresh Curve25519 key pair whose raw public keys the two ends exchange;
// the shared secret keys the session's channel.
class AutomaticKeyExchange {
 public:
  AutomaticKeyExchange() = default;

  // The raw 32-byte public key this end sends.
  ByteView publicKey() const noexcept { return key_.publicKey(); }

  // The channel keyed by the agreement with the other end's raw public key. Throws CorvelError
  // "Invalid automatic pairing key." for a key of the wrong length, all zeros or equal to our
  // own, and the cryptography layer's error when the agreement fails.
  std::unique_ptr<SecureChannel> channel(ByteView peerPublicKey, bool isHost) const;

 private:
  platform::X25519KeyPair key_;
};

}  // namespace olvani
