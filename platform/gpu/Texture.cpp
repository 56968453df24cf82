/*
 * Creates textures, destroys them, and moves their bytes to and from buffers. Device::makeTexture
 * turns a descriptor into an image with memory and views and puts it in the general layout, which
 * the copies here then name without any transition. Texture::replace and Texture::getBytes go
 * through a staging buffer and a command run at once, while bufferImageCopy and
 * checkBufferImageCopy describe and validate a copy for a caller's own buffer. Sizes are counted
 * in format blocks throughout, so formats with one pixel per block and those with larger blocks
 * share the same arithmetic.
 */
#include "platform/gpu/Texture.h"

#include <vulkan/vulkan.h>

#include <cstring>

#include "platform/gpu/Buffer.h"
#include "platform/gpu/Device.h"

namespace olvani::platform::gpu {

namespace {

constexpr VkImageSubresourceRange colourRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

VkImageView makeView(VkDevice device, VkImage image, VkFormat format) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  info.subresourceRange = colourRange;
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  return view;
}

}  // namespace

// Returns null for each failure it meets, including a GpuError from the layout change. The Texture
// object is made before its Vulkan handles, so an early return lets ~Texture free whatever was
// created so far.
std::shared_ptr<Texture> Device::makeTexture(const TextureDescriptor& descriptor) {
  if (descriptor.width == 0 || descriptor.height == 0) return nullptr;
  // True for BGRA8 textures that shaders read or write. These get storage usage and a second view
  // of the same pixels as 32-bit words.
  const bool words = descriptor.format == PixelFormat::bgra8Unorm &&
                     (descriptor.usage & (TextureUsage::shaderRead | TextureUsage::shaderWrite)) != 0;
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Formats other than BGRA8 can be sampled whatever usage was asked for; BGRA8 only when
  // shaderRead is set.
  if (descriptor.usage & TextureUsage::shaderRead || descriptor.format != PixelFormat::bgra8Unorm) {
    usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  }
  if (words) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (descriptor.usage & TextureUsage::renderTarget) {
    if (descriptor.format != PixelFormat::bgra8Unorm) return nullptr;
    usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Shaders use BGRA8 pixels through a 32-bit word view, which the BGRA8 format itself need
  // not support as storage.
  if (words) info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = static_cast<VkFormat>(descriptor.format);
  info.extent = {descriptor.width, descriptor.height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageFormatProperties limits;
  // Asks about exactly the format, usage and flags the image will have, since the limits depend on
  // the combination. An unsupported mix or a side beyond the limit ends here, before anything is
  // created.
  if (vkGetPhysicalDeviceImageFormatProperties(physical_, info.format, info.imageType, info.tiling, info.usage,
                                               info.flags, &limits) != VK_SUCCESS ||
      descriptor.width > limits.maxExtent.width || descriptor.height > limits.maxExtent.height) {
    return nullptr;
  }
  std::shared_ptr<Texture> texture(new Texture(shared_from_this(), descriptor));
  if (vkCreateImage(device_, &info, nullptr, &texture->image_) != VK_SUCCESS) {
    // Reset because ~Texture decides by comparing with VK_NULL_HANDLE what there is to destroy;
    // the handle's value after a failed call is not relied on.
    texture->image_ = VK_NULL_HANDLE;
    return nullptr;
  }
  VkMemoryRequirements requirements;
  vkGetImageMemoryRequirements(device_, texture->image_, &requirements);
  auto type = memoryType(requirements.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) return nullptr;
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = *type;
  if (vkAllocateMemory(device_, &allocate, nullptr, &texture->memory_) != VK_SUCCESS) {
    texture->memory_ = VK_NULL_HANDLE;
    return nullptr;
  }
  if (vkBindImageMemory(device_, texture->image_, texture->memory_, 0) != VK_SUCCESS) return nullptr;
  texture->view_ = makeView(device_, texture->image_, info.format);
  if (texture->view_ == VK_NULL_HANDLE) return nullptr;
  if (words) {
    texture->wordView_ = makeView(device_, texture->image_, VK_FORMAT_R32_UINT);
    if (texture->wordView_ == VK_NULL_HANDLE) return nullptr;
  }
  // One layout for life: every pass may copy, sample, store or draw without transitions.
  try {
    runNow([&](VkCommandBuffer commands) {
      VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      // Nothing has touched the new image, so there is no earlier write to make visible, and the
      // undefined old layout may discard its contents. The destination side names all stages and
      // all memory access because the first use is not known here.
      barrier.srcAccessMask = 0;
      barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = texture->image_;
      barrier.subresourceRange = colourRange;
      vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
    });
  } catch (const GpuError&) {
    return nullptr;
  }
  return texture;
}

// Views go before the image they look at, and the image before the memory bound to it. There is no
// wait for the GPU here, so the last reference must be dropped only after the work using the
// texture is done.
Texture::~Texture() {
  VkDevice device = device_->handle();
  if (wordView_ != VK_NULL_HANDLE) vkDestroyImageView(device, wordView_, nullptr);
  if (view_ != VK_NULL_HANDLE) vkDestroyImageView(device, view_, nullptr);
  if (image_ != VK_NULL_HANDLE && !presentable_) vkDestroyImage(device, image_, nullptr);
  if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device, memory_, nullptr);
}

// Converts a byte layout to Vulkan's, which counts row length and image height in texels. With
// blocks of 4 by 4 texels and 16 bytes, 1024 bytes per row are 64 blocks and so 256 texels; 65536
// bytes per image are 64 block rows, again 256 texels.
VkBufferImageCopy bufferImageCopy(const Texture& texture, std::size_t offset, std::size_t bytesPerRow,
                                  std::size_t bytesPerImage, Origin origin, Extent size) {
  const std::uint32_t side = formatBlockSide(texture.pixelFormat());
  const std::uint32_t block = formatBlockBytes(texture.pixelFormat());
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  copy.bufferRowLength = static_cast<std::uint32_t>(bytesPerRow / block * side);
  // A bytesPerRow of 0 would divide by zero. Zero for both values tells Vulkan that the rows are
  // tightly packed.
  copy.bufferImageHeight = bytesPerRow == 0 ? 0 : static_cast<std::uint32_t>(bytesPerImage / bytesPerRow * side);
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageOffset = {static_cast<std::int32_t>(origin.x), static_cast<std::int32_t>(origin.y), 0};
  copy.imageExtent = {size.width, size.height, 1};
  return copy;
}

void checkBufferImageCopy(const Texture& texture, Origin origin, Extent size, const Buffer& buffer, std::size_t offset,
                          std::size_t bytesPerRow, std::size_t bytesPerImage) {
  // Runs first because the arithmetic below depends on it: start + length cannot pass the
  // texture's edge, and there is at least one row.
  texture.check(Region{origin.x, origin.y, size.width, size.height});
  const std::uint32_t side = formatBlockSide(texture.pixelFormat());
  const std::size_t block = formatBlockBytes(texture.pixelFormat());
  // Blocks are copied whole: a region starts on a block and ends on one or at the texture's edge.
  auto wholeBlocks = [side](std::uint32_t start, std::uint32_t length, std::uint32_t limit) {
    // With a side of 4 and a texture 10 wide, start 8 and length 2 pass because they end at the
    // edge, while start 4 and length 2 do not.
    return start % side == 0 && (length % side == 0 || start + length == limit);
  };
  if (!wholeBlocks(origin.x, size.width, texture.width()) || !wholeBlocks(origin.y, size.height, texture.height())) {
    throw GpuError("A texture copy must cover whole blocks.");
  }
  // Both round up to count a partial block at the edge as a whole one. A region of 10 by 10 with 4
  // by 4 blocks of 16 bytes has 3 rows of 48 bytes.
  const std::size_t rows = (size.height + side - 1) / side;
  const std::size_t rowBytes = (size.width + side - 1) / side * block;
  if (bytesPerRow < rowBytes || bytesPerRow % block != 0 || offset % block != 0 || offset % 4 != 0 ||
      bytesPerImage < bytesPerRow * rows) {
    throw GpuError("A texture copy's rows do not fit its layout.");
  }
  // The last row needs only its own bytes, not the full pitch: 3 rows of 48 bytes at 256 bytes per
  // row need 2 * 256 + 48 = 560. Testing the offset first keeps the subtraction below from
  // wrapping.
  const std::size_t needed = (rows - 1) * bytesPerRow + rowBytes;
  if (offset > buffer.length() || needed > buffer.length() - offset) {
    throw GpuError("A texture copy lies outside its buffer.");
  }
}

void Texture::check(Region region) const {
  // Compares with the space left instead of adding, since x + width could wrap round and pass. In
  // a texture 256 wide, x 200 leaves 56, so a width of 100 is refused. Testing x first keeps the
  // subtraction from going below zero.
  if (region.width == 0 || region.height == 0 || region.x > width() || region.y > height() ||
      region.width > width() - region.x || region.height > height() - region.y) {
    throw GpuError("The region lies outside the texture.");
  }
}

// The caller must supply bytesPerRow times the number of block rows, with the last row at full
// pitch too, because the staging buffer is made from that whole length.
void Texture::replace(Region region, const void* bytes, std::size_t bytesPerRow) {
  check(region);
  const std::uint32_t side = formatBlockSide(pixelFormat());
  const std::size_t rows = (region.height + side - 1) / side;
  auto staging = device_->makeBuffer(bytes, bytesPerRow * rows);
  if (!staging) throw GpuError("The GPU could not stage texture bytes.");
  VkBufferImageCopy copy =
      bufferImageCopy(*this, 0, bytesPerRow, bytesPerRow * rows, {region.x, region.y}, {region.width, region.height});
  device_->runNow([&](VkCommandBuffer commands) {
    vkCmdCopyBufferToImage(commands, staging->handle(), image_, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
  });
}

// The destination must have room for bytesPerRow times the number of block rows. Whole rows are
// copied back, so bytes beyond the region's own width in each row are overwritten as well.
void Texture::getBytes(void* bytes, std::size_t bytesPerRow, Region region) {
  check(region);
  const std::uint32_t side = formatBlockSide(pixelFormat());
  const std::size_t rows = (region.height + side - 1) / side;
  auto staging = device_->makeBuffer(bytesPerRow * rows, StorageMode::shared);
  if (!staging) throw GpuError("The GPU could not stage texture bytes.");
  VkBufferImageCopy copy =
      bufferImageCopy(*this, 0, bytesPerRow, bytesPerRow * rows, {region.x, region.y}, {region.width, region.height});
  device_->runNow([&](VkCommandBuffer commands) {
    vkCmdCopyImageToBuffer(commands, image_, VK_IMAGE_LAYOUT_GENERAL, staging->handle(), 1, &copy);
  });
  // Must stay after runNow: the staging buffer holds the texture's bytes only once the GPU copy
  // has finished.
  std::memcpy(bytes, staging->contents(), bytesPerRow * rows);
}

}  // namespace olvani::platform::gpu
