/*
 * Fills buffers from OpenSSL's generator and erases secrets through its cleanse call.
 */
#include "platform/crypto/Random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/OpenSslLifetime.h"

namespace olvani::platform {

void wipe(void* bytes, std::size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(bytes, size);
}

void randomBytes(std::span<std::uint8_t> bytes) {
  keepOpenSslUntilProcessEnd();
  while (!bytes.empty()) {
    // RAND_bytes takes an int length, so a longer span is filled in steps of at most INT_MAX
    // bytes; a failure leaves earlier steps written.
    const std::size_t step = std::min<std::size_t>(bytes.size(), INT_MAX);
    if (RAND_bytes(bytes.data(), static_cast<int>(step)) != 1) {
      throw CryptoError("The system's random generator failed.");
    }
    bytes = bytes.subspan(step);
  }
}

}  // namespace olvani::platform
