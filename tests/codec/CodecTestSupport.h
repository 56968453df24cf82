// Packet builders and picture content for the codec tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "platform/compression/FramedLZ4.h"
#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/BlockFormat.h"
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

// A block tile of 512 blocks; block b is solid, two-colour, four-colour or raw by `kinds`
// (b % kinds.size()), with colours from the salt.
inline std::vector<std::uint32_t> blockTile(const std::vector<int>& kinds, std::uint32_t salt = 0) {
  std::vector<std::uint32_t> words(512);
  for (std::uint32_t b = 0; b < 512; ++b) {
    std::uint32_t colours[16];
    const int kind = kinds[b % kinds.size()];
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint32_t pick = kind == 0 ? 0 : kind == 1 ? i % 2 : kind == 2 ? i % 4 : i;
      colours[i] = 0xFF000000u | (pick * 0x10101u + b * 7 + salt);
    }
    std::uint32_t block[17];
    const int count = wq_encode_palette_block(colours, block);
    words[b] = static_cast<std::uint32_t>(words.size());
    words.insert(words.end(), block, block + count);
  }
  return words;
}

inline Bytes littleEndianBytes(const std::vector<std::uint32_t>& words) {
  Bytes out(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) storeLE32(out.data() + 4 * i, words[i]);
  return out;
}

// A "WQG3" packet of the given tiles, each a block tile of the given kinds, compressed with the
// payload flags (0, 2 or 4 as the workspace chooses when `compress`).
inline Bytes blockPacket(std::uint32_t width, std::uint32_t height, std::uint64_t id, bool full,
                         const std::vector<std::uint16_t>& indices, const std::vector<int>& kinds, bool compress,
                         std::uint32_t salt = 0) {
  Bytes raw;
  ByteWriter table;
  for (auto index : indices) {
    const Bytes tile = littleEndianBytes(blockTile(kinds, salt + index));
    table.u32(index).u32(static_cast<std::uint32_t>(raw.size() / 4)).u32(static_cast<std::uint32_t>(tile.size() / 4));
    raw.insert(raw.end(), tile.begin(), tile.end());
  }
  BlockCompressionWorkspace workspace(2);
  const BlockPayload payload =
      compress ? workspace.encode(raw.data(), raw.size(), false) : BlockPayload(0, {}, {ByteView(raw)});
  const WQBlockHeader header{width,
                             height,
                             static_cast<std::uint32_t>(indices.size()),
                             static_cast<std::uint32_t>(raw.size()),
                             static_cast<std::uint32_t>(payload.byteCount()),
                             id,
                             static_cast<std::uint16_t>(payload.flags | (full ? 1 : 0))};
  Bytes out(wq_block_header_size);
  if (wq_write_block_header(out.data(), out.size(), &header) != 1) return {};
  const Bytes& entries = table.data();
  out.insert(out.end(), entries.begin(), entries.end());
  payload.append(out);
  return out;
}

// BC data whose bytes tell tiles apart (the decoder does not look inside blocks).
inline Bytes textureBytes(std::size_t count, DesktopTextureFormat format, std::uint8_t salt = 0) {
  Bytes out(count * tileBytes(format));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i / 512) * 5 + salt + (i % 7));
  return out;
}

// A "WQBC" packet with payload flags 0 (raw) or as the workspace compresses.
inline Bytes texturePacket(std::uint32_t width, std::uint32_t height, std::uint64_t id, bool full,
                           DesktopTextureFormat format, const std::vector<std::uint16_t>& indices, bool compress,
                           std::uint8_t salt = 0) {
  const Bytes raw = textureBytes(indices.size(), format, salt);
  BlockCompressionWorkspace workspace(2);
  const BlockPayload payload =
      compress ? workspace.encode(raw.data(), raw.size(), false) : BlockPayload(0, {}, {ByteView(raw)});
  return TexturePacket::make(width, height, id, full, format, indices, static_cast<std::uint32_t>(raw.size()), payload);
}

}  // namespace olvani::test
