// The cryptography layer against the public Wycheproof vectors: valid and invalid cases alike.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/AesGcm256.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/X25519KeyPair.h"

namespace {

using olvani::platform::AesGcm256;
using olvani::platform::CryptoError;
using Bytes = std::vector<std::uint8_t>;

// A field that is absent or not a string reads as an empty string and so gives an empty vector,
// not an error.
Bytes hex(const QJsonValue& value) {
  const QByteArray bytes = QByteArray::fromHex(value.toString().toLatin1());
  return Bytes(bytes.begin(), bytes.end());
}

// The test groups of one vector file; skips the test when the vectors are not beside the
// checkout.
QJsonArray groups(const char* file) {
  const std::filesystem::path path = std::filesystem::path(OLVANI_WYCHEPROOF_DIR) / file;
  QFile json(QString::fromStdString(path.string()));
  // An unreadable file gives an empty array, and so does one that does not parse or has no
  // "testGroups". Callers cannot tell these apart and skip in each case.
  if (!json.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(json.readAll()).object().value("testGroups").toArray();
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave the helper and let the test run on. The directory must be a string literal, since it
// is joined to the message by literal concatenation.
#define REQUIRE_VECTORS(array, file) \
  if ((array).isEmpty()) GTEST_SKIP() << "test vectors " << file << " not found in " OLVANI_WYCHEPROOF_DIR

TEST(CryptoVectors, AesGcm256WithTwelveByteNoncesMatchesEveryVector) {
  const QJsonArray all = groups("aes_gcm_test.json");
  REQUIRE_VECTORS(all, "aes_gcm_test.json");
  int checked = 0;
  for (const auto& groupValue : all) {
    const QJsonObject group = groupValue.toObject();
    // The vector file gives sizes in bits: 256, 96 and 128 stand for a 32-byte key, a 12-byte
    // nonce and a 16-byte tag. Groups of other sizes are passed over and not counted.
    if (group.value("keySize").toInt() != 256 || group.value("ivSize").toInt() != 96 ||
        group.value("tagSize").toInt() != 128) {
      continue;
    }
    for (const auto& testValue : group.value("tests").toArray()) {
      const QJsonObject test = testValue.toObject();
      SCOPED_TRACE("tcId " + std::to_string(test.value("tcId").toInt()));
      const Bytes key = hex(test.value("key")), iv = hex(test.value("iv")), aad = hex(test.value("aad"));
      const Bytes msg = hex(test.value("msg")), ct = hex(test.value("ct")), tag = hex(test.value("tag"));
      // Any result other than "valid" is treated as a case that must fail to open.
      const bool valid = test.value("result").toString() == "valid";
      // These two checks come before the fixed-size spans below, which are built from a bare
      // pointer and would read past the end of a shorter vector.
      ASSERT_EQ(iv.size(), 12u);
      ASSERT_EQ(tag.size(), 16u);
      AesGcm256 cipher(key);
      const std::span<const std::uint8_t, 12> nonce(iv.data(), 12);

      // Starts as zeros, which the check in the invalid branch relies on.
      Bytes opened(ct.size());
      const std::span<std::uint8_t> outputs[] = {opened};
      if (valid) {
        Bytes sealed(msg.size());
        std::array<std::uint8_t, 16> sealedTag{};
        const std::span<const std::uint8_t> parts[] = {msg};
        cipher.seal(nonce, aad, parts, sealed, sealedTag);
        EXPECT_EQ(sealed, ct);
        EXPECT_EQ(Bytes(sealedTag.begin(), sealedTag.end()), tag);
        // Opens the ciphertext and tag from the vector, not the ones just sealed, so a fault in
        // sealing cannot hide one in opening.
        cipher.open(nonce, aad, ct, std::span<const std::uint8_t, 16>(tag.data(), 16), outputs);
        EXPECT_EQ(opened, msg);
      } else {
        EXPECT_THROW(cipher.open(nonce, aad, ct, std::span<const std::uint8_t, 16>(tag.data(), 16), outputs),
                     CryptoError);
        // Holds if the cipher wrote nothing before it threw, or if it cleared what it had written.
        // An empty ciphertext passes trivially.
        EXPECT_TRUE(std::all_of(opened.begin(), opened.end(), [](auto b) { return b == 0; }))
            << "unauthenticated plaintext left behind";
      }
      ++checked;
    }
  }
  // Without this, a file whose groups were all filtered out would pass with nothing tested.
  EXPECT_GT(checked, 0);
}

TEST(CryptoVectors, AesGcm256GivesTheSameBoxWhateverTheParts) {
  // A message sealed in parts of odd lengths equals the one sealed whole, and opens into parts.
  const Bytes key(32, 7);
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  Bytes message(1000);
  // The cast wraps modulo 256: at i = 9 the product 279 is stored as 23.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31);
  AesGcm256 cipher(key);
  Bytes whole(message.size()), pieces(message.size());
  std::array<std::uint8_t, 16> wholeTag{}, piecesTag{};
  const std::span<const std::uint8_t> one[] = {message};
  cipher.seal(nonce, {}, one, whole, wholeTag);
  // The parts hold 1, 16 and 983 bytes. Both cuts, after byte 1 and after byte 17, fall inside a
  // 16-byte block, so the cipher has to carry its place in the keystream and in the hash from one
  // part to the next.
  const std::span<const std::uint8_t> three[] = {std::span(message).first(1), std::span(message).subspan(1, 16),
                                                 std::span(message).subspan(17)};
  cipher.seal(nonce, {}, three, pieces, piecesTag);
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(wholeTag, piecesTag);

  Bytes head(1), body(message.size() - 1);
  // The outputs add up to the ciphertext length, 1 + 999 bytes, and are filled in order, so the
  // body starts at the second byte of the message.
  const std::span<std::uint8_t> outputs[] = {head, body};
  cipher.open(nonce, {}, whole, wholeTag, outputs);
  EXPECT_EQ(head[0], message[0]);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), message.begin() + 1));
}

TEST(CryptoVectors, HkdfSha256MatchesEveryVector) {
  const QJsonArray all = groups("hkdf_sha256_test.json");
  REQUIRE_VECTORS(all, "hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& groupValue : all) {
    for (const auto& testValue : groupValue.toObject().value("tests").toArray()) {
      const QJsonObject test = testValue.toObject();
      SCOPED_TRACE("tcId " + std::to_string(test.value("tcId").toInt()));
      const Bytes ikm = hex(test.value("ikm")), salt = hex(test.value("salt")), info = hex(test.value("info"));
      // The length of this buffer is how the wanted output size reaches hkdfSha256. HKDF with
      // SHA-256 can produce at most 255 * 32 = 8160 bytes, so a larger request has no valid answer
      // and must throw.
      Bytes out(static_cast<std::size_t>(test.value("size").toInt()));
      if (test.value("result").toString() == "valid") {
        olvani::platform::hkdfSha256(ikm, salt, info, out);
        EXPECT_EQ(out, hex(test.value("okm")));
      } else {
        EXPECT_THROW(olvani::platform::hkdfSha256(ikm, salt, info, out), CryptoError);
      }
      ++checked;
    }
  }
  // Guards against a file that has groups but no tests in them.
  EXPECT_GT(checked, 0);
}

TEST(CryptoVectors, X25519MatchesEveryVectorAndRefusesAZeroSecret) {
  const QJsonArray all = groups("x25519_test.json");
  REQUIRE_VECTORS(all, "x25519_test.json");
  int checked = 0;
  for (const auto& groupValue : all) {
    for (const auto& testValue : groupValue.toObject().value("tests").toArray()) {
      const QJsonObject test = testValue.toObject();
      SCOPED_TRACE("tcId " + std::to_string(test.value("tcId").toInt()));
      const Bytes privateKey = hex(test.value("private")), publicKey = hex(test.value("public"));
      const Bytes shared = hex(test.value("shared"));
      // Built outside the throw check, so the private key has to be accepted in each case; where a
      // refusal is expected, it must come from sharedSecret.
      const olvani::platform::X25519KeyPair pair(privateKey);
      std::array<std::uint8_t, 32> secret{};
      // "acceptable" cases are low-order or non-canonical points. Those whose secret is all
      // zeros must be refused (a peer could force a known key otherwise); the others agree.
      const bool zeroSecret = std::all_of(shared.begin(), shared.end(), [](auto b) { return b == 0; });
      if (zeroSecret) {
        EXPECT_THROW(pair.sharedSecret(publicKey, secret), CryptoError);
      } else {
        pair.sharedSecret(publicKey, secret);
        EXPECT_EQ(Bytes(secret.begin(), secret.end()), shared);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(CryptoVectors, X25519RefusesKeysOfTheWrongLength) {
  const olvani::platform::X25519KeyPair pair;
  std::array<std::uint8_t, 32> secret{};
  // X25519 public keys are 32 bytes, so these are an empty key, one a byte short and one a byte
  // long. The fill value plays no part, as the length alone must cause the refusal.
  for (std::size_t size : {0u, 31u, 33u}) {
    EXPECT_THROW(pair.sharedSecret(Bytes(size, 9), secret), CryptoError) << size;
  }
  // A private key of the wrong length is refused by the constructor, before there is a pair to
  // use.
  EXPECT_THROW(olvani::platform::X25519KeyPair(Bytes(31, 1)), CryptoError);
}

}  // namespace
