// GPU buffers: shared (mapped for the CPU), private, or over the caller's own memory.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <memory>

#include "platform/gpu/GpuTypes.h"

namespace olvani::platform::gpu {

class Device;

class Buffer {
 public:
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::size_t length() const { return length_; }
  StorageMode storageMode() const { return mode_; }
  // The CPU's view of a shared or wrapped buffer; null for private memory.
  void* contents() const { return contents_; }
  // A wrapped buffer that had to copy the caller's memory instead of using it in place.
  bool isCopy() const { return copied_; }

  VkBuffer handle() const { return buffer_; }

 private:
  friend class Device;
  Buffer(std::shared_ptr<Device> device, std::size_t length, StorageMode mode)
      : device_(std::move(device)), length_(length), mode_(mode) {}

  std::shared_ptr<Device> device_;
  std::size_t length_;
  StorageMode mode_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  void* contents_ = nullptr;
  bool copied_ = false;
  bool overHostMemory_ = false;  // made by makeBufferNoCopy, counted by the device
  std::shared_ptr<const void> owner_;
};

}  // namespace olvani::platform::gpu
