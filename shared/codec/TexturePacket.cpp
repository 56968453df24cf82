#include "shared/codec/TexturePacket.h"

namespace olvani {

Bytes TexturePacket::make(std::uint32_t width, std::uint32_t height, std::uint64_t id, bool full,
                          DesktopTextureFormat format, std::span<const std::uint16_t> indices, std::uint32_t rawSize,
                          const BlockPayload& payload) {
  // The header and tile list have a known size: the fields are stored at their offsets, and only
  // the payload is appended.
  const std::size_t listEnd = headerSize + 2 * indices.size();
  Bytes out;
  out.reserve(listEnd + payload.byteCount());
  out.resize(listEnd);
  std::uint8_t* p = out.data();
  p[0] = 'W';
  p[1] = 'Q';
  p[2] = 'B';
  p[3] = 'C';
  p[4] = 1;
  p[5] = static_cast<std::uint8_t>(format);
  p[6] = static_cast<std::uint8_t>(payload.flags);
  p[7] = full ? 1 : 0;
  storeBE32(p + 8, width);
  storeBE32(p + 12, height);
  storeBE64(p + 16, id);
  storeBE32(p + 24, static_cast<std::uint32_t>(indices.size()));
  storeBE32(p + 28, rawSize);
  storeBE32(p + 32, static_cast<std::uint32_t>(payload.byteCount()));
  storeBE32(p + 36, 0);
  for (std::size_t i = 0; i < indices.size(); ++i) storeBE16(p + headerSize + 2 * i, indices[i]);
  payload.append(out);
  return out;
}

}  // namespace olvani
