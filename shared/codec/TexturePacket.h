// The BC texture packet "WQBC": writing it and walking its tile lists by runs.
//
// Packet (big-endian): "WQBC", version 1, format (1 BC1, 7 BC7), payload flags (0/2/4), full
// (0/1), width u32, height u32 (1...5120 and 1...2880, multiples of 4), id u64, count u32, raw
// size u32 (count x the format's tile bytes), payload size u32, 0 u32, count u16 tile numbers,
// payload. The raw bytes are laid out by runs: a run of k tiles at list position p is one BC
// image of (k x 128) x 64 pixels at byte p x tile bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/codec/BlockPayload.h"
#include "shared/codec/DesktopTextureFormat.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

struct TexturePacket {
  static constexpr std::size_t headerSize = 40;

  // The packet for a picture size, id, full flag, format, tile list, raw size and payload.
  // The caller supplies values that fit their fields.
  static Bytes make(std::uint32_t width, std::uint32_t height, std::uint64_t id, bool full, DesktopTextureFormat format,
                    std::span<const std::uint16_t> indices, std::uint32_t rawSize, const BlockPayload& payload);

  // Calls body(first tile, length, list position) once per run of the tile list, in list
  // order: a run is a longest stretch of tiles that rise by exactly 1 within one tile row.
  // `columns` must be positive.
  template <typename Body>
  static void runs(std::span<const std::uint16_t> indices, std::uint32_t columns, Body&& body) {
    std::size_t start = 0;
    for (std::size_t i = 1; i <= indices.size(); ++i) {
      if (i < indices.size() && indices[i] == indices[i - 1] + 1u && indices[i] % columns != 0) continue;
      if (i > start) body(indices[start], i - start, start);
      start = i;
    }
  }

  static std::uint32_t word(const std::uint8_t* bytes, std::size_t offset) { return loadBE32(bytes + offset); }
};

}  // namespace olvani
