// A compressed payload as a prefix and borrowed byte ranges, written into a packet without a
// further copy.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "shared/foundation/Bytes.h"

namespace olvani {

struct BlockPayload {
  // Payload flags: 0 raw bytes, 2 one framed LZ4 stream, 4 chunk table and stored chunks.
  static constexpr std::uint16_t raw = 0;
  static constexpr std::uint16_t oneStream = 2;
  static constexpr std::uint16_t chunked = 4;

  BlockPayload(std::uint16_t flags, Bytes prefix, std::vector<ByteView> regions)
      : flags(flags), prefix(std::move(prefix)), regions(std::move(regions)) {}

  // The prefix's bytes plus every region's (a region without a base address counts 0).
  std::size_t byteCount() const {
    std::size_t count = prefix.size();
    for (const auto& region : regions) count += region.data() ? region.size() : 0;
    return count;
  }

  // Appends the prefix and every non-empty region, reserving room for all of them first.
  void append(Bytes& to) const {
    to.reserve(to.size() + byteCount());
    to.insert(to.end(), prefix.begin(), prefix.end());
    for (const auto& region : regions) {
      if (region.data() && !region.empty()) to.insert(to.end(), region.begin(), region.end());
    }
  }

  std::uint16_t flags;
  // The chunk table for flags 4, else empty.
  Bytes prefix;
  // The stored bytes in payload order: one range for flags 0 and 2, one per chunk for flags 4.
  // They borrow the encoder's source and the workspace's output buffer: valid until the next
  // encode on the same workspace, and only while the source is unchanged.
  std::vector<ByteView> regions;
};

}  // namespace olvani
