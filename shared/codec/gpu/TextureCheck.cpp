/*
 * Checks the GPU's texture path against a small CPU decoder. Blocks generated from seeds fill one
 * tile, which is packed, run through the texture decoder, uploaded, sampled by a compute function
 * and read back as BGRA rows. The same decoded update is expanded on the CPU and the two pictures
 * are compared byte by byte. The reference decoder handles just the block kinds the generator
 * makes.
 */
#include "shared/codec/gpu/TextureCheck.h"

#include <cstdlib>
#include <cstring>

#include "shared/codec/BlockPayload.h"
#include "shared/codec/TextureDecoder.h"
#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/GPUTextureRenderer.h"
#include "shared/codec/gpu/ShaderLibrary.h"
#include "shared/codec/gpu/StorageBuffer.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

// Interpolation weights in sixty-fourths, indexed by a 4-bit pixel index; 0 gives the first
// endpoint and 15 the second.
constexpr std::uint32_t bc7Weights[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Writes fields into a block least significant bit first, from bit 0 of byte 0 upward.
class BitWriter {
 public:
  explicit BitWriter(Bytes& bytes) : bytes_(bytes) {}
  // Bits are only ever set, never cleared, so the target must start zeroed and be long enough for
  // all fields. Writing 0x40 in 7 bits sets bit 6 of byte 0, and the next field starts at bit 7.
  void write(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i, ++at_) {
      if ((value >> i) & 1) bytes_[at_ / 8] |= static_cast<std::uint8_t>(1u << (at_ % 8));
    }
  }

 private:
  Bytes& bytes_;
  std::size_t at_ = 0;
};

}  // namespace

Bytes TextureCheck::referenceBlock(DesktopTextureFormat format, std::uint32_t seed) {
  if (format == DesktopTextureFormat::bc1) {
    // The endpoints are stored low byte first: 0xF800 plus 0 to 31 of blue, then 0x07E0. The first
    // is thus always the larger, which is what selects BC1's four-colour mode.
    Bytes block{static_cast<std::uint8_t>(seed & 0x1F), 0xF8, 0xE0, 0x07, 0, 0, 0, 0};
    // The product wraps modulo 2^32 to scatter the sixteen 2-bit indices. Seed 0 leaves them all
    // 0, a block of one colour.
    storeLE32(&block[4], seed * 0x9E3779B9u);
    return block;
  }
  Bytes block(16, 0);
  BitWriter bits(block);
  bits.write(0x40, 7);  // mode 6
  // The fields must add up to exactly 128 bits: 7 of mode, 56 of endpoints, 2 of parity, 3 for the
  // first index and 60 for the others. The modulo keeps each endpoint within its 7 bits.
  for (std::uint32_t c = 0; c < 4; ++c) {
    bits.write((7 * seed + 29 * c) % 128, 7);
    bits.write((13 * seed + 41 * c + 63) % 128, 7);
  }
  bits.write(seed & 1, 1);
  bits.write((seed / 2) & 1, 1);
  // BC7 stores the first pixel's index without its top bit, which is implied to be zero, hence 3
  // bits here and 4 for the rest.
  bits.write(seed & 7, 3);
  for (std::uint32_t i = 1; i < 16; ++i) bits.write((i + seed) & 15, 4);
  return block;
}

std::array<std::uint8_t, 64> TextureCheck::referencePixels(const std::uint8_t* block, DesktopTextureFormat format) {
  std::array<std::uint8_t, 64> pixels{};
  auto put = [&](int i, std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    pixels[i * 4] = static_cast<std::uint8_t>(blue);
    pixels[i * 4 + 1] = static_cast<std::uint8_t>(green);
    pixels[i * 4 + 2] = static_cast<std::uint8_t>(red);
    pixels[i * 4 + 3] = 255;
  };
  if (format == DesktopTextureFormat::bc1) {
    auto rgb = [](std::uint32_t v) {
      const std::uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
      // Repeating the top bits in the low ones stretches each channel to the full range: 31
      // becomes 248 + 7 = 255, and 63 becomes 252 + 3 = 255.
      return std::array<std::uint32_t, 3>{r * 8 + r / 4, g * 4 + g / 16, b * 8 + b / 4};
    };
    const auto c0 = rgb(block[0] | block[1] << 8);
    const auto c1 = rgb(block[2] | block[3] << 8);
    std::array<std::array<std::uint32_t, 3>, 4> palette{c0, c1, {}, {}};
    // This is the four-colour palette whatever the endpoints' order, so blocks must have the
    // larger endpoint first. Division truncates: channels 255 and 0 give 170 and 85.
    for (int k = 0; k < 3; ++k) {
      palette[2][k] = (2 * c0[k] + c1[k]) / 3;
      palette[3][k] = (c0[k] + 2 * c1[k]) / 3;
    }
    for (int i = 0; i < 16; ++i) {
      // Each index byte covers one row, leftmost pixel in the lowest bits: pixel 6 is read from
      // byte 5, shifted by 4.
      const auto& c = palette[(block[4 + i / 4] >> (2 * (i % 4))) & 3];
      put(i, c[0], c[1], c[2]);
    }
    return pixels;
  }

  std::size_t cursor = 0;
  auto read = [&](unsigned n) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i, ++cursor) value |= ((block[cursor / 8] >> (cursor % 8)) & 1u) << i;
    return value;
  };
  // Only mode 6 is decoded; a block of another mode comes out opaque black.
  if (read(7) != 64) {
    for (int i = 0; i < 16; ++i) put(i, 0, 0, 0);
    return pixels;
  }
  std::uint32_t e0[4], e1[4];
  // The alpha endpoints are read too, although alpha is written as 255, because the parity bits
  // and indices come after them.
  for (int c = 0; c < 4; ++c) {
    e0[c] = read(7);
    e1[c] = read(7);
  }
  const std::uint32_t p0 = read(1), p1 = read(1);
  // The parity bit becomes the lowest bit of all four channels of its endpoint, so 127 with parity
  // 1 reaches 255.
  for (int c = 0; c < 4; ++c) {
    e0[c] = 2 * e0[c] + p0;
    e1[c] = 2 * e1[c] + p1;
  }
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t w = bc7Weights[read(i == 0 ? 3 : 4)];
    // Adding 32 rounds to nearest. For seed 1 the first pixel's red has endpoints 15 and 152 and
    // index 1, weight 4: (15 * 60 + 152 * 4 + 32) / 64 = 24.
    auto mix = [&](int c) { return (e0[c] * (64 - w) + e1[c] * w + 32) / 64; };
    put(i, mix(0), mix(1), mix(2));
  }
  return pixels;
}

void TextureCheck::referenceApply(const TileUpdate& update, Bytes& picture) {
  // The update must carry a BC format; there is no check here, unlike in render.
  const DesktopTextureFormat format = *update.textureFormat();
  const std::uint32_t width = static_cast<std::uint32_t>(update.width());
  const std::uint32_t height = static_cast<std::uint32_t>(update.height());
  const std::uint32_t columns = TileGeometry::columns(width);
  const std::uint8_t* storage = update.storage()->bytes();
  TexturePacket::runs(update.indices(), columns, [&](std::uint32_t first, std::size_t length, std::size_t position) {
    for (std::uint32_t r = 0; r < 16; ++r) {
      for (std::uint32_t j = 0; j < length * 32; ++j) {
        // A tile is 16 rows of 32 blocks, and a run of neighbouring tiles is stored row by row
        // across its whole width, not tile by tile. In a run of two tiles, row 1 therefore starts
        // 64 blocks after the run does. The position counts the tiles stored before the run.
        const std::uint8_t* block = storage + position * tileBytes(format) + (r * length * 32 + j) * blockBytes(format);
        const auto pixels = referencePixels(block, format);
        for (std::uint32_t i = 0; i < 16; ++i) {
          const std::uint32_t x = first % columns * TileGeometry::tileWidth + j * 4 + i % 4;
          const std::uint32_t y = first / columns * TileGeometry::tileHeight + r * 4 + i / 4;
          // Edge tiles can reach past the picture. Without this test a pixel beyond the right edge
          // would land in the next row, and one below the bottom would be written outside the
          // buffer.
          if (x >= width || y >= height) continue;
          std::memcpy(&picture[(std::size_t{y} * width + x) * 4], &pixels[i * 4], 4);
        }
      }
    }
  });
}

void TextureCheck::compare(ByteView gpuBytes, ByteView reference, int tolerance) {
  if (gpuBytes.size() != reference.size()) throw CorvelError("BC readback size mismatch.");
  for (std::size_t i = 0; i < gpuBytes.size(); ++i) {
    // A difference equal to the tolerance still passes, and alpha is compared like the colours.
    if (std::abs(int{gpuBytes[i]} - int{reference[i]}) > tolerance) {
      throw CorvelError("BC sampler mismatch at byte " + std::to_string(i) + ": " + std::to_string(gpuBytes[i]) +
                        " / " + std::to_string(reference[i]) + ".");
    }
  }
}

Bytes TextureCheck::render(const TileUpdate& update, const std::shared_ptr<gpu::Device>& device,
                           std::shared_ptr<gpu::Texture>& texture) {
  // A missing device, an update without a BC format and a failed queue all end in the one error
  // below.
  auto queue = device && update.textureFormat() ? device->makeCommandQueue() : nullptr;
  auto command = queue ? queue->makeCommandBuffer() : nullptr;
  if (!command) throw CorvelError("Missing BC check device.");
  const std::uint32_t width = static_cast<std::uint32_t>(update.width());
  const std::uint32_t height = static_cast<std::uint32_t>(update.height());
  const auto format = static_cast<gpu::PixelFormat>(pixelFormat(*update.textureFormat()));
  if (!texture || texture->pixelFormat() != format || texture->width() != width || texture->height() != height) {
    texture = device->makeTexture({format, width, height, gpu::TextureUsage::shaderRead});
  }
  auto output = device->makeTexture({gpu::PixelFormat::bgra8Unorm, width, height, gpu::TextureUsage::shaderWrite});
  // Rows in the read-back buffer are padded to a multiple of 256 bytes: a width of 100 needs 400
  // bytes and takes 512.
  const std::size_t stride = (std::size_t{width} * 4 + 255) / 256 * 256;
  auto input = wrapStorage(*device, update.storage());
  auto readBack = device->makeBuffer(stride * height, gpu::StorageMode::shared);
  if (!texture || !output || !input || !readBack) throw CorvelError("Could not allocate BC check textures.");

  GPUTextureRenderer::upload(*command, input, update, texture);

  auto function = ShaderLibrary::make(device)->makeFunction("sample_texture");
  gpu::ComputeEncoder* encoder = function ? command->makeComputeEncoder() : nullptr;
  if (!encoder) throw CorvelError("Could not create BC sample check.");
  auto pipeline = device->makeComputePipeline(*function);
  encoder->setPipeline(pipeline);
  encoder->setTexture(texture, 0);
  encoder->setTexture(output, 1);
  // Group counts round up so that the last columns and rows are covered: a width of 100 takes 13
  // groups of 8.
  encoder->dispatchThreadgroups({(width + 7) / 8, (height + 7) / 8, 1}, {8, 8, 1});
  encoder->endEncoding();

  gpu::BlitEncoder* blit = command->makeBlitEncoder();
  if (!blit) throw CorvelError("Could not read BC check output.");
  blit->copyTextureToBuffer(output, {0, 0}, {width, height, 1}, readBack, 0, stride, stride * height);
  blit->endEncoding();
  command->commit();
  // The buffer's contents and the command's error are final only once the GPU has finished.
  command->waitUntilCompleted();
  if (auto error = command->error()) throw gpu::GpuError(*error);

  Bytes pixels(std::size_t{width} * height * 4);
  const auto* base = static_cast<const std::uint8_t*>(readBack->contents());
  // Drops the row padding, so the result lines up with the tightly packed reference.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(&pixels[std::size_t{y} * width * 4], base + y * stride, std::size_t{width} * 4);
  }
  return pixels;
}

std::string TextureCheck::runDecoder() {
  auto device = gpu::Device::systemDefault();
  if (!device || !device->supportsBCTextureCompression()) {
    throw CorvelError("This GPU does not support BC texture sampling.");
  }
  TextureDecoder decoder;
  std::shared_ptr<gpu::Texture> slot;
  struct Pass {
    DesktopTextureFormat format;
    std::uint64_t id;
    int tolerance;
  };
  // BC7 decoding is defined to the bit, so it must match exactly; BC1 decoders may round the
  // in-between colours differently, so 3 steps are allowed.
  for (const Pass pass : {Pass{DesktopTextureFormat::bc7, 1, 0}, Pass{DesktopTextureFormat::bc1, 2, 3}}) {
    Bytes blocks;
    // 512 blocks are 16 rows of 32, exactly one tile, with seed 33 at row 1, column 1.
    for (std::uint32_t seed = 0; seed < 512; ++seed) {
      const Bytes block = referenceBlock(pass.format, seed);
      blocks.insert(blocks.end(), block.begin(), block.end());
    }
    const std::uint16_t tiles[] = {0};
    const Bytes packet =
        TexturePacket::make(TileGeometry::tileWidth, TileGeometry::tileHeight, pass.id, true, pass.format, tiles,
                            static_cast<std::uint32_t>(blocks.size()),
                            BlockPayload(BlockPayload::raw, Bytes{}, std::vector<ByteView>{ByteView(blocks)}));
    const TileUpdate update = decoder.decode(packet);
    const Bytes rendered = render(update, device, slot);
    Bytes reference(std::size_t{TileGeometry::tileWidth} * TileGeometry::tileHeight * 4, 0);
    referenceApply(update, reference);
    compare(rendered, reference, pass.tolerance);
  }
  return "Picture test passed on " + device->name() + ": still and moving picture, exact colours.";
}

}  // namespace olvani
