/*
 * Supplies a window with images to draw into. A chain is built from what the surface reports,
 * nextDrawable acquires one image from it as a Drawable, and the Drawable presents that image. The
 * chain's stale flag carries the need for a rebuild from one request to the next: presenting or
 * acquiring sets it, and nextDrawable answers it by calling resize with the last wanted size.
 * Chains are held by shared pointers, so a replaced chain is destroyed only when its last Drawable
 * lets go.
 */
#include "platform/gpu/Swapchain.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdint>

#include "platform/gpu/Device.h"
#include "platform/gpu/Texture.h"

namespace olvani::platform::gpu {

namespace {

VkSemaphore makeSemaphore(VkDevice device) {
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkSemaphore semaphore = VK_NULL_HANDLE;
  if (vkCreateSemaphore(device, &info, nullptr, &semaphore) != VK_SUCCESS) return VK_NULL_HANDLE;
  return semaphore;
}

}  // namespace

SwapchainImages::~SwapchainImages() {
  // A chain made for a window with no area never gets a device and owns nothing to destroy.
  if (!device) return;
  // A presentation still waiting on a semaphore or reading an image would outlive them otherwise.
  device->waitQueueIdle();
  destroy();
  // The semaphores go here and not in destroy(), because release() calls destroy() while a
  // Drawable may still hold this chain. A null entry is left by a build that failed on its last
  // semaphore.
  for (VkSemaphore semaphore : rendered) {
    if (semaphore != VK_NULL_HANDLE) vkDestroySemaphore(device->handle(), semaphore, nullptr);
  }
  rendered.clear();
}

void SwapchainImages::destroy() {
  VkDevice vk = device->handle();
  for (auto& image : images) {
    // The views go before the chain that owns their images. Clearing view_ keeps ~Texture, or a
    // second destroy() after release(), from destroying the same view twice.
    if (image->view_ != VK_NULL_HANDLE) vkDestroyImageView(vk, image->view_, nullptr);
    image->view_ = VK_NULL_HANDLE;
  }
  if (handle != VK_NULL_HANDLE) vkDestroySwapchainKHR(vk, handle, nullptr);
  handle = VK_NULL_HANDLE;
}

void Swapchain::release() {
  if (!chain_) return;
  device_->waitQueueIdle();
  chain_->destroy();
  chain_.reset();
}

std::shared_ptr<Swapchain> Swapchain::make(std::shared_ptr<Device> device, VkSurfaceKHR surface, Extent size) {
  if (!device || !device->presents() || surface == VK_NULL_HANDLE) {
    throw GpuError("This GPU cannot show pictures in a window.");
  }
  VkBool32 supported = VK_FALSE;
  if (vkGetPhysicalDeviceSurfaceSupportKHR(device->physical(), device->queueFamily(), surface, &supported) !=
          VK_SUCCESS ||
      !supported) {
    throw GpuError("This GPU cannot show pictures in this window.");
  }
  // The hook holders are made once and then shared with each Drawable, so setPresentHooks changes
  // what is inside them and also reaches drawables already handed out.
  std::shared_ptr<Swapchain> swapchain(new Swapchain(std::move(device), surface));
  swapchain->before_ = std::make_shared<std::function<void()>>();
  swapchain->after_ = std::make_shared<std::function<void()>>();
  swapchain->resize(size);
  return swapchain;
}

Swapchain::~Swapchain() = default;

Extent Swapchain::size() const {
  return chain_ ? chain_->size : Extent{0, 0, 1};
}

void Swapchain::resize(Extent size) {
  // Stored before anything can throw, so a later nextDrawable retries with this size even when
  // this build fails.
  wanted_ = size;
  VkSwapchainKHR old = chain_ ? chain_->handle : VK_NULL_HANDLE;
  auto chain = build(size, old);
  // Assigned only after build has succeeded. If no Drawable holds the earlier chain, this
  // assignment runs its destructor, which waits for the queue to go idle.
  chain_ = std::move(chain);
}

void Swapchain::setPresentHooks(std::function<void()> before, std::function<void()> after) {
  *before_ = std::move(before);
  *after_ = std::move(after);
}

std::shared_ptr<SwapchainImages> Swapchain::build(Extent size, VkSwapchainKHR old) {
  VkPhysicalDevice physical = device_->physical();
  VkSurfaceCapabilitiesKHR capabilities;
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface_, &capabilities) != VK_SUCCESS) {
    throw GpuError("The window's surface is gone.");
  }
  Extent extent = size;
  // A width of 0xFFFFFFFF is Vulkan's way of saying that the surface takes its size from the
  // chain. Only then does the caller's size count, clamped to the limits: 5000 wanted with a
  // maximum of 4096 gives 4096.
  if (capabilities.currentExtent.width != 0xFFFFFFFFu) {
    extent = {capabilities.currentExtent.width, capabilities.currentExtent.height, 1};
  } else {
    extent.width = std::clamp(extent.width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width);
    extent.height = std::clamp(extent.height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height);
  }
  auto chain = std::make_shared<SwapchainImages>();
  chain->size = {extent.width, extent.height, 1};
  // A window with no area (minimised, not yet mapped) has no images until it gets one.
  if (extent.width == 0 || extent.height == 0) return chain;

  std::uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface_, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface_, &count, formats.data());
  // Unorm pixels reach the screen as the picture holds them; the colour space is sRGB either way.
  auto format = std::find_if(formats.begin(), formats.end(), [](const VkSurfaceFormatKHR& f) {
    return f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  });
  if (format == formats.end()) throw GpuError("This window cannot show BGRA8 pictures.");

  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (capabilities.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  // Three images: one shown, one waiting for the refresh, one being drawn.
  std::uint32_t images = std::max(capabilities.minImageCount, 3u);
  // A maxImageCount of 0 means no upper limit, so it must not enter the min. A minimum of 2 gives
  // 3 images, a minimum of 4 gives 4, and a maximum of 2 brings the count down to 2.
  if (capabilities.maxImageCount != 0) images = std::min(images, capabilities.maxImageCount);
  VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  if (!(capabilities.supportedCompositeAlpha & alpha)) {
    // A value ANDed with its own negation keeps only its lowest set bit, which picks one supported
    // mode when opaque is not offered: 0b1010 gives 0b0010.
    alpha = static_cast<VkCompositeAlphaFlagBitsKHR>(capabilities.supportedCompositeAlpha &
                                                     -capabilities.supportedCompositeAlpha);
  }

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface_;
  info.minImageCount = images;
  info.imageFormat = format->format;
  info.imageColorSpace = format->colorSpace;
  info.imageExtent = {extent.width, extent.height};
  info.imageArrayLayers = 1;
  info.imageUsage = usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = capabilities.currentTransform;
  info.compositeAlpha = alpha;
  // First in, first out: every presented picture is shown, at the display's refresh, untorn.
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  info.oldSwapchain = old;
  VkDevice device = device_->handle();
  // Set before the chain is created, so that a throw further down lets ~SwapchainImages clean up
  // whatever exists by then.
  chain->device = device_;
  if (vkCreateSwapchainKHR(device, &info, nullptr, &chain->handle) != VK_SUCCESS) {
    chain->handle = VK_NULL_HANDLE;
    throw GpuError("The GPU could not make the window's picture chain.");
  }

  vkGetSwapchainImagesKHR(device, chain->handle, &count, nullptr);
  std::vector<VkImage> handles(count);
  vkGetSwapchainImagesKHR(device, chain->handle, &count, handles.data());
  for (VkImage image : handles) {
    std::shared_ptr<Texture> texture(new Texture(device_, {PixelFormat::bgra8Unorm, extent.width, extent.height,
                                                           TextureUsage::renderTarget, StorageMode::privateMemory}));
    texture->image_ = image;
    // The image belongs to the chain, and this flag stops ~Texture from destroying it.
    texture->presentable_ = true;
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format->format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device, &view, nullptr, &texture->view_) != VK_SUCCESS) {
      texture->view_ = VK_NULL_HANDLE;
      throw GpuError("The GPU could not make the window's picture chain.");
    }
    chain->images.push_back(std::move(texture));
    chain->rendered.push_back(makeSemaphore(device));
    if (chain->rendered.back() == VK_NULL_HANDLE) throw GpuError("The GPU could not make the window's picture chain.");
  }
  return chain;
}

// Gives a Drawable on success, and otherwise an empty result whose busy flag says whether the
// engine merely had no free image. A GpuError from a rebuild is turned into an empty result that
// is not busy.
Swapchain::Acquisition Swapchain::nextDrawable(std::chrono::nanoseconds timeout) {
  try {
    if (!chain_ || chain_->stale) resize(wanted_);
  } catch (const GpuError&) {
    return {};
  }
  if (chain_->handle == VK_NULL_HANDLE) return {};
  VkDevice device = device_->handle();
  VkSemaphore acquired = makeSemaphore(device);
  if (acquired == VK_NULL_HANDLE) return {};
  // A negative timeout becomes 0. Cast directly, -1 would turn into the largest 64-bit value and
  // wait without end.
  const auto wait = static_cast<std::uint64_t>(std::max(timeout.count(), std::int64_t{0}));
  std::uint32_t index = 0;
  VkResult result = vkAcquireNextImageKHR(device, chain_->handle, wait, acquired, VK_NULL_HANDLE, &index);
  if (result == VK_ERROR_OUT_OF_DATE_KHR) {
    // The window changed under the chain: once more with a fresh one.
    try {
      resize(wanted_);
    } catch (const GpuError&) {
      vkDestroySemaphore(device, acquired, nullptr);
      return {};
    }
    if (chain_->handle != VK_NULL_HANDLE) {
      // The same semaphore serves again, because the failed acquisition left no signal pending on
      // it. If the new chain has no area, result stays out of date and the failure branch below
      // destroys the semaphore.
      result = vkAcquireNextImageKHR(device, chain_->handle, wait, acquired, VK_NULL_HANDLE, &index);
    }
  }
  if (result == VK_SUBOPTIMAL_KHR) {
    // A suboptimal acquisition still took an image and will signal the semaphore, so the drawable
    // is handed out and the rebuild waits for the next request.
    chain_->stale = true;
  } else if (result != VK_SUCCESS) {
    // No signal is pending on a semaphore whose acquisition failed.
    vkDestroySemaphore(device, acquired, nullptr);
    // A zero timeout reports VK_NOT_READY and a longer one VK_TIMEOUT; both mean that an image may
    // come later.
    return {nullptr, result == VK_NOT_READY || result == VK_TIMEOUT};
  }
  // From here the Drawable owns the semaphore and destroys it in its destructor.
  std::shared_ptr<Drawable> drawable(new Drawable(chain_, index, acquired));
  drawable->before_ = before_;
  drawable->after_ = after_;
  return {std::move(drawable), false};
}

void Drawable::present() {
  // Set even when release() has already ended the chain, so the destructor takes this drawable as
  // handed over and skips its own wait.
  submitted_ = true;
  if (chain_->handle == VK_NULL_HANDLE) return;
  if (*before_) (*before_)();
  // The presentation waits on the semaphore of this very image, which the frame drawn into it
  // signals. The after hook runs whatever the result, so the hooks stay paired.
  VkResult result = chain_->device->present(chain_->handle, index_, chain_->rendered[index_]);
  if (*after_) (*after_)();
  if (result != VK_SUCCESS) chain_->stale = true;
}

Drawable::~Drawable() {
  VkDevice device = chain_->device->handle();
  if (!submitted_) {
    // The acquisition may still signal the semaphore: wait for it before the semaphore goes. The
    // image stays taken, so the chain is rebuilt to get it back.
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    if (vkCreateFence(device, &fenceInfo, nullptr, &fence) == VK_SUCCESS) {
      // This submission exists to consume the semaphore's signal; its fence tells when that has
      // happened.
      if (chain_->device->submit(VK_NULL_HANDLE, fence, acquired_) == VK_SUCCESS) {
        vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
      }
      vkDestroyFence(device, fence, nullptr);
    }
    chain_->stale = true;
  }
  // A presented drawable is released with its frame's command buffer, after the fence: the
  // submission's wait on the semaphore is over.
  vkDestroySemaphore(device, acquired_, nullptr);
}

}  // namespace olvani::platform::gpu
