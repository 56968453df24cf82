/*
 * Packs a pointer position, held as fractions from 0 to 1, into six bytes and back: version,
 * visibility, then 16 bits for each coordinate.
 */
#include "shared/channels/CursorPosition.h"

#include <algorithm>
#include <cmath>

namespace olvani {

namespace {

// Finiteness is tested first because clamping would let NaN through. Both infinities also become
// 0, not the nearer end.
double unitInterval(double value) {
  return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
}

// Needs a value already within 0 to 1, or the result would not fit 16 bits. 0.5 gives 32767.5,
// rounds to 32768 and reads back as about 0.500008.
std::uint16_t fraction16(double value) {
  return static_cast<std::uint16_t>(std::lround(value * 65535.0));
}

}  // namespace

CursorPosition::CursorPosition(double x, double y, bool visible)
    : x(unitInterval(x)), y(unitInterval(y)), visible(visible) {}

Bytes CursorPosition::data() const {
  // The fields may have been set directly, so they are clamped again on the way out.
  return ByteWriter(size)
      .u8(version)
      .u8(visible ? 1 : 0)
      .u16(fraction16(unitInterval(x)))
      .u16(fraction16(unitInterval(y)))
      .take();
}

std::optional<CursorPosition> CursorPosition::fromData(ByteView bytes) {
  // The size comes first, so the byte accesses after it are never reached on shorter input.
  if (bytes.size() != size || bytes[0] != version || bytes[1] > 1) return std::nullopt;
  CursorPosition position;
  position.visible = bytes[1] == 1;
  // Dividing by 65535 maps the largest field value to exactly 1, so no clamp is needed.
  position.x = loadBE16(bytes.data() + 2) / 65535.0;
  position.y = loadBE16(bytes.data() + 4) / 65535.0;
  return position;
}

}  // namespace olvani
