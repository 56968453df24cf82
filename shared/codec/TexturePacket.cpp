#include "shared/codec/TexturePacket.h"

namespace olvani {

Bytes TexturePacket::make(std::uint32_t width, std::uint32_t height, std::uint64_t id, bool full,
                          DesktopTextureFormat format, std::span<const std::uint16_t> indices, std::uint32_t rawSize,
                          const BlockPayload& payload) {
  Bytes out;
  out.reserve(headerSize + 2 * indices.size() + payload.byteCount());
  out.insert(out.end(), {'W', 'Q', 'B', 'C', 1, static_cast<std::uint8_t>(format),
                         static_cast<std::uint8_t>(payload.flags), static_cast<std::uint8_t>(full ? 1 : 0)});
  append(width, out);
  append(height, out);
  append(static_cast<std::uint32_t>(id >> 32), out);
  append(static_cast<std::uint32_t>(id), out);
  append(static_cast<std::uint32_t>(indices.size()), out);
  append(rawSize, out);
  append(static_cast<std::uint32_t>(payload.byteCount()), out);
  append(0, out);
  for (std::uint16_t index : indices)
    out.insert(out.end(), {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)});
  payload.append(out);
  return out;
}

}  // namespace olvani
