// The other computer's pointer drawn over the picture, where this computer's pointer cannot be
// moved to it (a Wayland compositor keeps the pointer to itself).
#pragma once

// The GPU layer's Vulkan header comes before Qt's.
#include "platform/gpu/Gpu.h"
// clang-format off
#include <QImage>
#include <QPoint>
#include <QRect>
// clang-format on

#include <memory>
#include <optional>

namespace olvani {

// Used on one thread (the main thread in the Viewer), recorded into the picture pass of each
// frame. The image is drawn at its own pixels, premultiplied over the picture, never scaled.
class PointerOverlay {
 public:
  // Throws the GPU library's or the GPU layer's error.
  explicit PointerOverlay(std::shared_ptr<platform::gpu::Device> device);

  // The pointer image at the drawable's pixels, with the pixel that is its hot spot. A frame in
  // flight keeps the image it was recorded with.
  void setImage(const QImage& image, QPoint hotSpot);
  // The drawable pixel the hot spot goes to; nothing hides the pointer.
  void setPosition(std::optional<QPoint> hotPixel) { position_ = hotPixel; }
  // Where the pointer lies in the drawable; empty while it has no image or no position.
  QRect rect() const;

  // Draws the pointer in the open pass over `target`, cut to the target's area.
  void encode(platform::gpu::RenderEncoder& encoder, const platform::gpu::Texture& target) const;

 private:
  std::shared_ptr<platform::gpu::Device> device_;
  std::shared_ptr<platform::gpu::RenderPipeline> pipeline_;
  std::shared_ptr<platform::gpu::Texture> image_;
  QPoint hotSpot_;
  std::optional<QPoint> position_;
};

}  // namespace olvani
