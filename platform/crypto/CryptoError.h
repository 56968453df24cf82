// The error of the cryptography layer.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace olvani::platform {

// A refused or failed cryptographic operation. Its text never holds key material.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Overwrites secret bytes in a way the compiler may not drop.
void wipe(void* bytes, std::size_t size) noexcept;

}  // namespace olvani::platform
