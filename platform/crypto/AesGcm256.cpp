#include "platform/crypto/AesGcm256.h"

#include <openssl/crypto.h>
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

// A lane encrypts and hashes a piece this much at a time, so the hash reads what the cipher
// just wrote while it is still in the core's first-level cache.
constexpr std::size_t laneStep = std::size_t{16} << 10;

// The nonce of the lane's own hashing context: any fixed value would do, since its tags never
// leave the lane (see Lane::finishPiece).
constexpr std::uint8_t hasherNonce[AesGcm256::nonceSize] = {};

std::uint64_t loadBE64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void storeBE64(std::uint8_t* bytes, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// The counter block of a message's block `index` (0-based; block 0 is the tag's mask).
void counterBlock(AesGcm256::Nonce nonce, std::uint32_t index, std::uint8_t (&block)[16]) {
  std::memcpy(block, nonce.data(), AesGcm256::nonceSize);
  const std::uint32_t counter = index + 1;
  block[12] = static_cast<std::uint8_t>(counter >> 24);
  block[13] = static_cast<std::uint8_t>(counter >> 16);
  block[14] = static_cast<std::uint8_t>(counter >> 8);
  block[15] = static_cast<std::uint8_t>(counter);
}

// Ends a message sealed through ctx and writes its tag.
void finishSealing(EVP_CIPHER_CTX* ctx, AesGcm256::Tag tag) {
  std::uint8_t tail[16];
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx, tail, &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(AesGcm256::tagSize), tag.data()) != 1) {
    throw CryptoError("Encryption failed.");
  }
}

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
  finishSealing(ctx_, tag);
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

// Lanes ----------------------------------------------------------------------------------------
//
// For a message of blocks C_1..C_n, GCM's hash is Horner's rule in GF(2^128), Y_i = (Y_(i-1) ^
// X_i) * H over the associated data, the ciphertext and a length block, so a piece of the
// ciphertext contributes G = sum X_i * H^(m-i+1) hashed from zero, and the hash so far moves on
// over it as Y * H^m ^ G. The library hashes a piece fastest as the associated data of a
// message of no text under the lane's own nonce, whose tag is E_K(J0') ^ (G ^ L) * H with L the
// piece's length block: both E_K(J0') and L * H are known, which leaves G * H, the form in
// which Tagging keeps its sum.

AesGcm256::Lane::Lane(const AesGcm256& key) {
  counter_ = EVP_CIPHER_CTX_new();
  hasher_ = EVP_CIPHER_CTX_new();
  const std::uint8_t zero[16] = {};
  if (counter_ == nullptr || hasher_ == nullptr ||
      EVP_CipherInit_ex2(counter_, EVP_aes_256_ctr(), key.key_.data(), zero, 1, nullptr) != 1 ||
      EVP_CipherInit_ex2(hasher_, EVP_aes_256_gcm(), key.key_.data(), hasherNonce, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(counter_);
    EVP_CIPHER_CTX_free(hasher_);
    throw CryptoError("Encryption is unavailable.");
  }
  try {
    hashKey_ = encryptBlock(zero);
    std::uint8_t j0[16];
    counterBlock(hasherNonce, 0, j0);
    hasherMask_ = encryptBlock(j0);
  } catch (...) {
    EVP_CIPHER_CTX_free(counter_);
    EVP_CIPHER_CTX_free(hasher_);
    throw;
  }
  power_ = hashKey_;
}

AesGcm256::Lane::~Lane() {
  EVP_CIPHER_CTX_free(counter_);  // also wipes the expanded key schedules
  EVP_CIPHER_CTX_free(hasher_);
  wipe(&hashKey_, sizeof hashKey_);
  wipe(&hasherMask_, sizeof hasherMask_);
  wipe(&power_, sizeof power_);
}

AesGcm256::Lane::Element AesGcm256::Lane::multiply(Element x, Element y) noexcept {
  // GCM's bit order: a block's first bit is the coefficient of x^0, so shifting the bits right
  // multiplies by x, and x^128 folds back as x^7 + x^2 + x + 1. Masks rather than branches: the
  // values are secret.
  Element z;
  Element v = y;
  const auto step = [&](std::uint64_t bit) {
    const std::uint64_t take = 0 - bit;
    z.high ^= v.high & take;
    z.low ^= v.low & take;
    const std::uint64_t reduce = 0 - (v.low & 1);
    v.low = (v.low >> 1) | (v.high << 63);
    v.high = (v.high >> 1) ^ (0xE100000000000000ULL & reduce);
  };
  for (int i = 63; i >= 0; --i) step((x.high >> i) & 1);
  for (int i = 63; i >= 0; --i) step((x.low >> i) & 1);
  return z;
}

AesGcm256::Lane::Element AesGcm256::Lane::encryptBlock(const std::uint8_t (&block)[16]) {
  const std::uint8_t zero[16] = {};
  std::uint8_t out[16];
  int written = 0;
  if (EVP_CipherInit_ex2(counter_, nullptr, nullptr, block, 1, nullptr) != 1 ||
      EVP_CipherUpdate(counter_, out, &written, zero, 16) != 1 || written != 16) {
    throw CryptoError("Encryption failed.");
  }
  const Element value{loadBE64(out), loadBE64(out + 8)};
  wipe(out, sizeof out);
  return value;
}

AesGcm256::Lane::Element AesGcm256::Lane::hashKeyPower(std::uint64_t exponent) {
  if (exponent == powerExponent_) return power_;
  // Square and multiply over the exponent's bits: the exponent (a piece's block count) is
  // public, the key's value is not, and multiply takes the same time for every value.
  Element result{0x8000000000000000ULL, 0};  // one
  Element base = hashKey_;
  for (std::uint64_t e = exponent; e != 0; e >>= 1) {
    if ((e & 1) != 0) result = multiply(result, base);
    base = multiply(base, base);
  }
  powerExponent_ = exponent;
  power_ = result;
  wipe(&base, sizeof base);
  return result;
}

void AesGcm256::Lane::startPiece(Nonce nonce, std::size_t offset, std::size_t length) {
  // A 32-bit counter with 2^32 - 2 blocks of text: pieces never reach the end of it.
  if (offset % 16 != 0 || offset > (std::uint64_t{1} << 36) - 32 || length > (std::uint64_t{1} << 36) - 32 - offset) {
    throw CryptoError("Encryption failed.");
  }
  std::uint8_t block[16];
  counterBlock(nonce, static_cast<std::uint32_t>(offset / 16 + 1), block);
  if (EVP_CipherInit_ex2(counter_, nullptr, nullptr, block, 1, nullptr) != 1 ||
      EVP_CipherInit_ex2(hasher_, nullptr, nullptr, hasherNonce, 1, nullptr) != 1) {
    throw CryptoError("Encryption failed.");
  }
}

void AesGcm256::Lane::encryptStream(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Counter mode encrypts and decrypts alike and keeps a partial block between calls.
  int written = 0;
  if (in.empty()) return;
  if (EVP_CipherUpdate(counter_, out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(written) != in.size()) {
    throw CryptoError("Encryption failed.");
  }
}

void AesGcm256::Lane::hashStream(std::span<const std::uint8_t> ciphertext) {
  int written = 0;
  if (ciphertext.empty()) return;
  if (EVP_CipherUpdate(hasher_, nullptr, &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    throw CryptoError("Encryption failed.");
  }
}

AesGcm256::PieceHash AesGcm256::Lane::finishPiece(std::size_t length) {
  std::uint8_t tag[tagSize];
  finishSealing(hasher_, tag);
  // tag = E_K(J0') ^ G * H ^ L * H, with L the bit length of the piece then 64 zero bits.
  const Element lengthTimesKey = multiply(Element{static_cast<std::uint64_t>(length) * 8, 0}, hashKey_);
  return PieceHash{loadBE64(tag) ^ hasherMask_.high ^ lengthTimesKey.high,
                   loadBE64(tag + 8) ^ hasherMask_.low ^ lengthTimesKey.low, length};
}

AesGcm256::PieceHash AesGcm256::Lane::seal(Nonce nonce, std::size_t offset,
                                           std::span<const std::span<const std::uint8_t>> parts,
                                           std::span<std::uint8_t> out) {
  startPiece(nonce, offset, out.size());
  std::size_t part = 0;
  std::size_t inPart = 0;
  for (std::size_t done = 0; done < out.size();) {
    const auto chunk = out.subspan(done, std::min(laneStep, out.size() - done));
    for (std::size_t filled = 0; filled < chunk.size();) {
      if (part == parts.size()) throw CryptoError("Encryption failed.");
      const std::size_t step = std::min(parts[part].size() - inPart, chunk.size() - filled);
      encryptStream(parts[part].subspan(inPart, step), chunk.subspan(filled, step));
      filled += step;
      inPart += step;
      if (inPart == parts[part].size()) {
        ++part;
        inPart = 0;
      }
    }
    hashStream(chunk);
    done += chunk.size();
  }
  return finishPiece(out.size());
}

AesGcm256::PieceHash AesGcm256::Lane::open(Nonce nonce, std::size_t offset, std::span<const std::uint8_t> in,
                                           std::span<std::uint8_t> out) {
  if (in.size() != out.size()) throw CryptoError("Decryption failed.");
  startPiece(nonce, offset, in.size());
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t step = std::min(laneStep, in.size() - done);
    // The ciphertext is hashed before it may be overwritten by its plaintext.
    hashStream(in.subspan(done, step));
    encryptStream(in.subspan(done, step), out.subspan(done, step));
    done += step;
  }
  return finishPiece(in.size());
}

AesGcm256::Tagging::Tagging(Lane& lane, Nonce nonce, std::span<const std::uint8_t> aad) : lane_(lane) {
  std::uint8_t j0[16];
  counterBlock(nonce, 0, j0);
  mask_ = lane_.encryptBlock(j0);
  // The associated data is short: hashed here block by block.
  Lane::Element sum;
  for (std::size_t done = 0; done < aad.size(); done += 16) {
    std::uint8_t block[16] = {};
    std::memcpy(block, aad.data() + done, std::min<std::size_t>(16, aad.size() - done));
    sum.high ^= loadBE64(block);
    sum.low ^= loadBE64(block + 8);
    sum = Lane::multiply(sum, lane_.hashKey_);
  }
  sum_ = Lane::multiply(sum, lane_.hashKey_);
  aadLength_ = aad.size();
}

AesGcm256::Tagging::~Tagging() {
  wipe(&mask_, sizeof mask_);
  wipe(&sum_, sizeof sum_);
}

void AesGcm256::Tagging::add(const PieceHash& piece) {
  if (textLength_ % 16 != 0) throw CryptoError("Encryption failed.");
  const Lane::Element moved = Lane::multiply(sum_, lane_.hashKeyPower((piece.length + 15) / 16));
  sum_ = Lane::Element{moved.high ^ piece.high, moved.low ^ piece.low};
  textLength_ += piece.length;
}

AesGcm256::Lane::Element AesGcm256::Tagging::tag() {
  // The length block closes the hash: S = (Y ^ L) * H = sum ^ L * H; the tag is E_K(J0) ^ S.
  const Lane::Element length = Lane::multiply(Lane::Element{aadLength_ * 8, textLength_ * 8}, lane_.hashKey_);
  return Lane::Element{mask_.high ^ sum_.high ^ length.high, mask_.low ^ sum_.low ^ length.low};
}

void AesGcm256::Tagging::finishSeal(Tag tag) {
  const Lane::Element value = this->tag();
  storeBE64(tag.data(), value.high);
  storeBE64(tag.data() + 8, value.low);
}

void AesGcm256::Tagging::finishOpen(std::span<const std::uint8_t, tagSize> tag) {
  std::uint8_t expected[tagSize];
  finishSeal(expected);
  const bool same = CRYPTO_memcmp(expected, tag.data(), tagSize) == 0;
  wipe(expected, sizeof expected);
  if (!same) throw CryptoError("The message failed authentication.");
}

}  // namespace olvani::platform
