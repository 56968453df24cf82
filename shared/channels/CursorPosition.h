// Where the other computer's pointer is, as the pointer channel carries it.
#pragma once

#include <cstddef>
#include <optional>

#include "shared/foundation/Bytes.h"

namespace olvani {

// The pointer's position across the other computer's screen, from its top-left corner: x and y
// run from 0 to 1 (the constructor clamps, and makes anything not finite 0), and visible says
// whether the pointer is shown.
struct CursorPosition {
  double x = 0;
  double y = 0;
  bool visible = false;

  // The 6-byte plaintext: version 1, visible (1 or 0), then x and y as big-endian UInt16 of
  // value × 65535, rounded half away from zero.
  static constexpr std::size_t size = 6;
  static constexpr std::uint8_t version = 1;

  CursorPosition() = default;
  CursorPosition(double x, double y, bool visible);

  Bytes data() const;
  // The position of exactly 6 bytes of version 1 whose visible byte is 0 or 1; nothing otherwise.
  static std::optional<CursorPosition> fromData(ByteView bytes);

  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

}  // namespace olvani
