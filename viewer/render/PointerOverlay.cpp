#include "viewer/render/PointerOverlay.h"

#include "shared/codec/gpu/PictureSeed.h"

namespace olvani {

namespace gpu = platform::gpu;

PointerOverlay::PointerOverlay(std::shared_ptr<gpu::Device> device)
    : device_(std::move(device)), pipeline_(PictureSeed::pipeline(device_, gpu::Blending::premultipliedOver)) {}

void PointerOverlay::setImage(const QImage& image, QPoint hotSpot) {
  image_.reset();
  hotSpot_ = hotSpot;
  if (image.isNull()) return;
  // Premultiplied 32-bit pixels lie in memory as blue, green, red, alpha on this byte order.
  const QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const auto width = static_cast<std::uint32_t>(pixels.width());
  const auto height = static_cast<std::uint32_t>(pixels.height());
  // A new texture each time: frames in flight keep reading the one they were recorded with.
  auto texture = device_->makeTexture({gpu::PixelFormat::bgra8Unorm, width, height, gpu::TextureUsage::shaderRead});
  if (!texture) return;
  texture->replace({0, 0, width, height}, pixels.constBits(), static_cast<std::size_t>(pixels.bytesPerLine()));
  image_ = std::move(texture);
}

QRect PointerOverlay::rect() const {
  if (!image_ || !position_) return {};
  return QRect(*position_ - hotSpot_, QSize(static_cast<int>(image_->width()), static_cast<int>(image_->height())));
}

void PointerOverlay::encode(gpu::RenderEncoder& encoder, const gpu::Texture& target) const {
  const QRect place = rect();
  const QRect shown =
      place.intersected(QRect(0, 0, static_cast<int>(target.width()), static_cast<int>(target.height())));
  if (shown.isEmpty()) return;
  encoder.setPipeline(pipeline_);
  // The viewport is the whole image, one texel per pixel; the scissor keeps what lies on the
  // target (a pointer at an edge hangs over it).
  encoder.setViewport(static_cast<float>(place.x()), static_cast<float>(place.y()), static_cast<float>(place.width()),
                      static_cast<float>(place.height()));
  encoder.setScissor({static_cast<std::uint32_t>(shown.x()), static_cast<std::uint32_t>(shown.y()),
                      static_cast<std::uint32_t>(shown.width()), static_cast<std::uint32_t>(shown.height())});
  encoder.setFragmentTexture(image_, 0);
  encoder.drawTriangles(0, 3);
}

}  // namespace olvani
