/*
 * Releases a buffer's Vulkan objects, then lowers the device's host-buffer count; owner_ and
 * device_ go only after this body.
 */
#include "platform/gpu/Buffer.h"

#include <vulkan/vulkan.h>

#include "platform/gpu/Device.h"

namespace olvani::platform::gpu {

Buffer::~Buffer() {
  VkDevice device = device_->handle();
  if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer_, nullptr);
  if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device, memory_, nullptr);
  if (overHostMemory_) --device_->hostBuffers_;
}

}  // namespace olvani::platform::gpu
