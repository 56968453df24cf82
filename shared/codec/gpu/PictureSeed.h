// Drawing one picture texture into another on the full-picture pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/gpu/Gpu.h"

namespace olvani {

struct PictureSeed {
  // The render pipeline of "vertexMain" and "fragmentMain" with one BGRA8 colour target,
  // replacing its colour or drawing over it. Throws the GPU library's or the GPU layer's error.
  static std::shared_ptr<platform::gpu::RenderPipeline> pipeline(
      const std::shared_ptr<platform::gpu::Device>& device,
      platform::gpu::Blending blending = platform::gpu::Blending::replace);

  // Draws the whole source (BGRA8, BC1 or BC7) into a BGRA8 render target of the same size.
  // Throws "The picture showing cannot be taken over for exact pixels." or "Could not start
  // taking over the picture.".
  static void copy(const std::shared_ptr<platform::gpu::Texture>& source,
                   const std::shared_ptr<platform::gpu::Texture>& target,
                   const std::shared_ptr<platform::gpu::RenderPipeline>& pipeline,
                   platform::gpu::CommandBuffer& command);

  // Draws a BC texture over an exact picture of the same size, inside the listed tiles only.
  // Throws "Textures cannot be laid over this picture." or "Could not lay textures over the
  // picture.".
  static void lay(const std::shared_ptr<platform::gpu::Texture>& texture,
                  const std::shared_ptr<platform::gpu::Texture>& picture, std::span<const std::uint16_t> indices,
                  const std::shared_ptr<platform::gpu::RenderPipeline>& pipeline,
                  platform::gpu::CommandBuffer& command);
};

}  // namespace olvani
