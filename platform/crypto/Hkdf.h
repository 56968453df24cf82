// HKDF with SHA-256 (extract and expand).
#pragma once

#include <cstdint>
#include <span>

namespace olvani::platform {

// Derives out.size() bytes (1 to 8160) from the input key material, salt and info. An empty
// salt means the hash length of zero bytes, as the standard defines it. Throws CryptoError when
// the length is out of range or the derivation fails. The caller owns and wipes out.
void hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace olvani::platform
