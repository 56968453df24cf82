// The sealing of the pointer channel's datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/channels/CursorPosition.h"
#include "shared/channels/DatagramCipher.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// Turns positions into 34-byte datagrams and back: the shared datagram sealing with the pointer
// channel's label and a 6-byte plaintext. A datagram's sequence number is committed only once it
// has authenticated and its plaintext has parsed, so a datagram that fails either step, however
// high its number, cannot shut out the genuine ones after it. Used by one queue at a time.
class CursorCipher {
 public:
  static constexpr std::size_t datagramSize = CursorPosition::size + DatagramCipher::overhead;

  // Throws CorvelError "Invalid cursor key." unless key has 32 bytes.
  explicit CursorCipher(ByteView key);

  // The datagram of the next sequence number. Throws CorvelError "Cursor sequence exhausted."
  // after the last number; a failure of the cryptography layer passes through.
  Bytes seal(const CursorPosition& position);

  // The position of a genuine 34-byte datagram newer than every accepted one; nothing otherwise
  // (never throws). Safe on any bytes from the wire.
  std::optional<CursorPosition> open(ByteView datagram);

  std::uint64_t sent() const noexcept { return cipher_.sent(); }
  std::uint64_t received() const noexcept { return cipher_.received(); }

 private:
  DatagramCipher cipher_;
};

}  // namespace olvani
