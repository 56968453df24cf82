#include "viewer/render/PictureView.h"

// clang-format off
#include <QExposeEvent>
#include <QPlatformSurfaceEvent>
#include <QResizeEvent>
#include <QVulkanInstance>
// clang-format on

#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

QVulkanInstance* pictureVulkanInstance(const std::shared_ptr<gpu::Device>& device) {
  // One for the process, like the system's device whose instance it adopts.
  static QVulkanInstance* instance = nullptr;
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

PictureView::PictureView(std::shared_ptr<gpu::Device> device, QWindow* parent)
    : QWindow(parent), device_(std::move(device)) {
  QVulkanInstance* instance = pictureVulkanInstance(device_);
  if (!instance) throw CorvelError("Viewer requires a working Metal GPU and a display.");
  setSurfaceType(QSurface::VulkanSurface);
  setVulkanInstance(instance);
  QWindow::setCursor(remoteCursor_);
}

PictureView::~PictureView() {
  dropSwapchain();
}

void PictureView::dropSwapchain() {
  if (swapchain_) swapchain_->release();
  swapchain_.reset();
}

QSize PictureView::drawableSize() const {
  return size() * devicePixelRatio();
}

bool PictureView::drawNow() {
  if (!handle() || !draw_) return false;
  draw_();
  return true;
}

std::optional<DrawTarget> PictureView::nextDrawable() {
  const QSize pixels = drawableSize();
  if (!handle() || pixels.isEmpty()) return std::nullopt;
  const gpu::Extent wanted{static_cast<std::uint32_t>(pixels.width()), static_cast<std::uint32_t>(pixels.height()), 1};
  try {
    if (!swapchain_) {
      VkSurfaceKHR surface = QVulkanInstance::surfaceForWindow(this);
      if (surface == VK_NULL_HANDLE) return std::nullopt;
      swapchain_ = gpu::Swapchain::make(device_, surface, wanted);
      swapchain_->setPresentHooks([this] { vulkanInstance()->presentAboutToBeQueued(this); },
                                  [this] { vulkanInstance()->presentQueued(this); });
    } else if (swapchain_->size().width != wanted.width || swapchain_->size().height != wanted.height) {
      swapchain_->resize(wanted);
    }
  } catch (const gpu::GpuError&) {
    return std::nullopt;
  }
  auto drawable = swapchain_->nextDrawable();
  if (!drawable) return std::nullopt;
  return DrawTarget{drawable->texture(), drawable};
}

void PictureView::setRemoteCursor(const QCursor& cursor) {
  remoteCursor_ = cursor;
  QWindow::setCursor(remoteCursor_);
}

bool PictureView::event(QEvent* event) {
  // The swapchain must go before the surface it was made for.
  if (event->type() == QEvent::PlatformSurface && static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                                                      QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
    dropSwapchain();
  }
  return QWindow::event(event);
}

void PictureView::exposeEvent(QExposeEvent*) {
  // Drawn on demand only: exposure draws nothing by itself.
}

void PictureView::resizeEvent(QResizeEvent*) {
  const QSize pixels = drawableSize();
  if (pixels == lastSize_) return;
  lastSize_ = pixels;
  if (sizeChanged_) sizeChanged_(pixels);
}

}  // namespace olvani
