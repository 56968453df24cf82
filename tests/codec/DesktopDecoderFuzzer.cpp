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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/TexturePacket.h"
#include "shared/codec/TileEncoder.h"
#include "shared/codec/formats/BlockChunks.h"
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

// One fuzz input: control byte, then each packet behind its 16-bit length. A seed packet must
// fit that length: one that did not would reach the fuzzer cut or not at all.
Bytes input(std::uint8_t control, const std::vector<Bytes>& packets) {
  Bytes out{control};
  for (const auto& packet : packets) {
    require(!packet.empty() && packet.size() <= 0xFFFF);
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

// Chunked payloads need more than 1 MiB of raw data: a 1152 x 1024 picture has 144 BC7 tiles,
// 1,179,648 bytes, so its payload has a 1 MiB chunk and a 128 KiB one. The data is chosen so
// that each chunk compresses to a few KiB and the packet stays small.
constexpr std::uint32_t chunkedWidth = 1152, chunkedHeight = 1024;

Bytes chunkedTextures(std::uint64_t id, bool full, const std::vector<std::uint16_t>& tiles, const Bytes& raw) {
  BlockCompressionWorkspace workspace(2);
  // Without the incompressible-sample shortcut, which would send the counting words raw.
  const BlockPayload payload = workspace.encode(raw.data(), raw.size(), false);
  return TexturePacket::make(chunkedWidth, chunkedHeight, id, full, DesktopTextureFormat::bc7, tiles,
                             static_cast<std::uint32_t>(raw.size()), payload);
}

// Words that count up (the first chunk: the plain byte planes compress best) and words whose
// second and third bytes differ from the first by slowly changing amounts (the second chunk:
// the planes XOR the first compress best).
Bytes shuffledTextureBytes(std::size_t count) {
  Bytes raw(count);
  for (std::size_t i = 0; i + 4 <= count; i += 4) {
    const std::size_t word = i / 4;
    if (i < wq_block_chunk_size) {
      storeLE32(raw.data() + i, static_cast<std::uint32_t>(word));
    } else {
      const auto low = static_cast<std::uint8_t>(word);
      raw[i] = low;
      raw[i + 1] = static_cast<std::uint8_t>(low ^ (word >> 8));
      raw[i + 2] = static_cast<std::uint8_t>(low ^ (word >> 16));
      raw[i + 3] = 0;
    }
  }
  return raw;
}

// The chunk flags of a chunked texture or block packet's payload, none for any other packet.
std::vector<std::uint32_t> chunkFlags(const Bytes& packet) {
  std::size_t payload = 0, payloadSize = 0, rawSize = 0;
  if (is(packet, "WQBC") && packet.size() >= 40 && (packet[6] & ~1u) == BlockPayload::chunked) {
    payload = 40 + 2 * std::size_t{loadBE32(packet.data() + 24)};
    payloadSize = loadBE32(packet.data() + 32), rawSize = loadBE32(packet.data() + 28);
  } else if (is(packet, "WQG3") && packet.size() >= 40 && (packet[7] & ~1u) == BlockPayload::chunked) {
    payload = 40 + 12 * std::size_t{loadBE32(packet.data() + 24)};
    payloadSize = loadBE32(packet.data() + 28), rawSize = loadBE32(packet.data() + 32);
  }
  if (payload == 0 || payload + payloadSize > packet.size()) return {};
  WQBlockChunk chunks[wq_block_chunks_max];
  const std::size_t n =
      wq_read_block_chunks(packet.data() + payload, payloadSize, rawSize, chunks, wq_block_chunks_max);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(chunks[i].flags);
  return out;
}

// Decodes the packets of one input in one session and returns how many the decoder accepted.
std::size_t decodeInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  DesktopDecoder decoder(2);
  if (control & 3) decoder.decode(opening(control & 3));
  std::size_t at = 1;
  std::size_t accepted = 0;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(loadBE16(data + at), size - at - 2);
    Bytes packet(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if (control & 4) agreeOnLength(packet);
    try {
      checkExtents(decoder.decode(packet), packet);
      ++accepted;
    } catch (const CorvelError&) {
    }
  }
  return accepted;
}

// A seed, the number of its packets the decoder accepts, and whether it reached the decoder
// whole and was accepted so.
struct Seed {
  Bytes input;
  std::size_t packets;
  bool whole = false;
};
std::vector<Seed> seeds;
// Inputs run in this process: none in a process that only hands inputs to others (-merge).
std::size_t inputsRun = 0;

void add(Bytes input, std::size_t packets) {
  seeds.push_back({std::move(input), packets});
}

// At exit: how many seeds the decoder read whole. libFuzzer cuts an input longer than its
// -max_len, and a cut seed never matches its bytes here.
void reportSeeds() {
  if (inputsRun == 0) return;
  const auto whole = std::count_if(seeds.begin(), seeds.end(), [](const Seed& seed) { return seed.whole; });
  std::fprintf(stderr, "olvani: %zu of %zu desktop decoder seeds decoded whole\n", static_cast<std::size_t>(whole),
               seeds.size());
  if (static_cast<std::size_t>(whole) != seeds.size()) std::_Exit(1);
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  using test::allTiles;
  // Exact tiles, stored and LZ4, full and partial, from the encoder and written by hand.
  add(input(0, encodedTileFrames()), 2);
  add(input(1, {test::tileUpdatePacket(256, 128, 2, false, {1, 3}, true, 2)}), 1);
  add(input(1, {test::tileUpdatePacket(256, 128, 2, false, {2}, false, 3)}), 1);
  // Block tiles of every block kind, stored and compressed, and a partial frame after a full one.
  add(input(0, {test::blockPacket(256, 64, 1, true, allTiles(256, 64), {0, 1, 2, 3}, false)}), 1);
  add(input(2, {test::blockPacket(256, 128, 2, false, {0, 2}, {3, 2}, true, 5)}), 1);
  add(input(4, {test::blockPacket(128, 64, 1, true, {0}, {1}, true)}), 1);
  // BC7 and BC1 textures: whole pictures, runs that break at a tile row, stored and compressed.
  // A partial frame continues its own format: the BC7 one follows the opening, the BC1 one a
  // whole BC1 picture.
  for (auto format : {DesktopTextureFormat::bc7, DesktopTextureFormat::bc1}) {
    add(input(0, {test::texturePacket(384, 128, 1, true, format, allTiles(384, 128), true)}), 1);
  }
  add(input(3, {test::texturePacket(256, 128, 2, false, DesktopTextureFormat::bc7, {1, 2, 3}, false, 9)}), 1);
  add(input(0, {test::texturePacket(256, 128, 1, true, DesktopTextureFormat::bc1, allTiles(256, 128), true),
                test::texturePacket(256, 128, 2, false, DesktopTextureFormat::bc1, {1, 2, 3}, false, 9)}),
      2);
  // Chunked payloads of every chunk kind: byte-plane shuffled in both modes; then LZ4 chunks,
  // and a partial frame whose short last chunk of noise is stored.
  {
    const auto tiles = allTiles(chunkedWidth, chunkedHeight);
    const std::size_t count = tiles.size() * tileBytes(DesktopTextureFormat::bc7);
    add(input(0, {chunkedTextures(1, true, tiles, shuffledTextureBytes(count))}), 1);
    const std::vector<std::uint16_t> first(tiles.begin(), tiles.begin() + 129);
    Bytes partial(first.size() * tileBytes(DesktopTextureFormat::bc7), 0x22);
    const Bytes noise = test::randomBytes(partial.size() - wq_block_chunk_size);
    std::copy(noise.begin(), noise.end(), partial.begin() + wq_block_chunk_size);
    add(input(4, {chunkedTextures(1, true, tiles, Bytes(count, 0x11)), chunkedTextures(2, false, first, partial)}), 2);
  }
  // A chunked block packet.
  add(input(0, {test::blockPacket(1024, 512, 1, true, allTiles(1024, 512), {0, 1, 2, 3}, true)}), 1);
  // A frame codec packet, which the Viewer refuses.
  add(input(0, {Bytes{'W', 'Q', '5', 'K', 0, 1, 0, 0}}), 0);

  // The chunked seeds must hold every chunk kind, or the unshuffle path would go unfuzzed.
  std::vector<std::uint32_t> kinds;
  for (const auto& seed : seeds) {
    for (std::size_t at = 1; at + 2 <= seed.input.size(); at += 2 + loadBE16(seed.input.data() + at)) {
      const auto begin = seed.input.begin() + static_cast<std::ptrdiff_t>(at + 2);
      const auto flags = chunkFlags(Bytes(begin, begin + loadBE16(seed.input.data() + at)));
      kinds.insert(kinds.end(), flags.begin(), flags.end());
    }
  }
  for (std::uint32_t kind : {0u, 1u, 3u, 7u}) {
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
      std::fprintf(stderr, "olvani: no desktop decoder seed has a chunk of kind %u\n", kind);
      std::exit(1);
    }
  }
  std::atexit(reportSeeds);
  std::vector<Bytes> out;
  for (const auto& seed : seeds) out.push_back(seed.input);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ++inputsRun;
  const std::size_t accepted = decodeInput(data, size);
  // A seed must be accepted as it stands: one that is not was written wrong or cut on its way.
  for (auto& seed : seeds) {
    if (seed.input.size() != size || std::memcmp(seed.input.data(), data, size) != 0) continue;
    if (accepted != seed.packets) {
      std::fprintf(stderr, "olvani: a desktop decoder seed of %zu bytes had %zu of its %zu packets accepted\n", size,
                   accepted, seed.packets);
      std::abort();
    }
    seed.whole = true;
  }
  return 0;
}
