// AES-256-GCM with 12-byte nonces and 16-byte tags.
#pragma once

#include <array>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace olvani::platform {

// One AES-256 key for sealing and opening. The key bytes live in the object and are wiped with
// it. Messages may be given in parts, so a caller can seal a header and a body, or open into a
// header and a body, without joining them into one buffer first. Not synchronised: one thread at
// a time.
class AesGcm256 {
 public:
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;
  using Nonce = std::span<const std::uint8_t, nonceSize>;
  using Tag = std::span<std::uint8_t, tagSize>;

  // Throws CryptoError unless key has 32 bytes.
  explicit AesGcm256(std::span<const std::uint8_t> key);
  ~AesGcm256();
  AesGcm256(const AesGcm256&) = delete;
  AesGcm256& operator=(const AesGcm256&) = delete;

  // Encrypts the concatenation of parts into ciphertext (exactly as long as the parts together)
  // and writes the tag. Throws CryptoError when the library fails.
  void seal(Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::span<const std::uint8_t>> parts,
            std::span<std::uint8_t> ciphertext, Tag tag);

  // Decrypts ciphertext into the concatenation of outputs (together exactly as long as the
  // ciphertext) and checks the tag. On an authentication failure the outputs are wiped and
  // CryptoError is thrown: unauthenticated plaintext never reaches the caller.
  void open(Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
            std::span<const std::uint8_t, tagSize> tag, std::span<const std::span<std::uint8_t>> outputs);

  // One message piece by piece, for a message that is made or arrives over time: `begin`, then
  // `update` over its pieces in order (any lengths; `out` as long as `in`, and either the same
  // memory or apart), then `finishSeal` or `finishOpen`. A new `begin` abandons a message.
  void beginSeal(Nonce nonce, std::span<const std::uint8_t> aad);
  void beginOpen(Nonce nonce, std::span<const std::uint8_t> aad);
  // Throws CryptoError when the library fails.
  void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // Writes the sealed message's tag. Throws CryptoError when the library fails.
  void finishSeal(Tag tag);
  // Checks the opened message's tag. Throws CryptoError when it does not authenticate: the
  // caller then wipes what the pieces decrypted.
  void finishOpen(std::span<const std::uint8_t, tagSize> tag);

  // One message in pieces on several threads at once, with the same ciphertext and tag as
  // `seal` and `open`. GCM allows it: each 16-byte block is encrypted with its own counter, and
  // the tag's hash is linear, so each piece yields its ciphertext and its share of the hash on
  // any thread, and one `Tagging` joins the shares in order at the end.
  class Lane;
  class Tagging;
  // A piece's share of the message's hash: its ciphertext hashed on its own, and its length.
  struct PieceHash {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::size_t length = 0;
  };

 private:
  void start(Nonce nonce, std::span<const std::uint8_t> aad, bool encrypt);

  std::array<std::uint8_t, keySize> key_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypting_ = false;
};

// One thread's share of the pieces: its own cipher contexts over a copy of the key's schedule,
// wiped with it. Not synchronised: one thread at a time.
class AesGcm256::Lane {
 public:
  // Throws CryptoError when the library fails.
  explicit Lane(const AesGcm256& key);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Encrypts the piece of the message's plaintext that starts `offset` bytes into it (a multiple
  // of 16; every piece but the last is a multiple of 16 long), given as the concatenation of
  // parts, into out (exactly as long). Throws CryptoError when the library fails or the offset
  // is not a block's.
  PieceHash seal(Nonce nonce, std::size_t offset, std::span<const std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t> out);
  // Decrypts the piece of ciphertext at `offset` into out (as long as in; the same memory or
  // apart). Its plaintext counts for nothing before the Tagging has checked the tag.
  PieceHash open(Nonce nonce, std::size_t offset, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  friend class Tagging;
  struct Element {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
  };
  void startPiece(Nonce nonce, std::size_t offset, std::size_t length);
  void encryptStream(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  void hashStream(std::span<const std::uint8_t> ciphertext);
  PieceHash finishPiece(std::size_t length);
  Element encryptBlock(const std::uint8_t (&block)[16]);
  // The hash key raised to a (public) power; the last one is kept, as most pieces share a size.
  Element hashKeyPower(std::uint64_t exponent);
  static Element multiply(Element x, Element y) noexcept;

  EVP_CIPHER_CTX* counter_ = nullptr;
  EVP_CIPHER_CTX* hasher_ = nullptr;
  Element hashKey_;
  Element hasherMask_;
  std::uint64_t powerExponent_ = 1;
  Element power_;
};

// Joins the pieces' shares into the message's tag. Each piece's share is added in the message's
// order. Not synchronised.
class AesGcm256::Tagging {
 public:
  // lane: any lane of the key, used by this thread while the Tagging lives.
  Tagging(Lane& lane, Nonce nonce, std::span<const std::uint8_t> aad);
  ~Tagging();
  Tagging(const Tagging&) = delete;
  Tagging& operator=(const Tagging&) = delete;

  // Throws CryptoError when a piece before this one left a partial block.
  void add(const PieceHash& piece);
  void finishSeal(Tag tag);
  // Throws CryptoError when the message does not authenticate: the caller then wipes what the
  // pieces decrypted. The comparison takes the same time wherever the tags differ.
  void finishOpen(std::span<const std::uint8_t, tagSize> tag);

 private:
  Lane::Element tag();

  Lane& lane_;
  Lane::Element mask_;
  // The hash so far, times the hash key, which is the form the pieces' shares come in.
  Lane::Element sum_;
  std::uint64_t aadLength_ = 0;
  std::uint64_t textLength_ = 0;
};

}  // namespace olvani::platform
