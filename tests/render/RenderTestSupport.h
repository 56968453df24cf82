// Updates of every kind made from known pictures, and offscreen targets read back, for the
// renderer's tests and benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/gpu/Gpu.h"
#include "shared/codec/BlockDecoder.h"
#include "shared/codec/DesktopTextureFormat.h"
#include "shared/codec/TileUpdate.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "shared/codec/gpu/TextureCheck.h"
#include "shared/foundation/Bytes.h"

namespace olvani::testing {

// A picture whose every pixel differs from its neighbours, opaque, BGRA rows back to back.
inline Bytes patternPicture(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 0) {
  Bytes pixels(std::size_t{width} * height * 4);
  for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
    const std::uint32_t x = static_cast<std::uint32_t>(p % width), y = static_cast<std::uint32_t>(p / width);
    pixels[p * 4 + 0] = static_cast<std::uint8_t>(x * 7 + seed);
    pixels[p * 4 + 1] = static_cast<std::uint8_t>(y * 5 + x / 3 + seed * 3);
    pixels[p * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + seed * 11);
    pixels[p * 4 + 3] = 255;
  }
  return pixels;
}

// One channel of a BGRA picture blended between the four texels around (u, v), in texel units
// whose whole numbers are texel centres, beyond the edges the edge texels: what a linear sampler
// gives where a picture is drawn larger than its own size.
inline double bilinear(ByteView picture, std::uint32_t width, std::uint32_t height, double u, double v, int channel) {
  const auto texel = [&](long x, long y) {
    x = std::clamp(x, 0L, static_cast<long>(width) - 1);
    y = std::clamp(y, 0L, static_cast<long>(height) - 1);
    return double(picture[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4 +
                          static_cast<std::size_t>(channel)]);
  };
  const long x0 = static_cast<long>(std::floor(u)), y0 = static_cast<long>(std::floor(v));
  const double fx = u - static_cast<double>(x0), fy = v - static_cast<double>(y0);
  return (texel(x0, y0) * (1 - fx) + texel(x0 + 1, y0) * fx) * (1 - fy) +
         (texel(x0, y0 + 1) * (1 - fx) + texel(x0 + 1, y0 + 1) * fx) * fy;
}

inline std::vector<std::uint16_t> allTiles(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> list(TileGeometry::tiles(width, height));
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint16_t>(i);
  return list;
}

// An exact-tile update of the listed tiles of a picture, laid out as the tile decoder lays it:
// tile k of the list at k x 32,768 bytes, 512 bytes per row.
inline TileUpdate exactUpdate(ByteView picture, std::uint32_t width, std::uint32_t height,
                              std::vector<std::uint16_t> indices, std::uint64_t id = 1, std::size_t storageBytes = 0) {
  const std::size_t bytes = std::max<std::size_t>(indices.size() * TileGeometry::tileBytes, 1);
  auto storage = TileStorage::make(storageBytes ? storageBytes : bytes);
  std::memset(storage->bytes(), 0, storage->capacity());
  const std::uint32_t columns = TileGeometry::columns(width);
  const std::size_t copyTiles = std::min(indices.size(), storage->capacity() / TileGeometry::tileBytes);
  for (std::size_t k = 0; k < copyTiles; ++k) {
    const std::uint32_t x0 = indices[k] % columns * TileGeometry::tileWidth;
    const std::uint32_t y0 = indices[k] / columns * TileGeometry::tileHeight;
    for (std::uint32_t row = 0; row < TileGeometry::tileHeight && y0 + row < height && x0 < width; ++row) {
      const std::uint32_t span = std::min(width - x0, TileGeometry::tileWidth);
      std::memcpy(storage->bytes() + k * TileGeometry::tileBytes + row * 512,
                  picture.data() + (std::size_t{y0 + row} * width + x0) * 4, span * 4);
    }
  }
  const bool full = indices.size() == TileGeometry::tiles(width, height);
  return TileUpdate(id, static_cast<int>(width), static_cast<int>(height), full, std::move(indices), storage);
}

// A texture update whose blocks are the texture check's seeded blocks; `full` as given, so a
// test can say what the packet claimed.
inline TileUpdate textureUpdate(DesktopTextureFormat format, std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint16_t> indices, std::uint64_t id = 1, std::uint32_t seed = 0) {
  const std::size_t bytes = std::max<std::size_t>(indices.size() * tileBytes(format), 1);
  auto storage = TileStorage::make(bytes);
  for (std::size_t b = 0; b * blockBytes(format) < bytes; ++b) {
    const Bytes block = TextureCheck::referenceBlock(format, static_cast<std::uint32_t>((b + seed) % 4093));
    std::memcpy(storage->bytes() + b * blockBytes(format), block.data(), block.size());
  }
  const bool full = indices.size() == TileGeometry::tiles(width, height);
  return TileUpdate(id, static_cast<int>(width), static_cast<int>(height), full, std::move(indices), storage,
                    std::nullopt, format);
}

// A block update of the listed tiles, through the Host's palette encoder and the Viewer's block
// decoder (which needs a full update before a partial one).
inline TileUpdate blockUpdate(BlockDecoder& decoder, ByteView picture, std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint32_t>& indices, std::uint64_t id) {
  return decoder.decode(GPUCheck::referencePacket(picture, width, height, indices, id, true));
}

// A BGRA8 render target, filled with one colour so that a test can tell whether it was drawn.
inline std::shared_ptr<platform::gpu::Texture> offscreenTarget(platform::gpu::Device& device, std::uint32_t width,
                                                               std::uint32_t height, std::uint32_t fill = 0xFF00FF00u) {
  namespace gpu = platform::gpu;
  auto target = device.makeTexture(
      {gpu::PixelFormat::bgra8Unorm, width, height, gpu::TextureUsage::shaderRead | gpu::TextureUsage::renderTarget});
  std::vector<std::uint32_t> words(std::size_t{width} * height, fill);
  target->replace({0, 0, width, height}, words.data(), width * 4);
  return target;
}

inline Bytes readBack(platform::gpu::Texture& texture) {
  Bytes out(std::size_t{texture.width()} * texture.height() * 4);
  texture.getBytes(out.data(), texture.width() * 4, {0, 0, texture.width(), texture.height()});
  return out;
}

}  // namespace olvani::testing
