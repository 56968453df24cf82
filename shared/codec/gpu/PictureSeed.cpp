/*
 * Brings a texture's picture into a BGRA8 render target by drawing it, either over the whole
 * target or only within listed tiles. Drawing samples the source, so a block-compressed texture
 * comes out as plain pixels, which a blit could not do. The caller makes the pipeline once, passes
 * it to each call and commits the command buffer itself.
 */
#include "shared/codec/gpu/PictureSeed.h"

#include <algorithm>

#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/ShaderLibrary.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

// The source's pixel format is left open because it is only sampled; the target must match the one
// format the pipeline is built for.
bool drawable(const gpu::Texture& source, const gpu::Texture& target) {
  return source.width() == target.width() && source.height() == target.height() &&
         target.pixelFormat() == gpu::PixelFormat::bgra8Unorm && (target.usage() & gpu::TextureUsage::renderTarget);
}

}  // namespace

// Blending is the caller's choice and is fixed in the pipeline, so different blending needs a
// second pipeline.
std::shared_ptr<gpu::RenderPipeline> PictureSeed::pipeline(const std::shared_ptr<gpu::Device>& device,
                                                           gpu::Blending blending) {
  auto library = ShaderLibrary::make(device);
  auto vertex = library->makeFunction("vertexMain");
  auto fragment = library->makeFunction("fragmentMain");
  if (!vertex || !fragment) throw gpu::GpuError("The GPU library has no vertexMain and fragmentMain functions.");
  return device->makeRenderPipeline(*vertex, *fragment, gpu::PixelFormat::bgra8Unorm, blending);
}

void PictureSeed::copy(const std::shared_ptr<gpu::Texture>& source, const std::shared_ptr<gpu::Texture>& target,
                       const std::shared_ptr<gpu::RenderPipeline>& pipeline, gpu::CommandBuffer& command) {
  if (!source || !target || !drawable(*source, *target)) {
    throw CorvelError("The picture showing cannot be taken over for exact pixels.");
  }
  // The old pixels are not loaded, so any pixel the draw left out would be undefined.
  gpu::RenderEncoder* encoder = command.makeRenderEncoder({target, gpu::LoadAction::dontCare, gpu::StoreAction::store});
  if (!encoder) throw CorvelError("Could not start taking over the picture.");
  encoder->setViewport(0, 0, static_cast<float>(target->width()), static_cast<float>(target->height()));
  encoder->setPipeline(pipeline);
  encoder->setFragmentTexture(source, 0);
  encoder->drawTriangles(0, 3);
  encoder->endEncoding();
}

void PictureSeed::lay(const std::shared_ptr<gpu::Texture>& texture, const std::shared_ptr<gpu::Texture>& picture,
                      std::span<const std::uint16_t> indices, const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                      gpu::CommandBuffer& command) {
  if (!texture || !picture || !drawable(*texture, *picture)) {
    throw CorvelError("Textures cannot be laid over this picture.");
  }
  // Loading keeps the pixels outside the listed tiles, which must survive this pass.
  gpu::RenderEncoder* encoder = command.makeRenderEncoder({picture, gpu::LoadAction::load, gpu::StoreAction::store});
  if (!encoder) throw CorvelError("Could not lay textures over the picture.");
  const std::uint32_t width = picture->width();
  const std::uint32_t height = picture->height();
  encoder->setViewport(0, 0, static_cast<float>(width), static_cast<float>(height));
  encoder->setPipeline(pipeline);
  encoder->setFragmentTexture(texture, 0);
  const std::uint32_t columns = TileGeometry::columns(width);
  // Neighbouring tiles of a row share one draw. The viewport stays that of the whole picture and
  // only the scissor moves, so each run shows its own part of the texture.
  TexturePacket::runs(indices, columns, [&](std::uint32_t first, std::size_t length, std::size_t) {
    const std::uint32_t x = first % columns * TileGeometry::tileWidth;
    const std::uint32_t y = first / columns * TileGeometry::tileHeight;
    // Skips tiles outside the picture, and also keeps the unsigned subtractions below from
    // wrapping.
    if (x >= width || y >= height) return;
    // Clipped because a scissor must lie within the target: at 260 pixels wide, a run of 3 tiles
    // spans 384 and is cut to 260.
    encoder->setScissor({x, y, std::min<std::uint32_t>(width - x, length * TileGeometry::tileWidth),
                         std::min<std::uint32_t>(height - y, TileGeometry::tileHeight)});
    encoder->drawTriangles(0, 3);
  });
  encoder->endEncoding();
}

}  // namespace olvani
