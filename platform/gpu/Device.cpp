/*
 * Opens a Vulkan 1.3 device through the loader and makes from it the buffers, shader libraries and
 * command queues the layer works with. Both systemDefault and create go through open, which has
 * openWithLoader choose the GPU and, as its last step, start a completion thread. That thread
 * takes command buffers off CompletionState in order, waits for their fences and finishes them,
 * while a process-wide count holds up exit until they are let go. Submissions and presentations
 * use one Vulkan queue under queueLock_, and once a loss of the device is noted, later ones fail
 * at once.
 */
#include "platform/gpu/Device.h"

#include <dlfcn.h>
#include <link.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/gpu/Buffer.h"
#include "platform/gpu/CommandBuffer.h"
#include "platform/gpu/Library.h"
#include "platform/gpu/Pipeline.h"
#include "platform/gpu/Texture.h"

namespace olvani::platform::gpu {

namespace {

bool hasExtension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Discrete GPUs first, the CPU driver last.
int rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 3;
    // Types without a case of their own get 4, behind the CPU driver's 3, so such a device is
    // chosen just when nothing else qualifies.
    default:
      return 4;
  }
}

// Counts command buffers between completionQueued and completionLetGo, so that exit can wait for
// completion threads, including a detached one that nobody can join any more.
class CompletionsInFlight {
 public:
  static CompletionsInFlight& shared() {
    // Allocated and never deleted: a completion thread or an exit handler may still use the lock
    // and the count after ordinary static objects have been destroyed.
    static CompletionsInFlight& inFlight = *new CompletionsInFlight;
    return inFlight;
  }
  // Registered before any device exists, so it runs after every exit handler that lets devices go.
  static void waitAtExit() {
    // The static's initialiser runs once however many devices are opened, so a single handler is
    // registered.
    static const bool registered = std::atexit([] { shared().waitForNone(); }) == 0;
    (void)registered;
  }
  void add() {
    std::lock_guard guard(lock_);
    ++count_;
  }
  void remove() {
    {
      std::lock_guard guard(lock_);
      --count_;
    }
    // Notifying after the lock is released lets the woken thread take it at once. The object is
    // never destroyed, so it cannot vanish between the two steps.
    none_.notify_all();
  }

 private:
  void waitForNone() {
    std::unique_lock guard(lock_);
    // Gives up after ten seconds, so a GPU that never signals its fence delays the exit but cannot
    // hang it.
    none_.wait_for(guard, std::chrono::seconds(10), [&] { return count_ == 0; });
  }

  std::mutex lock_;
  std::condition_variable none_;
  int count_ = 0;
};

// Handles one command buffer at a time, so they finish, and their handlers run, in the order they
// were queued. The state is taken by value because this thread may itself destroy the Device that
// started it.
void completionLoop(std::shared_ptr<CompletionState> state) {
  for (;;) {
    std::shared_ptr<CommandBuffer> next;
    {
      std::unique_lock lock(state->lock);
      state->wake.wait(lock, [&] { return state->stop || !state->pending.empty(); });
      // Leaves only when nothing is pending: with stop set and two command buffers still queued,
      // both are finished first and the third round returns.
      if (state->pending.empty()) return;
      next = state->pending.front();
      state->pending.pop_front();
    }
    VkFence fence = next->fence();
    VkResult result = VK_SUCCESS;
    // Waits outside the lock, so other threads can go on queueing while the GPU works. A command
    // buffer without a fence has nothing to wait for and counts as successful; a failed wait, such
    // as a lost device, is handed to finish as its result.
    if (fence != VK_NULL_HANDLE) result = vkWaitForFences(state->device, 1, &fence, VK_TRUE, UINT64_MAX);
    next->finish(result);
    // Dropping the last command buffer may drop the device too; the state outlives both.
    next.reset();
    // Comes after the reset on purpose: if that closed the device, the count must not reach zero,
    // and so let the exit go on, until the closing is over.
    completionLetGo();
  }
}

}  // namespace

// The completion loop takes one off for each command buffer it lets go. Each one queued therefore
// needs exactly one call here, made before the loop can see it, or the count could pass below
// zero.
void completionQueued() {
  CompletionsInFlight::shared().add();
}
void completionLetGo() {
  CompletionsInFlight::shared().remove();
}

namespace {

// A snapshot of the shared objects in the process by path. Taken before and after the driver is
// opened, two of them show what the loader brought in.
std::set<std::string> loadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        // The main program is listed with an empty name; it is left out, as there is no path to
        // reopen it by.
        if (info->dlpi_name && info->dlpi_name[0]) static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
        // Zero tells dl_iterate_phdr to go on to the next object; any other value would end the
        // walk early.
        return 0;
      },
      &names);
  return names;
}

// The libraries the Vulkan loader brings in for the drivers stay loaded until the process ends,
// even once every instance is destroyed: the leak check at exit can then still name the
// drivers' own process-long allocations (and a driver is never unloaded under its own threads).
void keepDriversLoaded(const std::set<std::string>& before) {
  for (const auto& name : loadedObjects()) {
    // RTLD_NOLOAD loads nothing new and only finds an object that is still there, while
    // RTLD_NODELETE marks it as never to be unloaded. An object that has gone since the snapshot
    // gives null, which needs no handling.
    if (!before.count(name)) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace

// The driver's instance with what it offers; shared by a device and the one made after it lost
// its own.
struct DriverInstance {
  VkInstance handle = VK_NULL_HANDLE;
  // Window surfaces can be made for it.
  bool surfaces = false;

  DriverInstance() = default;
  DriverInstance(const DriverInstance&) = delete;
  DriverInstance& operator=(const DriverInstance&) = delete;
  ~DriverInstance() {
    // Devices hold this through a shared_ptr member, which is released after ~Device's body has
    // destroyed the VkDevice. Vulkan requires that order: devices go before their instance.
    if (handle != VK_NULL_HANDLE) vkDestroyInstance(handle, nullptr);
  }
};

// Returns the one shared device, opening it on first use. A failed attempt is remembered: tried
// stays true with a null device, so later calls return null without asking the driver again.
std::shared_ptr<Device> Device::systemDefault() {
  // The mutex and the pointer are allocated and never freed, so the exit handler below can still
  // use them whatever static objects have already been destroyed.
  static auto* lock = new std::mutex();
  // Kept for the whole process, like the system's device itself, until it exits.
  static auto* device = new std::shared_ptr<Device>();
  static bool tried = false;
  // Held while the device is opened, so threads that arrive together wait and get the same device
  // instead of opening two.
  std::lock_guard guard(*lock);
  // A device the driver lost (a GPU reset) never works again: the next user gets a new one,
  // while those still holding the lost one fail their work and let it go.
  if (!tried || (*device && (*device)->isLost())) {
    const bool first = !tried;
    tried = true;
    // The instance outlives a device reset: windows made for it (the window system's surfaces
    // belong to an instance) go on working with the new device.
    *device = open(*device ? (*device)->instance_ : nullptr);
    // The exit handler reads the static pointer when it runs, so it also covers a replacement
    // device. Registering it again for each replacement would be pointless.
    if (!first) return *device;
    // A device still open at exit keeps the driver's threads running while the process unloads
    // the driver's libraries under them (their destructors run before the leak check and after
    // this handler, which was registered later). Closing it first joins those threads.
    if (*device) {
      std::atexit([] {
        // Declared before the guard and so destroyed after it: the device closes, and its
        // completion thread is joined, with the lock already released.
        std::shared_ptr<Device> last;
        std::lock_guard guard(*lock);
        last = std::move(*device);
      });
    }
  }
  return *device;
}

// A separate device with an instance of its own. The exit handler in systemDefault does not let go
// of it, so its holder has to.
std::shared_ptr<Device> Device::create() {
  return open();
}

// Wraps openWithLoader with the steps that must surround it: the exit wait is registered first,
// and the snapshot is taken before the loader can load a driver.
std::shared_ptr<Device> Device::open(std::shared_ptr<DriverInstance> instance) {
  CompletionsInFlight::waitAtExit();
  const auto before = loadedObjects();
  auto device = openWithLoader(std::move(instance));
  // Done even when opening failed, since the attempt may have loaded drivers all the same.
  keepDriversLoaded(before);
  return device;
}

VkInstance Device::instance() const {
  return instance_ ? instance_->handle : VK_NULL_HANDLE;
}

namespace {

// Creates the instance with whichever window surface extensions the loader has. None of them is
// required, so a machine without a window system still gets an instance for compute work.
std::shared_ptr<DriverInstance> makeDriverInstance() {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "olvani";
  app.apiVersion = VK_API_VERSION_1_3;
  // Window surfaces, where the loader offers them: the GPU draws pictures into windows too.
  std::uint32_t instanceExtensionCount = 0;
  // The first call asks only for the number, the second fills the list of that size. The same two
  // steps are used for devices, queue families and device extensions below.
  vkEnumerateInstanceExtensionProperties(nullptr, &instanceExtensionCount, nullptr);
  std::vector<VkExtensionProperties> instanceExtensions(instanceExtensionCount);
  vkEnumerateInstanceExtensionProperties(nullptr, &instanceExtensionCount, instanceExtensions.data());
  std::vector<const char*> surfaceExtensions;
  if (hasExtension(instanceExtensions, VK_KHR_SURFACE_EXTENSION_NAME)) {
    surfaceExtensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    for (const char* name : {"VK_KHR_xcb_surface", "VK_KHR_xlib_surface", "VK_KHR_wayland_surface"}) {
      if (hasExtension(instanceExtensions, name)) surfaceExtensions.push_back(name);
    }
  }
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledExtensionCount = static_cast<std::uint32_t>(surfaceExtensions.size());
  instanceInfo.ppEnabledExtensionNames = surfaceExtensions.data();
  auto instance = std::make_shared<DriverInstance>();
  if (vkCreateInstance(&instanceInfo, nullptr, &instance->handle) != VK_SUCCESS) {
    // Vulkan leaves the handle undefined after a failure; resetting it keeps the destructor from
    // destroying an instance that was never made.
    instance->handle = VK_NULL_HANDLE;
    return nullptr;
  }
  // The general surface extension alone makes one entry and cannot create a surface for any window
  // system. With xcb as well there are two, and surfaces becomes true.
  instance->surfaces = surfaceExtensions.size() > 1;
  return instance;
}

}  // namespace

// Builds the device step by step and returns null as soon as something it needs is missing.
// Returning drops self, and ~Device then cleans up whatever exists so far, which is why it tests
// each handle.
std::shared_ptr<Device> Device::openWithLoader(std::shared_ptr<DriverInstance> instance) {
  if (!instance) instance = makeDriverInstance();
  if (!instance) return nullptr;
  std::shared_ptr<Device> self(new Device());
  self->instance_ = std::move(instance);

  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(self->instance_->handle, &count, nullptr);
  std::vector<VkPhysicalDevice> physicals(count);
  vkEnumeratePhysicalDevices(self->instance_->handle, &count, physicals.data());
  // Higher than any rank, so the first suitable GPU is always taken. A later one replaces it only
  // with a strictly lower rank: of an integrated GPU (1) and two discrete ones (0, 0), the first
  // discrete one wins.
  int best = 99;
  for (VkPhysicalDevice candidate : physicals) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(candidate, &properties);
    if (properties.apiVersion < VK_API_VERSION_1_3) continue;
    std::uint32_t extensionCount = 0;
    vkEnumerateDeviceExtensionProperties(candidate, nullptr, &extensionCount, nullptr);
    std::vector<VkExtensionProperties> extensions(extensionCount);
    vkEnumerateDeviceExtensionProperties(candidate, nullptr, &extensionCount, extensions.data());
    // Bindings are recorded as push descriptors, so a GPU without the extension cannot be used
    // however fast it is.
    if (!hasExtension(extensions, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) continue;
    if (rank(properties.deviceType) < best) {
      best = rank(properties.deviceType);
      self->physical_ = candidate;
    }
  }
  if (self->physical_ == VK_NULL_HANDLE) return nullptr;

  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(self->physical_, &properties);
  self->name_ = properties.deviceName;
  self->unified_ = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ||
                   properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  // A group laid out along x alone must respect both limits, so the smaller counts: 1024
  // invocations with a width limit of 384 gives 384.
  self->maxThreads_ =
      std::min(properties.limits.maxComputeWorkGroupInvocations, properties.limits.maxComputeWorkGroupSize[0]);
  vkGetPhysicalDeviceMemoryProperties(self->physical_, &self->memory_);

  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(self->physical_, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(self->physical_, &familyCount, families.data());
  bool found = false;
  for (std::uint32_t i = 0; i < familyCount; ++i) {
    // One queue takes dispatches, draws and copies alike, so its family needs both graphics and
    // compute; Vulkan lets any such family copy too.
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
      self->family_ = i;
      found = true;
      break;
    }
  }
  if (!found) return nullptr;

  std::uint32_t extensionCount = 0;
  vkEnumerateDeviceExtensionProperties(self->physical_, nullptr, &extensionCount, nullptr);
  std::vector<VkExtensionProperties> available(extensionCount);
  vkEnumerateDeviceExtensionProperties(self->physical_, nullptr, &extensionCount, available.data());
  std::vector<const char*> extensions{VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
  bool importHost = hasExtension(available, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
  if (importHost) extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
  // Presenting takes both halves: surfaces from the instance and swapchains from this GPU. Without
  // either, the device still opens, but presents_ stays false.
  self->presents_ = self->instance_->surfaces && hasExtension(available, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  if (self->presents_) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);

  VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceFeatures2 supported{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  supported.pNext = &features13;
  // Fills the core features and, through pNext, the Vulkan 1.3 ones in a single query.
  vkGetPhysicalDeviceFeatures2(self->physical_, &supported);
  if (!features13.dynamicRendering) return nullptr;

  VkPhysicalDeviceVulkan13Features enable13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  enable13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceFeatures2 enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  enable.pNext = &enable13;
  // Optional features are copied from what the GPU reports, because asking for an unsupported one
  // makes vkCreateDevice fail. Dynamic rendering can be set outright, as it was checked above.
  enable.features.textureCompressionBC = supported.features.textureCompressionBC;
  enable.features.shaderStorageImageWriteWithoutFormat = supported.features.shaderStorageImageWriteWithoutFormat;

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = self->family_;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.pNext = &enable;
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  deviceInfo.ppEnabledExtensionNames = extensions.data();
  if (vkCreateDevice(self->physical_, &deviceInfo, nullptr, &self->device_) != VK_SUCCESS) {
    self->device_ = VK_NULL_HANDLE;
    return nullptr;
  }
  vkGetDeviceQueue(self->device_, self->family_, 0, &self->queue_);
  self->pushDescriptorSet_ =
      reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(self->device_, "vkCmdPushDescriptorSetKHR"));
  if (!self->pushDescriptorSet_) return nullptr;
  if (importHost) {
    self->hostPointerProperties_ = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(self->device_, "vkGetMemoryHostPointerPropertiesEXT"));
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostProperties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties2.pNext = &hostProperties;
    vkGetPhysicalDeviceProperties2(self->physical_, &properties2);
    self->importAlignment_ = hostProperties.minImportedHostPointerAlignment;
    // Both conditions matter later: importHostMemory calls through the function pointer, and
    // makeBufferNoCopy divides by the alignment, which must not be zero.
    self->importHost_ = self->hostPointerProperties_ != nullptr && self->importAlignment_ > 0;
  }

  // BC textures must be sampled and filled by copies.
  auto bcUsable = [&](VkFormat format) {
    VkFormatProperties formatProperties;
    vkGetPhysicalDeviceFormatProperties(self->physical_, format, &formatProperties);
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    return (formatProperties.optimalTilingFeatures & need) == need;
  };
  // The feature bit alone is not enough: BC1 and BC7 must each also pass the format check, or bc_
  // stays false.
  self->bc_ = supported.features.textureCompressionBC && bcUsable(VK_FORMAT_BC1_RGBA_UNORM_BLOCK) &&
              bcUsable(VK_FORMAT_BC7_UNORM_BLOCK);

  VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  samplerInfo.magFilter = VK_FILTER_NEAREST;
  samplerInfo.minFilter = VK_FILTER_NEAREST;
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  samplerInfo.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  samplerInfo.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  if (vkCreateSampler(self->device_, &samplerInfo, nullptr, &self->nearestSampler_) != VK_SUCCESS) return nullptr;
  // Linear filtering is required of BGRA8, and of the BC formats wherever they are supported.
  samplerInfo.magFilter = VK_FILTER_LINEAR;
  samplerInfo.minFilter = VK_FILTER_LINEAR;
  // Reuses the same description with only the two filters changed, so both samplers clamp to the
  // edge and pick the nearest mip level.
  if (vkCreateSampler(self->device_, &samplerInfo, nullptr, &self->linearSampler_) != VK_SUCCESS) return nullptr;

  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  poolInfo.queueFamilyIndex = self->family_;
  // This pool serves runNow alone, under setupLock_. Its command buffers are short-lived, hence
  // the transient flag.
  if (vkCreateCommandPool(self->device_, &poolInfo, nullptr, &self->setupPool_) != VK_SUCCESS) return nullptr;

  // Started last, so none of the early returns above leaves a thread behind, and the thread finds
  // a finished VkDevice in the state.
  self->completion_ = std::make_shared<CompletionState>();
  self->completion_->device = self->device_;
  self->completion_->thread = std::thread(completionLoop, self->completion_);
  return self;
}

// Stops the completion thread before destroying anything, since that thread waits on fences of
// this device. The members themselves, the instance among them, are released after this body.
Device::~Device() {
  if (completion_) {
    {
      std::lock_guard guard(completion_->lock);
      completion_->stop = true;
    }
    completion_->wake.notify_all();
    // The last reference can be dropped by the completion thread itself, when it lets go of a
    // command buffer. A thread cannot join itself, and std::thread ends the program if destroyed
    // while joinable, so it is detached and leaves its loop by the stop flag.
    if (completion_->thread.get_id() == std::this_thread::get_id()) {
      completion_->thread.detach();
    } else if (completion_->thread.joinable()) {
      completion_->thread.join();
    }
  }
  if (device_ != VK_NULL_HANDLE) {
    // Objects may be destroyed only once the GPU no longer uses them, so all queued work has to
    // end before the pool and samplers go.
    vkDeviceWaitIdle(device_);
    if (setupPool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, setupPool_, nullptr);
    if (nearestSampler_ != VK_NULL_HANDLE) vkDestroySampler(device_, nearestSampler_, nullptr);
    if (linearSampler_ != VK_NULL_HANDLE) vkDestroySampler(device_, linearSampler_, nullptr);
    vkDestroyDevice(device_, nullptr);
  }
}

// Picks a memory type that typeBits allows and that has all the required flags, favouring one with
// the preferred flags too. For typeBits 0b1010 only types 1 and 3 are looked at: if both meet the
// requirement but just 3 is preferred, 1 is kept as the fallback and 3 is returned. Empty when no
// type meets the requirement.
std::optional<std::uint32_t> Device::memoryType(std::uint32_t typeBits, VkMemoryPropertyFlags required,
                                                VkMemoryPropertyFlags preferred) const {
  std::optional<std::uint32_t> fallback;
  for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
    if (!(typeBits & (1u << i))) continue;
    const VkMemoryPropertyFlags flags = memory_.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    if ((flags & preferred) == preferred) return i;
    if (!fallback) fallback = i;
  }
  return fallback;
}

// Passes the result through unchanged, so it can wrap a driver call in place; the only effect is
// to remember a lost device.
VkResult Device::noteResult(VkResult result) {
  if (result == VK_ERROR_DEVICE_LOST) lost_ = true;
  return result;
}

// Any of the handles may be null: without commands the submission carries only its semaphores and
// fence. After a failure the fence will not signal, so a caller must not wait for it.
VkResult Device::submit(VkCommandBuffer commands, VkFence fence, VkSemaphore wait, VkSemaphore signal) {
  if (lost_) return VK_ERROR_DEVICE_LOST;
  VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  info.commandBufferCount = commands == VK_NULL_HANDLE ? 0 : 1;
  info.pCommandBuffers = &commands;
  // The image a wait guards is first touched by a layout change at the top of the commands.
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  if (wait != VK_NULL_HANDLE) {
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &wait;
    info.pWaitDstStageMask = &waitStage;
  }
  if (signal != VK_NULL_HANDLE) {
    info.signalSemaphoreCount = 1;
    info.pSignalSemaphores = &signal;
  }
  // Vulkan forbids using a queue from two threads at once, so submit, present and waitQueueIdle
  // all take this lock.
  std::lock_guard guard(queueLock_);
  return noteResult(vkQueueSubmit(queue_, 1, &info, fence));
}

// Needs a real semaphore, which an earlier submission signals, or the image could be shown before
// it is drawn. Results such as an outdated swapchain go back to the caller and do not mark the
// device as lost.
VkResult Device::present(VkSwapchainKHR swapchain, std::uint32_t image, VkSemaphore wait) {
  VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  info.waitSemaphoreCount = 1;
  info.pWaitSemaphores = &wait;
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain;
  info.pImageIndices = &image;
  if (lost_) return VK_ERROR_DEVICE_LOST;
  std::lock_guard guard(queueLock_);
  return noteResult(vkQueuePresentKHR(queue_, &info));
}

void Device::waitQueueIdle() {
  // Held for the whole wait, so submissions from other threads are held up until the queue has
  // drained.
  std::lock_guard guard(queueLock_);
  vkQueueWaitIdle(queue_);
}

// Records, submits and waits in one call, so the work is done when it returns; failures are thrown
// as GpuError. Not for work on every frame, since the caller stands still until the GPU is
// through.
void Device::runNow(const std::function<void(VkCommandBuffer)>& record) {
  // The command pool may be used by one thread at a time, from allocation to freeing, so the lock
  // covers the whole call, including the caller's record function.
  std::lock_guard guard(setupLock_);
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = setupPool_;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands;
  if (vkAllocateCommandBuffers(device_, &allocate, &commands) != VK_SUCCESS) {
    throw GpuError("The GPU could not record set-up work.");
  }
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(commands, &begin);
  // Ordered after everything submitted before, like any command buffer of the layer.
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier,
                       0, nullptr, 0, nullptr);
  record(commands);
  // A signalled fence alone does not make GPU writes visible to the CPU. This second barrier does,
  // so mapped memory can be read as soon as runNow returns.
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                       nullptr, 0, nullptr);
  vkEndCommandBuffer(commands);
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence;
  VkResult result = vkCreateFence(device_, &fenceInfo, nullptr, &fence);
  if (result == VK_SUCCESS) {
    result = submit(commands, fence);
    // Waits only if the submission was accepted; otherwise the fence would never signal and this
    // would block for ever.
    if (result == VK_SUCCESS) result = vkWaitForFences(device_, 1, &fence, VK_TRUE, UINT64_MAX);
    vkDestroyFence(device_, fence, nullptr);
  }
  vkFreeCommandBuffers(device_, setupPool_, 1, &commands);
  // Thrown after the fence and commands are freed, so a failure leaks neither. The number is the
  // VkResult, for example -4 for a lost device.
  if (result != VK_SUCCESS) throw GpuError("The GPU failed set-up work (error " + std::to_string(result) + ").");
}

// A CommandQueue holds just a reference to the device, which keeps it open. Several of them still
// end up on the one Vulkan queue, so they give order, not parallel hardware queues.
std::shared_ptr<CommandQueue> Device::makeCommandQueue() {
  return std::shared_ptr<CommandQueue>(new CommandQueue(shared_from_this()));
}

// Returns null for a zero length, which Vulkan does not allow, and for each driver failure along
// the way.
std::shared_ptr<Buffer> Device::makeBuffer(std::size_t length, StorageMode mode) {
  if (length == 0) return nullptr;
  std::shared_ptr<Buffer> buffer(new Buffer(shared_from_this(), length, mode));
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = length;
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device_, &info, nullptr, &buffer->buffer_) != VK_SUCCESS) {
    buffer->buffer_ = VK_NULL_HANDLE;
    return nullptr;
  }
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(device_, buffer->buffer_, &requirements);
  const bool shared = mode == StorageMode::shared;
  // Shared memory must be visible to the CPU and coherent, so no flush is needed around CPU
  // access. For other modes device-local memory is only a preference: any permitted type will do
  // if there is none.
  auto type = shared ? memoryType(requirements.memoryTypeBits,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                     : memoryType(requirements.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) return nullptr;
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // The driver may need more than length, for alignment or padding, so its own figure is
  // allocated.
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = *type;
  if (vkAllocateMemory(device_, &allocate, nullptr, &buffer->memory_) != VK_SUCCESS) {
    buffer->memory_ = VK_NULL_HANDLE;
    return nullptr;
  }
  if (vkBindBufferMemory(device_, buffer->buffer_, buffer->memory_, 0) != VK_SUCCESS) return nullptr;
  // Mapped once here and left mapped, so contents_ stays usable without mapping around each
  // access.
  if (shared && vkMapMemory(device_, buffer->memory_, 0, VK_WHOLE_SIZE, 0, &buffer->contents_) != VK_SUCCESS) {
    buffer->contents_ = nullptr;
    return nullptr;
  }
  return buffer;
}

// A zero length gives null from the call below, and nothing is then copied.
std::shared_ptr<Buffer> Device::makeBuffer(const void* bytes, std::size_t length) {
  auto buffer = makeBuffer(length, StorageMode::shared);
  if (buffer) std::memcpy(buffer->contents(), bytes, length);
  return buffer;
}

// Tries to use the caller's memory directly and otherwise falls back to a copy. After a copy,
// later writes through pointer do not reach the buffer, which copied_ records.
std::shared_ptr<Buffer> Device::makeBufferNoCopy(void* pointer, std::size_t length, std::shared_ptr<const void> owner) {
  if (pointer == nullptr || length == 0) return nullptr;
  // Both address and length must be multiples of the import alignment. With 4096, a length of 8192
  // at an aligned address can be imported, while 6000 leaves 1904 over and is copied.
  const bool aligned = importHost_ && reinterpret_cast<std::uintptr_t>(pointer) % importAlignment_ == 0 &&
                       length % importAlignment_ == 0;
  std::shared_ptr<Buffer> buffer = aligned ? importHostMemory(pointer, length) : nullptr;
  if (buffer) {
    // Only an import needs the owner, to keep the memory alive as long as the buffer. A copy has
    // its own memory, so the owner is let go on return.
    buffer->owner_ = std::move(owner);
  } else {
    // A driver may refuse an import it announced (memory of the wrong kind, no address space
    // left): the caller still gets the buffer it asked for, as a copy.
    buffer = makeBuffer(pointer, length);
    if (!buffer) return nullptr;
    buffer->copied_ = true;
  }
  buffer->overHostMemory_ = true;
  ++hostBuffers_;
  return buffer;
}

// Call only with importHost_ set and an aligned pointer and length, as makeBufferNoCopy does.
// Returns null at any refusal, leaving the caller to fall back to a copy.
std::shared_ptr<Buffer> Device::importHostMemory(void* pointer, std::size_t length) {
  std::shared_ptr<Buffer> buffer(new Buffer(shared_from_this(), length, StorageMode::shared));
  VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.pNext = &external;
  info.size = length;
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (vkCreateBuffer(device_, &info, nullptr, &buffer->buffer_) != VK_SUCCESS) {
    buffer->buffer_ = VK_NULL_HANDLE;
    return nullptr;
  }
  VkMemoryHostPointerPropertiesEXT hostProperties{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  if (hostPointerProperties_(device_, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, pointer,
                             &hostProperties) != VK_SUCCESS) {
    return nullptr;
  }
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(device_, buffer->buffer_, &requirements);
  // The type must suit both the buffer and this particular host memory, so the two masks are
  // intersected: 0b0110 and 0b0011 leave only type 1.
  auto type = memoryType(requirements.memoryTypeBits & hostProperties.memoryTypeBits,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  // Imported memory cannot grow: if the driver needs more than the caller's length, binding would
  // reach past the end, so the import is given up.
  if (!type || requirements.size > length) return nullptr;
  VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
  import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  import.pHostPointer = pointer;
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate.pNext = &import;
  allocate.allocationSize = length;
  allocate.memoryTypeIndex = *type;
  // The test switch stands for a driver refusing the import here, where real refusals come.
  if (refuseHostImport_ || vkAllocateMemory(device_, &allocate, nullptr, &buffer->memory_) != VK_SUCCESS) {
    buffer->memory_ = VK_NULL_HANDLE;
    return nullptr;
  }
  if (vkBindBufferMemory(device_, buffer->buffer_, buffer->memory_, 0) != VK_SUCCESS) return nullptr;
  // No mapping is needed, as the memory already has its address in this process.
  buffer->contents_ = pointer;
  return buffer;
}

// Unlike the buffer functions this throws on failure, with the file's path in the message.
std::shared_ptr<Library> Device::makeLibrary(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw GpuError("The GPU library file could not be opened: " + path.string() + ".");
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // SPIR-V is made of 32-bit words, so a file of 1022 bytes, for instance, cannot be one and is
  // refused before it is parsed.
  if (bytes.empty() || bytes.size() % 4 != 0) {
    throw GpuError("The GPU library file is not a GPU library: " + path.string() + ".");
  }
  std::vector<std::uint32_t> words(bytes.size() / 4);
  // Copied into real words because reflect and Vulkan both read 32-bit units, for which a char
  // array need not be aligned.
  std::memcpy(words.data(), bytes.data(), bytes.size());
  std::map<std::string, FunctionInfo> functions;
  try {
    // Runs before the module is created, so a malformed file is refused with nothing to release,
    // and the driver never sees it.
    functions = Library::reflect(words);
  } catch (const GpuError&) {
    throw GpuError("The GPU library file is not a GPU library: " + path.string() + ".");
  }
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = bytes.size();
  info.pCode = words.data();
  VkShaderModule module;
  if (vkCreateShaderModule(device_, &info, nullptr, &module) != VK_SUCCESS) {
    throw GpuError("The GPU could not load the library file " + path.string() + ".");
  }
  // The Library takes over the module and holds the device, so the device stays open as long as
  // the library is in use.
  return std::shared_ptr<Library>(new Library(shared_from_this(), module, std::move(functions)));
}

}  // namespace olvani::platform::gpu
