#include "platform/crypto/Hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSslLifetime.h"

namespace olvani::platform {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

void hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  keepOpenSslUntilProcessEnd();
  constexpr std::size_t maximumLength = 255 * 32;
  if (out.empty() || out.size() > maximumLength) throw CryptoError("Invalid key derivation length.");

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw CryptoError("Key derivation is unavailable.");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw CryptoError("Key derivation is unavailable.");

  // An octet parameter with a null pointer makes the derivation fail without a word, and an
  // empty vector's data() may be null: leave empty parameters out (an absent salt is the same
  // as an empty one).
  static const std::uint8_t none = 0;
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[count++] = octets(OSSL_KDF_PARAM_KEY, ikm.empty() ? std::span<const std::uint8_t>(&none, 0) : ikm);
  if (!salt.empty()) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[count] = OSSL_PARAM_construct_end();

  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    wipe(out.data(), out.size());
    throw CryptoError("Key derivation failed.");
  }
}

}  // namespace olvani::platform
