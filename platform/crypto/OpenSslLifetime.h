// OpenSSL's process-wide state lives until the process ends.
#pragma once

namespace olvani::platform {

// OpenSSL frees its locks and tables in an exit handler of its own, while queue threads may still
// be sealing or pairing as the program exits; they would then use freed memory. Only the first
// call into OpenSSL can turn that handler off, so this runs while the program starts (in every
// program that links the cryptography) and again, harmlessly, before each first use here.
void keepOpenSslUntilProcessEnd();

}  // namespace olvani::platform
