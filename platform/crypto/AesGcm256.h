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

 private:
  void start(Nonce nonce, std::span<const std::uint8_t> aad, bool encrypt);

  std::array<std::uint8_t, keySize> key_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypting_ = false;
};

}  // namespace olvani::platform
