/*
 * Makes session identifiers from 16 random bytes and writes them as lowercase hexadecimal text.
 */
#include "viewer/engine/SessionID.h"

#include "platform/crypto/Random.h"

namespace olvani {

SessionID SessionID::random() {
  Bytes16 bytes{};
  platform::randomBytes(bytes);
  // Only the high four bits change: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return SessionID(bytes);
}

std::string SessionID::description() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Gives groups of 8, 4, 4, 4 and 12 digits: 32 digits and four dashes fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace olvani
