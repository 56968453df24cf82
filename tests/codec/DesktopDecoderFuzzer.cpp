// Feeds arbitrary packets to one desktop decoder session, all formats.
//
// Input: one control byte, then packets, each preceded by a 16-bit big-endian length. Control
// bits 0-1 open the session with a valid full packet of a small picture (none, exact tiles,
// blocks or textures) so that partial packets reach the decoders; bit 2 makes the payload-size
// field agree with each packet's length, so that mutations reach decompression and the block
// tile checks instead of stopping at the length rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/CorvelError.h"
#include "tests/codec/CodecTestSupport.h"

namespace {

using namespace olvani;

const Bytes& opening(int kind) {
  static const Bytes tiles = test::tileUpdatePacket(256, 128, 1, true, test::allTiles(256, 128), true);
  static const Bytes blocks = test::blockPacket(256, 128, 1, true, test::allTiles(256, 128), {0, 1, 2, 3}, true);
  static const Bytes textures =
      test::texturePacket(256, 128, 1, true, DesktopTextureFormat::bc7, test::allTiles(256, 128), true);
  return kind == 1 ? tiles : kind == 2 ? blocks : textures;
}

void agreeOnLength(Bytes& packet) {
  if (packet.size() < 40) return;
  const std::uint64_t count = loadBE32(packet.data() + 24);
  std::size_t table = 0;
  std::size_t field = 0;
  if (std::memcmp(packet.data(), "WQT2", 4) == 0) {
    table = 32 + 2 * count, field = 28;
  } else if (std::memcmp(packet.data(), "WQG3", 4) == 0) {
    table = 40 + 12 * count, field = 28;
  } else if (std::memcmp(packet.data(), "WQBC", 4) == 0) {
    table = 40 + 2 * count, field = 32;
  } else {
    return;
  }
  if (table <= packet.size()) storeBE32(packet.data() + field, static_cast<std::uint32_t>(packet.size() - table));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  DesktopDecoder decoder(2);
  if (control & 3) decoder.decode(opening(control & 3));
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(loadBE16(data + at), size - at - 2);
    Bytes packet(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if (control & 4) agreeOnLength(packet);
    try {
      const TileUpdate update = decoder.decode(packet);
      // Whatever the decoder accepted must lie inside its storage.
      const std::size_t capacity = update.storage()->capacity();
      const std::uint8_t* bytes = update.storage()->bytes();
      volatile std::uint8_t sink = 0;
      if (update.blockMetadata()) {
        const auto& entries = *update.blockMetadata();
        for (std::size_t k = 0; k + 2 < entries.size(); k += 3) {
          const std::size_t end = (std::size_t{entries[k + 1]} + entries[k + 2]) * 4;
          if (end > capacity) __builtin_trap();
          sink = sink + bytes[end - 1];
        }
      }
      if (update.indices().empty() || update.indices().back() >= TileGeometry::tiles(update.width(), update.height())) {
        __builtin_trap();
      }
    } catch (const CorvelError&) {
    }
  }
  return 0;
}
