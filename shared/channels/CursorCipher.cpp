/*
 * Seals pointer positions through the shared datagram cipher and opens them again, adding its own
 * checks on key, size and sequence numbers around it.
 */
#include "shared/channels/CursorCipher.h"

#include <limits>

#include "shared/foundation/CorvelError.h"
#include "shared/link/SecureChannel.h"

namespace olvani {

namespace {

// Runs inside the initializer list, so a key of the wrong size raises this channel's error before
// the shared cipher is built.
ByteView checkedCursorKey(ByteView key) {
  if (key.size() != DatagramCipher::keySize) throw CorvelError("Invalid cursor key.");
  return key;
}

}  // namespace

CursorCipher::CursorCipher(ByteView key) : cipher_(checkedCursorKey(key), cursorDatagramLabel, CursorPosition::size) {}

Bytes CursorCipher::seal(const CursorPosition& position) {
  if (cipher_.sent() == std::numeric_limits<std::uint64_t>::max()) throw CorvelError("Cursor sequence exhausted.");
  return cipher_.seal(position.data());
}

std::optional<CursorPosition> CursorCipher::open(ByteView datagram) {
  // Anything but the one size is refused before the shared checks, which allow shorter plaintexts.
  if (datagram.size() != datagramSize) return std::nullopt;
  auto opened = cipher_.open(datagram);
  if (!opened) return std::nullopt;
  auto position = CursorPosition::fromData(opened->plaintext);
  // Opening alone does not commit the number. The sound receiver accepts before it parses; here
  // acceptance waits for a parsed position.
  if (position) cipher_.accept(opened->sequence);
  return position;
}

}  // namespace olvani
