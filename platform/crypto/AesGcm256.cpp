#include "platform/crypto/AesGcm256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSslLifetime.h"

namespace olvani::platform {

namespace {

// The library counts in int: long messages go through in steps (a multiple of the block size,
// so no step leaves a partial block behind).
constexpr std::size_t stepSize = std::size_t{1} << 30;

}  // namespace

AesGcm256::AesGcm256(std::span<const std::uint8_t> key) {
  keepOpenSslUntilProcessEnd();
  if (key.size() != keySize) throw CryptoError("Invalid symmetric key size.");
  std::memcpy(key_.data(), key.data(), keySize);
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) {
    wipe(key_.data(), key_.size());
    throw CryptoError("Encryption is unavailable.");
  }
}

AesGcm256::~AesGcm256() {
  EVP_CIPHER_CTX_free(ctx_);  // also wipes the expanded key schedule
  wipe(key_.data(), key_.size());
}

void AesGcm256::start(Nonce nonce, std::span<const std::uint8_t> aad, bool encrypt) {
  encrypting_ = encrypt;
  // A 12-byte nonce is GCM's default length, so no length parameter is needed.
  if (EVP_CipherInit_ex2(ctx_, EVP_aes_256_gcm(), key_.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    throw CryptoError(encrypt ? "Encryption failed." : "Decryption failed.");
  }
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t step = std::min(aad.size() - done, stepSize);
    int written = 0;
    if (EVP_CipherUpdate(ctx_, nullptr, &written, aad.data() + done, static_cast<int>(step)) != 1) {
      throw CryptoError(encrypt ? "Encryption failed." : "Decryption failed.");
    }
    done += step;
  }
}

void AesGcm256::beginSeal(Nonce nonce, std::span<const std::uint8_t> aad) {
  start(nonce, aad, true);
}

void AesGcm256::beginOpen(Nonce nonce, std::span<const std::uint8_t> aad) {
  start(nonce, aad, false);
}

void AesGcm256::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() != out.size()) throw CryptoError(encrypting_ ? "Encryption failed." : "Decryption failed.");
  // GCM is a stream mode: the library keeps partial blocks between updates and writes exactly
  // as many bytes as it is given, so pieces may have any length.
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t step = std::min(in.size() - done, stepSize);
    int written = 0;
    if (EVP_CipherUpdate(ctx_, out.data() + done, &written, in.data() + done, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(written) != step) {
      throw CryptoError(encrypting_ ? "Encryption failed." : "Decryption failed.");
    }
    done += step;
  }
}

void AesGcm256::finishSeal(Tag tag) {
  std::uint8_t tail[16];
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx_, tail, &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
    throw CryptoError("Encryption failed.");
  }
}

void AesGcm256::finishOpen(std::span<const std::uint8_t, tagSize> tag) {
  std::uint8_t expected[tagSize];
  std::memcpy(expected, tag.data(), tagSize);
  std::uint8_t tail[16];
  int written = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), expected) != 1 ||
      EVP_DecryptFinal_ex(ctx_, tail, &written) != 1 || written != 0) {
    throw CryptoError("The message failed authentication.");
  }
}

void AesGcm256::seal(Nonce nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t> ciphertext,
                     Tag tag) {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  if (total != ciphertext.size()) throw CryptoError("Encryption failed.");

  beginSeal(nonce, aad);
  std::size_t offset = 0;
  for (auto part : parts) {
    update(part, ciphertext.subspan(offset, part.size()));
    offset += part.size();
  }
  finishSeal(tag);
}

void AesGcm256::open(Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t, tagSize> tag, std::span<const std::span<std::uint8_t>> outputs) {
  std::size_t total = 0;
  for (auto output : outputs) total += output.size();
  if (total != ciphertext.size()) throw CryptoError("Decryption failed.");

  // Unauthenticated plaintext never reaches the caller.
  auto wipeOutputs = [&] {
    for (auto output : outputs) wipe(output.data(), output.size());
  };
  beginOpen(nonce, aad);
  try {
    std::size_t offset = 0;
    for (auto output : outputs) {
      update(ciphertext.subspan(offset, output.size()), output);
      offset += output.size();
    }
    finishOpen(tag);
  } catch (const CryptoError&) {
    wipeOutputs();
    throw;
  }
}

}  // namespace olvani::platform
