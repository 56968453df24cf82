// 2-D GPU textures, kept in one layout for their whole life so that passes need only
// memory barriers between them.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/gpu/GpuTypes.h"

namespace olvani::platform::gpu {

class Buffer;
class Device;

class Texture {
 public:
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  PixelFormat pixelFormat() const { return descriptor_.format; }
  std::uint32_t width() const { return descriptor_.width; }
  std::uint32_t height() const { return descriptor_.height; }
  unsigned usage() const { return descriptor_.usage; }
  StorageMode storageMode() const { return descriptor_.storage; }
  // An image of a swapchain (Swapchain.h): a render pass into it starts from nothing, as its
  // earlier content is the presentation engine's, and the swapchain owns the image.
  bool presentable() const { return presentable_; }

  // Replaces a region with bytes laid out `bytesPerRow` apart (BC: rows of blocks) and waits
  // until the GPU has them. Throws GpuError for a region outside the texture.
  void replace(Region region, const void* bytes, std::size_t bytesPerRow);
  // Reads a region back into `bytes`, rows `bytesPerRow` apart; waits for the GPU.
  void getBytes(void* bytes, std::size_t bytesPerRow, Region region);

  VkImage handle() const { return image_; }
  // The view in the texture's own format (sampling, drawing).
  VkImageView view() const { return view_; }
  // BGRA8 textures used by shaders also have a 32-bit unsigned view, which reads and writes a
  // pixel's four bytes exactly as one word.
  VkImageView wordView() const { return wordView_; }

 private:
  friend class Device;
  friend class Swapchain;
  friend struct SwapchainImages;
  friend void checkBufferImageCopy(const Texture&, Origin, Extent, const Buffer&, std::size_t, std::size_t,
                                   std::size_t);
  Texture(std::shared_ptr<Device> device, const TextureDescriptor& descriptor)
      : device_(std::move(device)), descriptor_(descriptor) {}
  void check(Region region) const;

  std::shared_ptr<Device> device_;
  TextureDescriptor descriptor_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkImageView wordView_ = VK_NULL_HANDLE;
  bool presentable_ = false;
};

// Throws GpuError unless the region (whole blocks) lies in the texture and its rows, laid out
// `bytesPerRow` apart from `offset`, lie in the buffer. A copy outside either would make the
// driver read or write memory that is not theirs.
void checkBufferImageCopy(const Texture& texture, Origin origin, Extent size, const Buffer& buffer, std::size_t offset,
                          std::size_t bytesPerRow, std::size_t bytesPerImage);

// The copy region of a buffer-to-image copy: rows of `bytesPerRow` bytes as texels.
VkBufferImageCopy bufferImageCopy(const Texture& texture, std::size_t offset, std::size_t bytesPerRow,
                                  std::size_t bytesPerImage, Origin origin, Extent size);

}  // namespace olvani::platform::gpu
