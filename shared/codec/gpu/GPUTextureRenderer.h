// Copies the BC blocks of a decoded texture update into a BC texture.
#pragma once

#include <memory>

#include "platform/gpu/Gpu.h"
#include "shared/codec/TileUpdate.h"

namespace olvani {

struct GPUTextureRenderer {
  // Records the copies into the caller's command buffer: one copy for a full picture whose
  // size is a multiple of the tile size, else one per run of the tile list. Throws "Invalid BC
  // texture upload." when the update has no texture format, the texture's format or size is
  // not the update's, the input is too short, or no copy pass can be made.
  static void upload(platform::gpu::CommandBuffer& command, const std::shared_ptr<platform::gpu::Buffer>& input,
                     const TileUpdate& frame, const std::shared_ptr<platform::gpu::Texture>& texture);
};

}  // namespace olvani
