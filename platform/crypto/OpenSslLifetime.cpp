/*
 * Turns OpenSSL's exit handler off once per process, from this file's static initialiser or an
 * earlier caller.
 */
#include "platform/crypto/OpenSslLifetime.h"

#include <openssl/crypto.h>

namespace olvani::platform {

void keepOpenSslUntilProcessEnd() {
  static const bool kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)kept;
}

namespace {
const bool keptFromTheStart = (keepOpenSslUntilProcessEnd(), true);
}

}  // namespace olvani::platform
