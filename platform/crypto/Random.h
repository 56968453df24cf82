// The system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace olvani::platform {

// Fills bytes from the operating system's cryptographic generator; throws CryptoError when the
// generator cannot deliver (never returns weak bytes).
void randomBytes(std::span<std::uint8_t> bytes);

}  // namespace olvani::platform
