/*
 * Draws two updates on the GPU and compares the result byte for byte with the pictures they came
 * from. An update source supplies the pair: here it packs the test pictures on the CPU with
 * referencePacket and runs the packets through BlockDecoder. The first update fills the whole
 * output texture and the second changes it, so they must be drawn in that order, and the second
 * comparison also relies on the first drawing. Any mismatch or missed test condition throws;
 * success returns a line of text.
 */
#include "shared/codec/gpu/GPUCheck.h"

#include <cstring>

#include "platform/gpu/Gpu.h"
#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/BlockDecoder.h"
#include "shared/codec/BlockPayload.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/GPUBlockRenderer.h"
#include "shared/codec/gpu/StorageBuffer.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

// Raw tile data up to this size, 1 MiB, is expected as one compressed stream and anything larger
// as chunks; referencePacket checks that the compressor agrees.
constexpr std::size_t oneStreamLimit = 1'048'576;

// Gives each 4x4 block one of four kinds by its column, repeating every 16 pixels: one colour,
// two, four, or sixteen different ones. At x = 12, y = 0 the last kind gives 876, stored as
// 0xFF00036C. The first two kinds also use alpha values other than 0xFF, so a lost alpha byte is
// noticed.
std::uint32_t basePixel(std::uint32_t x, std::uint32_t y) {
  switch ((x / 4) % 4) {
    case 0:
      return 0x17233547;
    case 1:
      return x % 2 ? 0xFFFFFFFF : 0x7F000000;
    case 2: {
      constexpr std::uint32_t colours[4] = {0xFF102030, 0xFF205080, 0xFF99AABB, 0xFFDDEEFF};
      return colours[x % 4];
    }
    default:
      return (73 * x + 131 * y) | 0xFF000000;
  }
}

// Pixels past the picture's edge read as 0, which fills up tiles that reach beyond it.
std::uint32_t pixelAt(ByteView picture, std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y) {
  if (x >= width || y >= height) return 0;
  return loadLE32(picture.data() + (std::size_t{y} * width + x) * 4);
}

// Takes the end of the last entry as the total, which holds when tiles lie behind each other in
// entry order: a last entry of 8, 7000, 1200 gives 8200.
std::size_t totalWords(const TileUpdate& update) {
  const auto& entries = *update.blockMetadata();
  if (entries.size() < 3) return 0;
  return std::size_t{entries[entries.size() - 2]} + entries.back();
}

struct Frame {
  std::shared_ptr<gpu::CommandBuffer> command;
  std::shared_ptr<gpu::Buffer> readBack;
};

}  // namespace

GPUCheck::Pictures GPUCheck::pictures(bool fullSize, bool largeUpdates) {
  Pictures p;
  // 260 x 132 is no multiple of the 128 x 64 tile, so the small picture has a last column and a
  // last row only 4 pixels wide and high.
  p.width = fullSize ? 5120 : largeUpdates ? 1280 : 260;
  p.height = fullSize ? 2880 : largeUpdates ? 720 : 132;
  p.base.resize(std::size_t{p.width} * p.height * 4);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) storeLE32(&p.base[(std::size_t{y} * p.width + x) * 4], basePixel(x, y));
  }
  p.changed = p.base;
  // Flips bits in the first pixel's blue and the last pixel's red, so exactly the first and the
  // last tile differ.
  p.changed[0] ^= 0x7F;
  p.changed[p.changed.size() - 2] ^= 0xA5;
  if (largeUpdates) {
    for (std::uint32_t y = 0; y < p.height; y += TileGeometry::tileHeight) {
      for (std::uint32_t x = 0; x < p.width; x += TileGeometry::tileWidth) {
        // One blue byte per tile is enough to change it. Tile 0 is hit twice, but 0x7F and 0x5A
        // combine to 0x25, so it still differs.
        p.changed[(std::size_t{y} * p.width + x) * 4] ^= 0x5A;
      }
    }
  }
  return p;
}

Bytes GPUCheck::referencePacket(ByteView picture, std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint32_t>& indices, std::uint64_t id, bool compressed) {
  const std::uint32_t columns = TileGeometry::columns(width);
  std::vector<std::uint32_t> entries;
  Bytes raw;
  std::vector<std::uint32_t> tile;
  for (std::uint32_t t : indices) {
    const std::uint32_t tx = t % columns;
    const std::uint32_t ty = t / columns;
    // A tile starts with a table of 512 words, one for each 4x4 block, 32 blocks to a row; the
    // blocks' own words follow.
    tile.assign(512, 0);
    for (std::uint32_t b = 0; b < 512; ++b) {
      const std::uint32_t x0 = tx * TileGeometry::tileWidth + (b % 32) * 4;
      const std::uint32_t y0 = ty * TileGeometry::tileHeight + (b / 32) * 4;
      std::uint32_t colours[16];
      for (std::uint32_t i = 0; i < 16; ++i) colours[i] = pixelAt(picture, width, height, x0 + i % 4, y0 + i / 4);
      std::uint32_t output[17];
      const int n = wq_encode_palette_block(colours, output);
      // The table holds each block's start, counted in words from the start of the tile, so it is
      // read before the insert. Block 0 starts at 512; if it takes 5 words, block 1 starts at 517.
      tile[b] = static_cast<std::uint32_t>(tile.size());
      tile.insert(tile.end(), output, output + n);
    }
    Bytes tileBytes(tile.size() * 4);
    for (std::size_t i = 0; i < tile.size(); ++i) storeLE32(&tileBytes[i * 4], tile[i]);
    if (wq_validate_block_tile(tileBytes.data(), tileBytes.size()) != 1) {
      throw CorvelError("Invalid reference test tile.");
    }
    // The tile's word offset is the size of `raw` so far, so the entry must be added before the
    // tile's bytes.
    entries.insert(entries.end(),
                   {t, static_cast<std::uint32_t>(raw.size() / 4), static_cast<std::uint32_t>(tile.size())});
    raw.insert(raw.end(), tileBytes.begin(), tileBytes.end());
  }

  BlockCompressionWorkspace workspace;
  std::optional<BlockPayload> payload;
  if (compressed) {
    payload = workspace.encode(raw.data(), raw.size(), false);
    // Without this check, a fixture that compressed differently or did not shrink would pass while
    // testing another format than intended.
    const std::uint16_t wanted = raw.size() <= oneStreamLimit ? BlockPayload::oneStream : BlockPayload::chunked;
    if (payload->flags != wanted || payload->byteCount() >= raw.size()) {
      throw CorvelError("Reference fixture did not exercise the intended compression format.");
    }
  } else {
    // The raw payload is only a view of `raw`, which must stay unchanged until the payload is
    // appended.
    payload.emplace(BlockPayload::raw, Bytes{}, std::vector<ByteView>{ByteView(raw)});
  }

  WQBlockHeader header{};
  header.width = width;
  header.height = height;
  header.count = static_cast<std::uint32_t>(indices.size());
  header.raw_size = static_cast<std::uint32_t>(raw.size());
  header.payload_size = static_cast<std::uint32_t>(payload->byteCount());
  header.id = id;
  // Frame id 1 is the one that carries every tile, so it gets the full-frame bit.
  header.mode = static_cast<std::uint16_t>(payload->flags + (id == 1 ? 1 : 0));
  Bytes packet(wq_block_header_size);
  if (wq_write_block_header(packet.data(), packet.size(), &header) != 1) {
    throw CorvelError("Invalid reference test header.");
  }
  packet.reserve(packet.size() + entries.size() * 4 + payload->byteCount());
  // Entry words are big-endian in the packet, while the tile words above are little-endian.
  for (std::uint32_t word : entries) {
    std::uint8_t bytes[4];
    storeBE32(bytes, word);
    packet.insert(packet.end(), bytes, bytes + 4);
  }
  payload->append(packet);
  return packet;
}

std::pair<TileUpdate, TileUpdate> GPUCheck::decodedUpdates(const Pictures& p, bool largeUpdates) {
  const std::uint32_t tiles = TileGeometry::tiles(p.width, p.height);
  std::vector<std::uint32_t> all(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) all[t] = t;
  BlockDecoder decoder;
  TileUpdate first = decoder.decode(referencePacket(p.base, p.width, p.height, all, 1, false));
  // The second packet lists only the two tiles that pictures changed, or all of them for large
  // updates. It is compressed and the first is not, so both payload forms are decoded.
  const std::vector<std::uint32_t> second = largeUpdates ? all : std::vector<std::uint32_t>{0, tiles - 1};
  TileUpdate next = decoder.decode(referencePacket(p.changed, p.width, p.height, second, 2, true));
  return {std::move(first), std::move(next)};
}

std::string GPUCheck::runDecoder() {
  return check(false, false, [](gpu::Device&, const Pictures& p) { return decodedUpdates(p, false); });
}

std::string GPUCheck::runLargeUpdates() {
  return check(false, true, [](gpu::Device&, const Pictures& p) { return decodedUpdates(p, true); });
}

std::string GPUCheck::check(bool fullSize, bool largeUpdates, const UpdateSource& source) {
  auto device = gpu::Device::systemDefault();
  auto queue = device ? device->makeCommandQueue() : nullptr;
  if (!queue) throw CorvelError("No Metal device for the pixel check.");
  // Large updates force private staging on, so that path is also tested on devices with unified
  // memory.
  GPUBlockRenderer renderer(device, largeUpdates ? std::optional<bool>(true) : std::nullopt);

  const Pictures p = pictures(fullSize, largeUpdates);
  auto [first, second] = source(*device, p);
  if (largeUpdates) {
    // Confirms that both updates are big enough for the renderer to stage them; smaller ones would
    // leave that path untested without a sign.
    for (const TileUpdate* update : {&first, &second}) {
      if (!update->blockMetadata() || totalWords(*update) < GPUBlockRenderer::stagingWords) {
        throw CorvelError("Large GPU fixture did not exercise private staging.");
      }
    }
  }
  // Both frames can be in flight at once, so with shared storage the second decode would overwrite
  // words the first drawing still needs.
  if (first.storage() == second.storage()) throw CorvelError("Two pending frames shared mutable upload storage.");

  auto output = device->makeTexture({gpu::PixelFormat::bgra8Unorm, p.width, p.height,
                                     gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite});
  if (!output) throw CorvelError("Could not create GPU test output.");
  // Rows are read back at a multiple of 256 bytes: 260 pixels take 1040 bytes and are placed 1280
  // apart.
  const std::size_t stride = (std::size_t{p.width} * 4 + 255) / 256 * 256;

  auto draw = [&](const TileUpdate& update) {
    Frame frame;
    frame.command = queue->makeCommandBuffer();
    auto input = wrapStorage(*device, update.storage());
    // Each frame reads back into its own buffer, so the first result is still there after the
    // second has been drawn over the same texture.
    frame.readBack = device->makeBuffer(stride * p.height, gpu::StorageMode::shared);
    if (!frame.command || !input || !frame.readBack || !update.blockMetadata()) {
      throw CorvelError("Could not create GPU test buffers.");
    }
    renderer.encode(*frame.command, input, *update.blockMetadata(), output);
    gpu::BlitEncoder* blit = frame.command->makeBlitEncoder();
    if (!blit) throw CorvelError("Could not read GPU result.");
    blit->copyTextureToBuffer(output, {0, 0}, {p.width, p.height, 1}, frame.readBack, 0, stride, stride * p.height);
    blit->endEncoding();
    frame.command->commit();
    return frame;
  };
  // The second frame is committed while the first may still run, as the renderer does.
  const Frame one = draw(first);
  const Frame two = draw(second);
  // Both frames are finished before either error can throw, so the function is not left with one
  // still running. The first frame's error is reported first, as the second builds on its picture.
  two.command->waitUntilCompleted();
  one.command->waitUntilCompleted();
  if (auto error = one.command->error()) throw gpu::GpuError(*error);
  if (auto error = two.command->error()) throw gpu::GpuError(*error);

  auto matches = [&](const Frame& frame, const Bytes& picture) {
    const auto* base = static_cast<const std::uint8_t*>(frame.readBack->contents());
    const std::size_t row = std::size_t{p.width} * 4;
    for (std::uint32_t y = 0; y < p.height; ++y) {
      // Compares only the pixels of each row, alpha included, and skips the padding up to the
      // stride.
      if (std::memcmp(base + y * stride, picture.data() + y * row, row) != 0) return false;
    }
    return true;
  };
  if (!matches(one, p.base) || !matches(two, p.changed)) {
    throw CorvelError("GPU pixel check failed: reconstructed bytes differ.");
  }
  return "Picture test passed on " + device->name() + ": " + std::to_string(p.width) + " \u00D7 " +
         std::to_string(p.height) + ", exact colours.";
}

}  // namespace olvani
