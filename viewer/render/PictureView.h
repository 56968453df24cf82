// What the picture is shown on: the display window's own Vulkan surface, drawn only when the
// renderer asks, and the other computer's pointer image over it.
#pragma once

// The GPU layer's Vulkan header comes before Qt's, which would otherwise hide the prototypes.
#include "platform/gpu/Gpu.h"
// clang-format off
#include <QCursor>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWindow>
// clang-format on

#include <functional>
#include <memory>
#include <optional>

#include "viewer/render/PictureDrawing.h"

class QVulkanInstance;

namespace olvani {

// Main thread only. Attached to a window of surface type Vulkan, not yet created; it lives as
// the window's child. The swapchain is made when a frame first asks for a drawable, presents
// first in first out, one picture per refresh, untorn, and goes whenever the window system takes
// the surface away (a window made anew gets a new one on the next frame). Drawables are handed
// out only while the window is exposed: a Wayland compositor ends the connection of a client
// that shows a buffer on a window it has not yet configured, and takes the surface away when the
// window is hidden.
class PictureView : public QObject {
  Q_OBJECT

 public:
  // Throws CorvelError "Viewer requires a working Metal GPU and a display." when the window
  // system cannot make surfaces for the device.
  PictureView(std::shared_ptr<platform::gpu::Device> device, QWindow* window);
  ~PictureView() override;

  // The one drawing callback: called from drawNow() only.
  void setDraw(std::function<void()> draw) { draw_ = std::move(draw); }
  // Called with the new drawable size in pixels when it changes.
  void setDrawableSizeChanged(std::function<void(QSize)> changed) { sizeChanged_ = std::move(changed); }

  // Runs the drawing callback now when the window has a surface; false when it could not draw.
  bool drawNow();
  // Whether a picture may be shown now: the window is on screen and the window system has
  // exposed it.
  bool canPresent() const;
  // A drawable asked for without waiting: one, or none, and then whether one may come later.
  struct DrawableRequest {
    std::optional<DrawTarget> target;
    // The presentation engine holds every image of the chain for now (shown, queued or drawn
    // into): asking again on a later turn may give one.
    bool later = false;
  };
  // The next drawable of the surface at the drawable size, taken without waiting, so that the
  // main thread never stops for the display's refresh. None when the window cannot show it now
  // or the surface has none free.
  DrawableRequest nextDrawable();
  // The window's size in device pixels.
  QSize drawableSize() const;
  // Lets go of the swapchain before the window is hidden; the next drawable makes a new one.
  void releaseSurface() { dropSwapchain(); }

  // The pointer image shown over the picture; the standard arrow until one is set.
  const QCursor& remoteCursor() const { return remoteCursor_; }
  void setRemoteCursor(const QCursor& cursor);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void dropSwapchain();

  std::shared_ptr<platform::gpu::Device> device_;
  QPointer<QWindow> window_;
  std::shared_ptr<platform::gpu::Swapchain> swapchain_;
  std::function<void()> draw_;
  std::function<void(QSize)> sizeChanged_;
  QSize lastSize_;
  QCursor remoteCursor_{Qt::ArrowCursor};
};

// The process's Vulkan instance as Qt sees it: the GPU device's own, adopted, so that surfaces
// and the device share one instance. Null when Qt cannot use it.
QVulkanInstance* pictureVulkanInstance(const std::shared_ptr<platform::gpu::Device>& device);

}  // namespace olvani
