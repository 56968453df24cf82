// Rebuilds the tiles of a decoded block update into the BGRA8 picture on the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/gpu/Gpu.h"

namespace olvani {

// Records the GPU function "wq_decode" into the caller's command buffer; the caller commits.
// Made once per renderer; not shared between threads.
class GPUBlockRenderer {
 public:
  // Inputs of at least this many words (1 MiB) are staged in GPU-private memory when
  // privateUploads is on.
  static constexpr std::size_t stagingWords = 262'144;
  // 1800 tiles of the largest block tile.
  static constexpr std::size_t maximumWords = 16'588'800;
  static constexpr std::size_t maximumEntries = 5'400;
  static constexpr std::uint32_t threadsPerTile = 512;

  // privateUploads absent: on exactly when the device has no unified memory. Throws the GPU
  // library's errors, "Missing GPU decoder kernel.", "GPU decoder needs 512-thread
  // workgroups." or the GPU layer's pipeline error.
  explicit GPUBlockRenderer(std::shared_ptr<platform::gpu::Device> device,
                            std::optional<bool> privateUploads = std::nullopt);

  // Records the rebuild of the listed tiles: `input` holds the block-tile words, `entries`
  // three words per tile (tile number, word offset, word count), `texture` is the picture.
  // Every entry is checked before the GPU may read: "Invalid GPU reconstruction metadata
  // count.", "GPU reconstruction input exceeds its allocation.", "Rejected unsafe GPU block
  // offsets or palette.", "Could not stage a large update in GPU memory." or "Could not
  // allocate GPU reconstruction resources.".
  void encode(platform::gpu::CommandBuffer& command, const std::shared_ptr<platform::gpu::Buffer>& input,
              std::span<const std::uint32_t> entries, const std::shared_ptr<platform::gpu::Texture>& texture);

  bool privateUploads() const { return privateUploads_; }
  // The staging buffer, once a large update needed one.
  const std::shared_ptr<platform::gpu::Buffer>& privateInput() const { return privateInput_; }

 private:
  std::shared_ptr<platform::gpu::Device> device_;
  std::shared_ptr<platform::gpu::ComputePipeline> pipeline_;
  bool privateUploads_;
  std::shared_ptr<platform::gpu::Buffer> privateInput_;
};

}  // namespace olvani
