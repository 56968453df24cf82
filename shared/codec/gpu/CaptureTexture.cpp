/*
 * Copies a picture from CPU memory into a private GPU texture, which the CPU cannot write
 * directly. The pixels are packed without gaps into a shared staging buffer, a blit carries them
 * across, and the call blocks until that has finished. Texture, buffer and queue are kept between
 * calls, so the next upload of the same size overwrites the texture returned before.
 */
#include "shared/codec/gpu/CaptureTexture.h"

#include <cstdint>
#include <cstring>

#include "platform/gpu/Gpu.h"

namespace olvani {

namespace gpu = platform::gpu;

std::shared_ptr<gpu::Texture> CaptureTexture::upload(gpu::Device& device, const CapturedPicture& picture) {
  // The sizes are known to be positive before the casts, so none can wrap. A row of 260 pixels
  // needs at least 1040 bytes.
  if (picture.pixels == nullptr || picture.width <= 0 || picture.height <= 0 ||
      picture.bytesPerRow < static_cast<std::size_t>(picture.width) * 4) {
    return nullptr;
  }
  auto width = static_cast<std::uint32_t>(picture.width);
  auto height = static_cast<std::uint32_t>(picture.height);
  std::size_t rowBytes = std::size_t{width} * 4;
  if (!texture_ || texture_->width() != width || texture_->height() != height) {
    texture_ = makePicture(device, width, height);
    staging_ = device.makeBuffer(rowBytes * height, gpu::StorageMode::shared);
  }
  if (!queue_) queue_ = device.makeCommandQueue();
  if (!texture_ || !staging_ || !staging_->contents() || !queue_) return nullptr;
  auto* staged = static_cast<std::uint8_t*>(staging_->contents());
  const auto* source = static_cast<const std::uint8_t*>(picture.pixels);
  // The blit below expects rows exactly rowBytes apart, so padding is dropped here: 260 pixels
  // captured at a stride of 1088 are staged at 1040.
  if (picture.bytesPerRow == rowBytes) {
    std::memcpy(staged, source, rowBytes * height);
  } else {
    for (std::uint32_t y = 0; y < height; ++y)
      std::memcpy(staged + y * rowBytes, source + y * picture.bytesPerRow, rowBytes);
  }
  auto command = queue_->makeCommandBuffer();
  gpu::BlitEncoder* blit = command ? command->makeBlitEncoder() : nullptr;
  if (!blit) return nullptr;
  blit->copyBufferToTexture(staging_, 0, rowBytes, rowBytes * height, gpu::Extent{width, height, 1}, texture_,
                            gpu::Origin{0, 0});
  blit->endEncoding();
  command->commit();
  // Waiting leaves the staging buffer free for the next call to overwrite and makes a GPU error
  // known before the texture is handed out.
  command->waitUntilCompleted();
  if (auto error = command->error()) throw gpu::GpuError(*error);
  return texture_;
}

std::shared_ptr<gpu::Texture> CaptureTexture::makePicture(gpu::Device& device, std::uint32_t width,
                                                          std::uint32_t height) {
  gpu::TextureDescriptor descriptor;
  descriptor.format = gpu::PixelFormat::bgra8Unorm;
  descriptor.width = width;
  descriptor.height = height;
  descriptor.usage = gpu::TextureUsage::shaderRead;
  descriptor.storage = gpu::StorageMode::privateMemory;
  return device.makeTexture(descriptor);
}

}  // namespace olvani
