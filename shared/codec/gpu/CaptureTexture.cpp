#include "shared/codec/gpu/CaptureTexture.h"

#include <cstdint>

#include "platform/gpu/Gpu.h"

namespace olvani {

namespace gpu = platform::gpu;

std::shared_ptr<gpu::Texture> CaptureTexture::upload(gpu::Device& device, const CapturedPicture& picture) {
  if (picture.pixels == nullptr || picture.width <= 0 || picture.height <= 0 ||
      picture.bytesPerRow < static_cast<std::size_t>(picture.width) * 4) {
    return nullptr;
  }
  auto width = static_cast<std::uint32_t>(picture.width);
  auto height = static_cast<std::uint32_t>(picture.height);
  if (!texture_ || texture_->width() != width || texture_->height() != height) {
    texture_ = makePicture(device, width, height);
    if (!texture_) return nullptr;
  }
  texture_->replace(gpu::Region{0, 0, width, height}, picture.pixels, picture.bytesPerRow);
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
