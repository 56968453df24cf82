/*
 * Ties a Qt window to a Vulkan swapchain and hands out its drawables. The chain is made on the
 * first request for a drawable, resized when the window's pixel size differs, and dropped when the
 * window hides or its surface is about to go; the next request then builds a new one. The event
 * filter also reports changes of the pixel size.
 */
#include "viewer/render/PictureView.h"

// clang-format off
#include <QPlatformSurfaceEvent>
#include <QVulkanInstance>
// clang-format on

#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

QVulkanInstance* pictureVulkanInstance(const std::shared_ptr<gpu::Device>& device) {
  // One for the process, like the system's device whose instance it adopts.
  static QVulkanInstance* instance = nullptr;
  // The first device that succeeds decides the instance for good: a later device with another
  // VkInstance gets null, since windows may still point to the first. A failed attempt is not
  // remembered, so the next call tries again.
  static VkInstance adopted = VK_NULL_HANDLE;
  if (!device || !device->presents()) return nullptr;
  if (instance && adopted == device->instance()) return instance;
  if (instance) return nullptr;
  auto* made = new QVulkanInstance();
  made->setVkInstance(device->instance());
  if (!made->create()) {
    delete made;
    return nullptr;
  }
  instance = made;
  adopted = device->instance();
  return instance;
}

PictureView::PictureView(std::shared_ptr<gpu::Device> device, QWindow* window)
    : QObject(window), device_(std::move(device)), window_(window) {
  QVulkanInstance* instance = pictureVulkanInstance(device_);
  if (!instance || !window) throw CorvelError("Viewer requires a working Metal GPU and a display.");
  // Qt needs the surface type before the native window is created; set later, it has no effect on
  // that window.
  window->setSurfaceType(QSurface::VulkanSurface);
  window->setVulkanInstance(instance);
  window->setCursor(remoteCursor_);
  window->installEventFilter(this);
}

PictureView::~PictureView() {
  dropSwapchain();
}

void PictureView::dropSwapchain() {
  if (swapchain_) swapchain_->release();
  swapchain_.reset();
}

QSize PictureView::drawableSize() const {
  // Window sizes are in device-independent units: 1280 x 800 at a ratio of 2 gives 2560 x 1600
  // pixels.
  return window_ ? window_->size() * window_->devicePixelRatio() : QSize();
}

bool PictureView::drawNow() {
  if (!window_ || !window_->handle() || !draw_) return false;
  draw_();
  return true;
}

bool PictureView::canPresent() const {
  return window_ && window_->handle() && window_->isVisible() && window_->isExposed();
}

PictureView::DrawableRequest PictureView::nextDrawable() {
  const QSize pixels = drawableSize();
  if (!canPresent() || pixels.isEmpty()) return {};
  const gpu::Extent wanted{static_cast<std::uint32_t>(pixels.width()), static_cast<std::uint32_t>(pixels.height()), 1};
  try {
    if (!swapchain_) {
      VkSurfaceKHR surface = QVulkanInstance::surfaceForWindow(window_);
      if (surface == VK_NULL_HANDLE) return {};
      swapchain_ = gpu::Swapchain::make(device_, surface, wanted);
      // The hooks hold a guarded pointer, which turns null when the window is destroyed, so a late
      // present skips the calls to Qt.
      QPointer<QWindow> window = window_;
      swapchain_->setPresentHooks(
          [window] {
            if (window) window->vulkanInstance()->presentAboutToBeQueued(window);
          },
          [window] {
            if (window) window->vulkanInstance()->presentQueued(window);
          });
    } else if (swapchain_->size().width != wanted.width || swapchain_->size().height != wanted.height) {
      swapchain_->resize(wanted);
    }
  } catch (const gpu::GpuError&) {
    return {};
  }
  // A timeout of zero keeps this thread from waiting for a free image; `busy` is passed on so that
  // the caller can tell this from having no display.
  auto acquired = swapchain_->nextDrawable(std::chrono::nanoseconds(0));
  if (!acquired.drawable) return {std::nullopt, acquired.busy};
  return {DrawTarget{acquired.drawable->texture(), acquired.drawable}, false};
}

void PictureView::setRemoteCursor(const QCursor& cursor) {
  remoteCursor_ = cursor;
  if (window_) window_->setCursor(remoteCursor_);
}

bool PictureView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::PlatformSurface && static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                                                      QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
    // The swapchain must go before the surface it was made for.
    dropSwapchain();
  } else if (event->type() == QEvent::Hide) {
    // A hidden Wayland window has lost its surface already (shown again, it gets a new one): the
    // chain goes before anything could present into the old one.
    dropSwapchain();
  } else if (event->type() == QEvent::Resize) {
    const QSize pixels = drawableSize();
    // Only a change in pixels is reported, so a repeated resize event to the same size stays
    // silent.
    if (pixels != lastSize_) {
      lastSize_ = pixels;
      if (sizeChanged_) sizeChanged_(pixels);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace olvani
