// Curve25519 key agreement with raw 32-byte keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace olvani::platform {

// One X25519 key pair. The private key stays inside the object and is released (and wiped by
// the library) with it.
class X25519KeyPair {
 public:
  static constexpr std::size_t keySize = 32;
  using PublicKey = std::array<std::uint8_t, keySize>;

  // A fresh key pair from the system's random source; throws CryptoError.
  X25519KeyPair();
  // The key pair of a known raw private key (test vectors); throws CryptoError.
  explicit X25519KeyPair(std::span<const std::uint8_t> rawPrivateKey);
  ~X25519KeyPair();
  X25519KeyPair(const X25519KeyPair&) = delete;
  X25519KeyPair& operator=(const X25519KeyPair&) = delete;

  const PublicKey& publicKey() const noexcept { return publicKey_; }

  // The shared secret with the other end's raw public key, written into secret. Throws
  // CryptoError when the key is not 32 bytes or the agreement fails; a low-order peer key (for
  // example all zeros) gives an all-zero secret, which the library refuses, so it fails too.
  void sharedSecret(std::span<const std::uint8_t> peerPublicKey, std::span<std::uint8_t, keySize> secret) const;

 private:
  void takePublicKey();

  EVP_PKEY* key_ = nullptr;
  PublicKey publicKey_{};
};

}  // namespace olvani::platform
