/*
 * Checks a decoded update against its target texture and records buffer-to-texture copies of its
 * BC blocks, either in one piece or run by run. Nothing reaches the texture until the caller
 * commits the command buffer.
 */
#include "shared/codec/gpu/GPUTextureRenderer.h"

#include <algorithm>

#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

void GPUTextureRenderer::upload(gpu::CommandBuffer& command, const std::shared_ptr<gpu::Buffer>& input,
                                const TileUpdate& frame, const std::shared_ptr<gpu::Texture>& texture) {
  const auto& format = frame.textureFormat();
  const std::uint32_t width = static_cast<std::uint32_t>(frame.width());
  const std::uint32_t height = static_cast<std::uint32_t>(frame.height());
  const std::size_t count = frame.indices().size();
  // The missing-format test must stay first, since the later tests dereference format.
  if (!format || !texture || !input || static_cast<std::uint32_t>(texture->pixelFormat()) != pixelFormat(*format) ||
      texture->width() != width || texture->height() != height || input->length() < count * tileBytes(*format)) {
    throw CorvelError("Invalid BC texture upload.");
  }
  gpu::BlitEncoder* blit = command.makeBlitEncoder();
  if (!blit) throw CorvelError("Invalid BC texture upload.");

  const std::size_t block = blockBytes(*format);
  const std::size_t tile = tileBytes(*format);
  const std::uint32_t columns = TileGeometry::columns(width);
  // One copy works only if the tile grid fills the picture exactly, because padded edge tiles make
  // the stored rows longer than width / 4 blocks. 1280 x 720 fails on its height and goes as 12
  // runs of 10 tiles.
  if (count == TileGeometry::tiles(width, height) && width % TileGeometry::tileWidth == 0 &&
      height % TileGeometry::tileHeight == 0) {
    blit->copyBufferToTexture(input, 0, width / 4 * block, count * tile, {width, height, 1}, texture, {0, 0});
  } else {
    TexturePacket::runs(frame.indices(), columns, [&](std::uint32_t first, std::size_t length, std::size_t position) {
      const std::uint32_t x = first % columns * TileGeometry::tileWidth;
      const std::uint32_t y = first / columns * TileGeometry::tileHeight;
      if (x >= width || y >= height) return;
      // Only the copied area is clipped, while the source stride stays that of whole tiles. In a
      // 260 x 132 picture, tile 8 starts at (256, 128) and copies 4 x 4 pixels.
      const std::uint32_t runWidth = std::min<std::uint32_t>(width - x, length * TileGeometry::tileWidth);
      const std::uint32_t runHeight = std::min<std::uint32_t>(height - y, TileGeometry::tileHeight);
      blit->copyBufferToTexture(input, position * tile, length * 32 * block, length * tile, {runWidth, runHeight, 1},
                                texture, {x, y});
    });
  }
  blit->endEncoding();
}

}  // namespace olvani
