// Feeds arbitrary packets to one desktop decoder session, all formats.
//
// Input: one control byte, then packets, each preceded by a 16-bit big-endian length. Control
// bits 0-1 open the session with a valid full packet of a small picture (none, exact tiles,
// blocks or textures) so that partial packets reach the decoders; bit 2 makes the payload-size
// field agree with each packet's length, so that mutations reach decompression and the block
// tile checks instead of stopping at the length rule.
//
// Whatever the decoder accepts must lie within the raw bytes its packet announced (not merely
// within the storage, whose capacity is rounded up to whole pages and would hide an over-read
// from AddressSanitizer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/TexturePacket.h"
#include "shared/codec/TileEncoder.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/CorvelError.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/support/FuzzSeeds.h"

namespace {

using namespace olvani;

const Bytes& opening(int kind) {
  static const Bytes tiles = test::tileUpdatePacket(256, 128, 1, true, test::allTiles(256, 128), true);
  static const Bytes blocks = test::blockPacket(256, 128, 1, true, test::allTiles(256, 128), {0, 1, 2, 3}, true);
  static const Bytes textures =
      test::texturePacket(256, 128, 1, true, DesktopTextureFormat::bc7, test::allTiles(256, 128), true);
  return kind == 1 ? tiles : kind == 2 ? blocks : textures;
}

bool is(const Bytes& packet, const char* magic) {
  return packet.size() >= 4 && std::memcmp(packet.data(), magic, 4) == 0;
}

void agreeOnLength(Bytes& packet) {
  if (packet.size() < 40) return;
  const std::uint64_t count = loadBE32(packet.data() + 24);
  std::size_t table = 0;
  std::size_t field = 0;
  if (is(packet, "WQT2")) {
    table = 32 + 2 * count, field = 28;
  } else if (is(packet, "WQG3")) {
    table = 40 + 12 * count, field = 28;
  } else if (is(packet, "WQBC")) {
    table = 40 + 2 * count, field = 32;
  } else {
    return;
  }
  if (table <= packet.size()) storeBE32(packet.data() + field, static_cast<std::uint32_t>(packet.size() - table));
}

// The decoded bytes the packet announced: exact tiles by their count, blocks and textures by
// their raw-size field.
std::size_t rawSize(const Bytes& packet) {
  if (is(packet, "WQT2")) return std::size_t{loadBE32(packet.data() + 24)} * TileGeometry::tileBytes;
  if (is(packet, "WQG3")) return loadBE32(packet.data() + 32);
  if (is(packet, "WQBC")) return loadBE32(packet.data() + 28);
  return 0;
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Reads the last byte of [begin, end) after checking it lies within the raw size.
void touch(const TileUpdate& update, std::size_t begin, std::size_t end, std::size_t raw) {
  require(begin <= end && end <= raw && raw <= update.storage()->capacity());
  if (end == begin) return;
  volatile std::uint8_t sink = update.storage()->bytes()[end - 1];
  (void)sink;
}

void checkExtents(const TileUpdate& update, const Bytes& packet) {
  const std::size_t raw = rawSize(packet);
  const auto& indices = update.indices();
  const std::uint32_t tiles = TileGeometry::tiles(update.width(), update.height());
  require(!indices.empty() && indices.back() < tiles);
  for (std::size_t i = 1; i < indices.size(); ++i) require(indices[i - 1] < indices[i]);
  if (const auto& entries = update.blockMetadata()) {
    require(entries->size() == 3 * indices.size());
    for (std::size_t k = 0; k + 2 < entries->size(); k += 3) {
      touch(update, std::size_t{(*entries)[k + 1]} * 4, (std::size_t{(*entries)[k + 1]} + (*entries)[k + 2]) * 4, raw);
    }
  } else if (const auto& format = update.textureFormat()) {
    // Runs of tiles, each an image of its tiles side by side, back to back in list order.
    const std::size_t tile = tileBytes(*format);
    TexturePacket::runs(indices, TileGeometry::columns(update.width()),
                        [&](std::size_t, std::size_t length, std::size_t position) {
                          touch(update, position * tile, (position + length) * tile, raw);
                        });
  } else {
    touch(update, 0, indices.size() * TileGeometry::tileBytes, raw);
  }
}

// One fuzz input: control byte, then each packet behind its 16-bit length.
Bytes input(std::uint8_t control, const std::vector<Bytes>& packets) {
  Bytes out{control};
  for (const auto& packet : packets) {
    if (packet.empty() || packet.size() > 0xFFFF) continue;
    out.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

// Exact-tile packets as the Host's exact-pixel encoder writes them: a first full frame, then
// one with a few tiles changed.
std::vector<Bytes> encodedTileFrames() {
  constexpr int width = 256, height = 128;
  Bytes picture = test::desktopLikeBytes(std::size_t{width} * height * 4, 3);
  TileEncoder encoder;
  std::vector<Bytes> out;
  if (auto first = encoder.encode(picture.data(), width * 4, width, height, 1, false, 0, false)) {
    out.push_back(first->packet);
  }
  for (std::size_t i = 0; i < 4096; ++i) picture[i * 7 % picture.size()] ^= 0x5A;
  if (auto second = encoder.encode(picture.data(), width * 4, width, height, 2, false, 0, false)) {
    out.push_back(second->packet);
  }
  return out;
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  using test::allTiles;
  std::vector<Bytes> seeds;
  // Exact tiles, stored and LZ4, full and partial, from the encoder and written by hand.
  seeds.push_back(input(0, encodedTileFrames()));
  seeds.push_back(input(1, {test::tileUpdatePacket(256, 128, 2, false, {1, 3}, true, 2)}));
  seeds.push_back(input(1, {test::tileUpdatePacket(256, 128, 2, false, {2}, false, 3)}));
  // Block tiles of every block kind, stored and compressed, and a partial frame after a full one.
  seeds.push_back(input(0, {test::blockPacket(256, 128, 1, true, allTiles(256, 128), {0, 1, 2, 3}, false)}));
  seeds.push_back(input(2, {test::blockPacket(256, 128, 2, false, {0, 2}, {3, 2}, true, 5)}));
  seeds.push_back(input(4, {test::blockPacket(128, 64, 1, true, {0}, {1}, true)}));
  // BC7 and BC1 textures: whole pictures, runs that break at a tile row, stored and compressed.
  for (auto format : {DesktopTextureFormat::bc7, DesktopTextureFormat::bc1}) {
    seeds.push_back(input(0, {test::texturePacket(384, 128, 1, true, format, allTiles(384, 128), true)}));
    seeds.push_back(input(3, {test::texturePacket(256, 128, 2, false, format, {1, 2, 3}, false, 9)}));
  }
  // Chunked payloads (1 MiB chunks), plain and byte-plane shuffled: a 2048 x 1024 picture of
  // BC7 tiles whose words count up, which compresses far better shuffled.
  {
    const auto tiles = allTiles(2048, 1024);
    Bytes raw(tiles.size() * tileBytes(DesktopTextureFormat::bc7));
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) storeLE32(raw.data() + i, static_cast<std::uint32_t>(i / 4));
    BlockCompressionWorkspace workspace(2);
    const BlockPayload shuffled = workspace.encode(raw.data(), raw.size(), true);
    seeds.push_back(input(0, {TexturePacket::make(2048, 1024, 1, true, DesktopTextureFormat::bc7, tiles,
                                                  static_cast<std::uint32_t>(raw.size()), shuffled)}));
    std::fill(raw.begin(), raw.end(), 0x11);
    const BlockPayload plain = workspace.encode(raw.data(), raw.size(), true);
    seeds.push_back(input(0, {TexturePacket::make(2048, 1024, 1, true, DesktopTextureFormat::bc7, tiles,
                                                  static_cast<std::uint32_t>(raw.size()), plain)}));
  }
  // A frame codec packet, which the Viewer refuses.
  seeds.push_back(input(0, {Bytes{'W', 'Q', '5', 'K', 0, 1, 0, 0}}));
  return seeds;
}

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
      checkExtents(decoder.decode(packet), packet);
    } catch (const CorvelError&) {
    }
  }
  return 0;
}
