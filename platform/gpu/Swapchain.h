// Pictures shown in a window: the window system's surface with a chain of images that the GPU
// draws into and the presentation engine shows, one per display refresh, first in first out.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gpu/GpuTypes.h"

namespace olvani::platform::gpu {

class CommandBuffer;
class Device;
class Drawable;
class Texture;

// The images of one chain and what guards them; shared by the swapchain and its drawables, so
// a chain replaced by a resize lives until the frames drawn into it are done.
struct SwapchainImages {
  ~SwapchainImages();
  // Destroys the chain and its image views now (the GPU must be idle).
  void destroy();
  std::shared_ptr<Device> device;
  VkSwapchainKHR handle = VK_NULL_HANDLE;
  Extent size;
  std::vector<std::shared_ptr<Texture>> images;
  // Signalled by the frame drawn into image i, waited for by its presentation. The engine hands
  // image i out again only after that presentation has taken it, so one per image suffices.
  std::vector<VkSemaphore> rendered;
  // Set when the presentation engine reports the chain out of date or no longer a good fit.
  std::atomic<bool> stale{false};
};

// Used by one thread at a time (the window's). The surface stays the caller's; it must outlive
// the swapchain and every drawable it hands out.
class Swapchain {
 public:
  // A chain of BGRA8 images with first-in-first-out presentation, sized `size` in pixels where
  // the surface leaves the size to the program. Throws GpuError when the device cannot present
  // to the surface.
  static std::shared_ptr<Swapchain> make(std::shared_ptr<Device> device, VkSurfaceKHR surface, Extent size);
  ~Swapchain();
  Swapchain(const Swapchain&) = delete;
  Swapchain& operator=(const Swapchain&) = delete;

  // The drawable size in pixels; zero while the surface has no area.
  Extent size() const;
  // Builds the chain anew for a new size (the surface's own size wins where it has one).
  // Drawables handed out before stay valid until their frames are done. Throws GpuError.
  void resize(Extent size);
  // What asking for an image gave: a drawable, or none, and then whether one may come later.
  struct Acquisition {
    std::shared_ptr<Drawable> drawable;
    // The engine had no image free within the timeout (all are shown, queued or drawn into):
    // asking again once it has shown one may give one.
    bool busy = false;
  };
  // The next image to draw into, once the presentation engine has one free; a timeout of zero
  // asks without waiting. A chain found out of date is rebuilt first. No drawable when the
  // surface has no area, the engine has no image within `timeout` (busy), or the chain cannot be
  // rebuilt.
  Acquisition nextDrawable(std::chrono::nanoseconds timeout);
  // Lets go of the surface before the window system destroys it: waits for the GPU, then ends
  // the chain; drawables still held draw nothing more. The next request builds a new chain.
  void release();
  // Run on the presenting thread just before and just after each presentation is queued (some
  // window systems must be told).
  void setPresentHooks(std::function<void()> before, std::function<void()> after);

 private:
  friend class Drawable;
  Swapchain(std::shared_ptr<Device> device, VkSurfaceKHR surface) : device_(std::move(device)), surface_(surface) {}
  std::shared_ptr<SwapchainImages> build(Extent size, VkSwapchainKHR old);

  std::shared_ptr<Device> device_;
  VkSurfaceKHR surface_;
  Extent wanted_;
  std::shared_ptr<SwapchainImages> chain_;
  std::shared_ptr<std::function<void()>> before_;
  std::shared_ptr<std::function<void()>> after_;
};

// One image taken from the chain: draw into texture() in one render pass, then hand the drawable
// to CommandBuffer::present before committing. A drawable dropped without being presented
// makes the chain rebuild on the next request, which takes its image back.
class Drawable {
 public:
  ~Drawable();
  Drawable(const Drawable&) = delete;
  Drawable& operator=(const Drawable&) = delete;

  const std::shared_ptr<Texture>& texture() const { return chain_->images[index_]; }
  Extent size() const { return chain_->size; }

 private:
  friend class Swapchain;
  friend class CommandBuffer;
  Drawable(std::shared_ptr<SwapchainImages> chain, std::uint32_t index, VkSemaphore acquired)
      : chain_(std::move(chain)), index_(index), acquired_(acquired) {}
  // Queues the presentation after the frame's submission; called once by CommandBuffer.
  void present();

  std::shared_ptr<SwapchainImages> chain_;
  std::uint32_t index_;
  VkSemaphore acquired_;
  bool submitted_ = false;
  std::shared_ptr<std::function<void()>> before_;
  std::shared_ptr<std::function<void()>> after_;
};

}  // namespace olvani::platform::gpu
