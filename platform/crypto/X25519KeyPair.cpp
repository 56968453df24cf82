/*
 * Holds one X25519 key as an OpenSSL handle and derives shared secrets from it. Both constructors,
 * generating or importing, end in takePublicKey, which caches the raw public half so that reading
 * it needs no library call. Each agreement builds its own peer key and context, which are freed on
 * every path out.
 */
#include "platform/crypto/X25519KeyPair.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSslLifetime.h"

namespace olvani::platform {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

X25519KeyPair::X25519KeyPair() {
  keepOpenSslUntilProcessEnd();
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (key_ == nullptr) throw CryptoError("Key generation failed.");
  takePublicKey();
}

X25519KeyPair::X25519KeyPair(std::span<const std::uint8_t> rawPrivateKey) {
  keepOpenSslUntilProcessEnd();
  if (rawPrivateKey.size() != keySize) throw CryptoError("Invalid private key.");
  key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, rawPrivateKey.data(), rawPrivateKey.size());
  if (key_ == nullptr) throw CryptoError("Invalid private key.");
  takePublicKey();
}

X25519KeyPair::~X25519KeyPair() {
  EVP_PKEY_free(key_);
}

void X25519KeyPair::takePublicKey() {
  // In: the buffer's capacity; out: the length written, which must again be 32.
  std::size_t size = publicKey_.size();
  if (EVP_PKEY_get_raw_public_key(key_, publicKey_.data(), &size) != 1 || size != keySize) {
    // The destructor does not run when a constructor throws, so the handle is freed here.
    EVP_PKEY_free(key_);
    key_ = nullptr;
    throw CryptoError("Key generation failed.");
  }
}

void X25519KeyPair::sharedSecret(std::span<const std::uint8_t> peerPublicKey,
                                 std::span<std::uint8_t, keySize> secret) const {
  if (peerPublicKey.size() != keySize) throw CryptoError("Invalid public key.");
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!peer) throw CryptoError("Invalid public key.");
  std::unique_ptr<EVP_PKEY_CTX, PkeyFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  std::size_t size = secret.size();
  // The steps run in order and stop at the first failure; a null context is caught before its
  // first use.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != keySize) {
    // A failed derivation may have written part of the secret; the size and peer key checks above
    // throw with the buffer untouched.
    wipe(secret.data(), secret.size());
    throw CryptoError("Key agreement failed.");
  }
}

}  // namespace olvani::platform
