// Packet builders and picture content for the codec tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "platform/compression/FramedLZ4.h"
#include "shared/codec/formats/TileFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"

namespace olvani::test {

// Bytes that look like a desktop: flat runs, repeated text-like patterns and some noise.
inline Bytes desktopLikeBytes(std::size_t count, std::uint32_t seed = 1) {
  Bytes out(count);
  std::mt19937 random(seed);
  std::size_t i = 0;
  while (i < count) {
    const std::size_t run = std::min<std::size_t>(count - i, 64 + random() % 4096);
    switch (random() % 3) {
      case 0:
        std::fill(out.begin() + i, out.begin() + i + run, static_cast<std::uint8_t>(random()));
        break;
      case 1:
        for (std::size_t k = 0; k < run; ++k) out[i + k] = static_cast<std::uint8_t>((k % 37) * 7 + (k / 512));
        break;
      default:
        for (std::size_t k = 0; k < run; ++k) out[i + k] = static_cast<std::uint8_t>(random() & 0x0F);
        break;
    }
    i += run;
  }
  return out;
}

inline Bytes randomBytes(std::size_t count, std::uint32_t seed = 7) {
  Bytes out(count);
  std::mt19937 random(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The framed LZ4 form of bytes that must compress.
inline Bytes framed(const Bytes& raw) {
  Bytes out(raw.size() + 64);
  const std::size_t size = platform::FramedLZ4::encode(out.data(), out.size(), raw.data(), raw.size());
  out.resize(size);
  return out;
}

// A "WQT2" packet with the given header fields, index table and payload, written as is.
inline Bytes tilePacket(std::uint32_t width, std::uint32_t height, std::uint64_t id, std::uint8_t mode,
                        const std::vector<std::uint16_t>& indices, const Bytes& payload) {
  ByteWriter w;
  w.text("WQT2").u8(0).u8(2).u8(0).u8(mode).u32(width).u32(height).u64(id);
  w.u32(static_cast<std::uint32_t>(indices.size())).u32(static_cast<std::uint32_t>(payload.size()));
  for (auto index : indices) w.u16(index);
  w.bytes(payload);
  return w.take();
}

// Exact tiles whose bytes tell the tile and frame apart.
inline Bytes tilePixels(std::size_t count, std::uint8_t salt) {
  Bytes out(count * TileGeometry::tileBytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i / 4096) * 13 + salt + (i & 3));
  return out;
}

inline std::vector<std::uint16_t> allTiles(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> out(TileGeometry::tiles(width, height));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(i);
  return out;
}

// A stored or LZ4 "WQT2" packet with the given tiles.
inline Bytes tileUpdatePacket(std::uint32_t width, std::uint32_t height, std::uint64_t id, bool full,
                              const std::vector<std::uint16_t>& indices, bool lz4, std::uint8_t salt = 0) {
  Bytes pixels = tilePixels(indices.size(), salt);
  const std::uint8_t mode = (full ? 1 : 0) | (lz4 ? 2 : 0);
  return tilePacket(width, height, id, mode, indices, lz4 ? framed(pixels) : pixels);
}

}  // namespace olvani::test
