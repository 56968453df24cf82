// The GPU device: the one place that talks to the Vulkan driver about devices and memory.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/gpu/GpuTypes.h"

namespace olvani::platform::gpu {

class Buffer;
class CommandQueue;
class ComputePipeline;
class Function;
class Library;
class RenderPipeline;
class Texture;
struct CompletionState;
struct DriverInstance;

// One Vulkan device with its single queue. Everything made from it keeps it alive. Any
// thread may use it: submissions to the queue are serialised inside.
class Device : public std::enable_shared_from_this<Device> {
 public:
  // The system's device, the same object on every call; absent when the machine has no
  // usable Vulkan device (one with Vulkan 1.3 and push descriptors).
  static std::shared_ptr<Device> systemDefault();
  // A device of its own, separate from the system's (tests of per-device state).
  static std::shared_ptr<Device> create();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  // Sampling and copying BC1 and BC7 textures.
  bool supportsBCTextureCompression() const { return bc_; }
  // CPU and GPU share one memory, so private memory saves nothing.
  bool hasUnifiedMemory() const { return unified_; }
  // Buffers can wrap page-aligned host memory without a copy.
  bool importsHostMemory() const { return importHost_; }
  // The largest workgroup a compute function may declare.
  std::uint32_t maxThreadsPerThreadgroup() const { return maxThreads_; }
  // Pictures can be shown on window surfaces (Swapchain).
  bool presents() const { return presents_; }

  std::shared_ptr<CommandQueue> makeCommandQueue();
  // A zero-length or failed allocation gives no buffer.
  std::shared_ptr<Buffer> makeBuffer(std::size_t length, StorageMode mode);
  // A shared buffer holding a copy of the bytes.
  std::shared_ptr<Buffer> makeBuffer(const void* bytes, std::size_t length);
  // A buffer over the caller's memory. With host-memory import (and a page-aligned pointer and
  // length) the GPU reads and writes that memory itself and `owner` is kept alive as long as
  // the buffer; otherwise, or when the driver refuses the import, the buffer holds a copy made
  // now, and isCopy() tells so.
  std::shared_ptr<Buffer> makeBufferNoCopy(void* pointer, std::size_t length, std::shared_ptr<const void> owner);
  // Buffers made by makeBufferNoCopy that are still alive.
  std::size_t hostBuffers() const { return hostBuffers_.load(); }
  // Tests: act as a driver that refuses every host-memory import it is offered.
  void refuseHostImportForTesting(bool refuse) { refuseHostImport_ = refuse; }
  // Whether the driver has lost the device (a GPU reset): every later submission fails, and
  // systemDefault() makes a new device instead of handing out this one.
  bool isLost() const { return lost_.load(); }
  // Tests: act as a driver that has just lost the device.
  void loseForTesting() { lost_ = true; }
  // No texture when the format or usage is not supported or memory runs out.
  std::shared_ptr<Texture> makeTexture(const TextureDescriptor& descriptor);
  // Loads a GPU library file; throws GpuError with the reason when it cannot.
  std::shared_ptr<Library> makeLibrary(const std::filesystem::path& path);
  // Pipelines of a library's functions; throw GpuError when the driver refuses them.
  // `constant0` is the function's specialisation constant 0 when given.
  std::shared_ptr<ComputePipeline> makeComputePipeline(const Function& function,
                                                       std::optional<std::uint32_t> constant0 = std::nullopt);
  std::shared_ptr<RenderPipeline> makeRenderPipeline(const Function& vertex, const Function& fragment,
                                                     PixelFormat colourFormat, Blending blending = Blending::replace);

  // The driver instance, for a window system that makes surfaces for it. A device made after a
  // lost one shares its instance, so windows made for the lost device's instance still work.
  VkInstance instance() const;

  // For the layer itself.
  VkDevice handle() const { return device_; }
  VkPhysicalDevice physical() const { return physical_; }
  std::uint32_t queueFamily() const { return family_; }
  VkSampler sampler(SamplerFilter filter) const {
    return filter == SamplerFilter::linear ? linearSampler_ : nearestSampler_;
  }
  PFN_vkCmdPushDescriptorSetKHR pushDescriptorSet() const { return pushDescriptorSet_; }
  // The index of a memory type allowed by `typeBits` that has `required` (preferring
  // `preferred` too); absent when there is none.
  std::optional<std::uint32_t> memoryType(std::uint32_t typeBits, VkMemoryPropertyFlags required,
                                          VkMemoryPropertyFlags preferred = 0) const;
  // Records what a driver call returned: VK_ERROR_DEVICE_LOST marks the device lost.
  VkResult noteResult(VkResult result);
  // Submits one command buffer (or none: a bare wait and signal) under the queue lock, after `wait` is signalled (when
  // given) and signalling `signal` (when given) once done. A lost device takes nothing more.
  VkResult submit(VkCommandBuffer commands, VkFence fence, VkSemaphore wait = VK_NULL_HANDLE,
                  VkSemaphore signal = VK_NULL_HANDLE);
  // Queues one swapchain image for presentation once `wait` is signalled, under the queue lock.
  VkResult present(VkSwapchainKHR swapchain, std::uint32_t image, VkSemaphore wait);
  // Waits until the queue has run everything submitted to it.
  void waitQueueIdle();
  // Records with `record`, submits and waits: for set-up work such as layout changes.
  void runNow(const std::function<void(VkCommandBuffer)>& record);
  const std::shared_ptr<CompletionState>& completion() const { return completion_; }

 private:
  Device() = default;
  // Opens a device on `instance`, or on a new instance when none is given.
  static std::shared_ptr<Device> open(std::shared_ptr<DriverInstance> instance = nullptr);
  static std::shared_ptr<Device> openWithLoader(std::shared_ptr<DriverInstance> instance);
  std::shared_ptr<Buffer> importHostMemory(void* pointer, std::size_t length);

  // Declared first, destroyed last: the instance goes after the device made from it.
  std::shared_ptr<DriverInstance> instance_;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  std::uint32_t family_ = 0;
  VkPhysicalDeviceMemoryProperties memory_{};
  VkSampler nearestSampler_ = VK_NULL_HANDLE;
  VkSampler linearSampler_ = VK_NULL_HANDLE;
  VkCommandPool setupPool_ = VK_NULL_HANDLE;
  PFN_vkCmdPushDescriptorSetKHR pushDescriptorSet_ = nullptr;
  PFN_vkGetMemoryHostPointerPropertiesEXT hostPointerProperties_ = nullptr;
  std::string name_;
  bool bc_ = false;
  bool unified_ = false;
  bool importHost_ = false;
  bool presents_ = false;
  std::atomic<bool> refuseHostImport_{false};
  std::atomic<bool> lost_{false};
  std::atomic<std::size_t> hostBuffers_{0};
  friend class Buffer;
  std::size_t importAlignment_ = 0;
  std::uint32_t maxThreads_ = 0;
  std::mutex queueLock_;
  std::mutex setupLock_;
  std::shared_ptr<CompletionState> completion_;
};

}  // namespace olvani::platform::gpu
