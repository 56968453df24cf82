/*
 * Converts a pointer picture between a drawable image, a wire payload and a Qt cursor. fromImage
 * and fromData both check their bounds first and then go through compact, which draws, crops and
 * shrinks the picture; fromImage encodes the result, while fromData keeps the bytes it received.
 * Coordinates change between points and pixels by the factor scale, and pixelOf settles which
 * whole pixel holds a hot spot, for the crop as well as for the finished cursor.
 */
#include "shared/channels/CursorShape.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPixmap>
#include <algorithm>
#include <bit>
#include <cmath>

namespace olvani {

namespace {

// compact finds visible pixels by reading every fourth byte as alpha, so the byte order of this
// format matters there.
constexpr QImage::Format pixelFormat = QImage::Format_RGBA8888_Premultiplied;

// Whether a size and hot spot fit the header's bounds, compared in the type T (double for what
// the Host is given, single precision for what a payload carries).
template <typename T>
bool withinBounds(T width, T height, T hotX, T hotY) {
  // NaN fails these comparisons too, so it is refused along with values out of range.
  const T limit = CursorShape::maximumPoints;
  return width > 0 && width <= limit && height > 0 && height <= limit && hotX >= 0 && hotX <= width && hotY >= 0 &&
         hotY <= height;
}

// A transparent bitmap to draw into, as both compaction steps use it.
QImage canvas(int width, int height) {
  // QImage leaves new pixels uninitialised; without the fill, the search for visible pixels would
  // read leftovers.
  QImage image(width, height, pixelFormat);
  if (!image.isNull()) image.fill(Qt::transparent);
  return image;
}

// The painter lives only inside this function, so drawing has ended before the caller reads or
// copies the target.
void paint(QImage& target, const std::function<void(QPainter&)>& draw) {
  QPainter painter(&target);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  draw(painter);
}

// The pixel that holds a coordinate given in pixels, kept inside 0 to size - 1.
int pixelOf(double value, int size) {
  // For size 20, 12.7 gives 12, and the far edge 20.0 gives 19 rather than a pixel outside the
  // image.
  return static_cast<int>(std::clamp(std::trunc(value), 0.0, static_cast<double>(size - 1)));
}

void putFloat(ByteWriter& writer, double value) {
  writer.u32(std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

float floatAt(ByteView bytes, std::size_t offset) {
  return std::bit_cast<float>(loadBE32(bytes.data() + offset));
}

std::optional<Bytes> png(const QImage& image) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  if (encoded.isEmpty() || static_cast<std::size_t>(encoded.size()) > CursorShape::maximumPng) return std::nullopt;
  return Bytes(encoded.begin(), encoded.end());
}

}  // namespace

std::optional<CursorShape::Compacted> CursorShape::compact(QSizeF size, QPointF hotSpot, const Draw& draw) {
  // Checked first because NaN would slip through the range comparisons below and reach the casts
  // to int.
  if (!std::isfinite(size.width()) || !std::isfinite(size.height()) || !std::isfinite(hotSpot.x()) ||
      !std::isfinite(hotSpot.y())) {
    return std::nullopt;
  }
  // Rounds up so that a partly covered pixel is still drawn: 16.2 points make 32.4, hence 33
  // pixels.
  const double pixelWidth = std::ceil(size.width() * scale);
  const double pixelHeight = std::ceil(size.height() * scale);
  if (pixelWidth < 1 || pixelWidth > maximumPngSide || pixelHeight < 1 || pixelHeight > maximumPngSide) {
    return std::nullopt;
  }
  const int width = static_cast<int>(pixelWidth);
  const int height = static_cast<int>(pixelHeight);
  QImage drawn = canvas(width, height);
  if (drawn.isNull()) return std::nullopt;
  paint(drawn, [&](QPainter& painter) { draw(painter, QRect(0, 0, width, height)); });

  // The box of visible pixels, grown from the hot pixel so that the crop always holds the hot
  // spot; a wholly transparent picture crops to the hot pixel alone.
  const double hotX = hotSpot.x() * scale;
  const double hotY = hotSpot.y() * scale;
  // The box starts as one pixel and can only grow, so it is never empty and needs no special case
  // for a transparent picture.
  int left = pixelOf(hotX, width), right = left;
  int top = pixelOf(hotY, height), bottom = top;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* pixels = drawn.constScanLine(row);
    for (int column = 0; column < width; ++column) {
      // Any alpha above 0 counts as visible, so faint shadows and soft edges stay in the crop.
      if (pixels[4 * column + 3] == 0) continue;
      left = std::min(left, column);
      right = std::max(right, column);
      top = std::min(top, row);
      bottom = std::max(bottom, row);
    }
  }
  // right and bottom are inclusive, hence the + 1: columns 10 to 209 make a width of 200.
  QImage cropped = drawn.copy(left, top, right - left + 1, bottom - top + 1);
  if (cropped.isNull()) return std::nullopt;

  const int longer = std::max(cropped.width(), cropped.height());
  double factor = 1;
  QImage result = cropped;
  if (longer > maximumPixels) {
    // A 200 x 100 crop gets the factor 0.32 and becomes 64 x 32. The lower bound of 1 below keeps
    // a very thin crop from rounding to no pixels: 200 x 1 would otherwise give a height of 0.
    factor = static_cast<double>(maximumPixels) / longer;
    const int newWidth = std::max(1, static_cast<int>(std::lround(cropped.width() * factor)));
    const int newHeight = std::max(1, static_cast<int>(std::lround(cropped.height() * factor)));
    result = canvas(newWidth, newHeight);
    if (result.isNull()) return std::nullopt;
    paint(result, [&](QPainter& painter) { painter.drawImage(QRect(0, 0, newWidth, newHeight), cropped); });
  }

  Compacted compacted;
  compacted.size = QSizeF(result.width() * 0.5, result.height() * 0.5);
  // Moves the hot spot into the crop, then shrinks it and converts it to points: 30 pixels with
  // left 10 and factor 0.32 gives 3.2 points. The clamp matters because the shrunk sides are
  // rounded: a height of 101 becomes 32 pixels, or 16 points, while a hot spot on its bottom edge
  // would land at 16.16.
  compacted.hotSpot = QPointF(std::clamp((hotX - left) * factor * 0.5, 0.0, compacted.size.width()),
                              std::clamp((hotY - top) * factor * 0.5, 0.0, compacted.size.height()));
  compacted.image = std::move(result);
  return compacted;
}

std::optional<CursorShape> CursorShape::fromImage(const QImage& image, QSizeF size, QPointF hotSpot) {
  if (image.isNull() || !withinBounds<double>(size.width(), size.height(), hotSpot.x(), hotSpot.y())) {
    return std::nullopt;
  }
  auto compacted =
      compact(size, hotSpot, [&](QPainter& painter, const QRect& rect) { painter.drawImage(rect, image); });
  if (!compacted) return std::nullopt;
  auto encoded = png(compacted->image);
  if (!encoded) return std::nullopt;

  ByteWriter writer(headerSize + encoded->size());
  // The header describes the compacted picture, not the arguments. Its sizes are multiples of 0.5
  // up to 32, which single precision holds exactly, so rounding cannot carry the clamped hot spot
  // past the edge.
  putFloat(writer, compacted->size.width());
  putFloat(writer, compacted->size.height());
  putFloat(writer, compacted->hotSpot.x());
  putFloat(writer, compacted->hotSpot.y());
  writer.bytes(*encoded);
  return CursorShape(std::move(*compacted), writer.take());
}

std::optional<CursorShape> CursorShape::fromData(ByteView payload) {
  // At least one byte must follow the header, which also makes the four reads below stay inside
  // the payload.
  if (payload.size() <= headerSize || payload.size() > headerSize + maximumPng) return std::nullopt;
  const float width = floatAt(payload, 0);
  const float height = floatAt(payload, 4);
  const float hotX = floatAt(payload, 8);
  const float hotY = floatAt(payload, 12);
  for (float value : {width, height, hotX, hotY}) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  if (!withinBounds<float>(width, height, hotX, hotY)) return std::nullopt;

  // PNG only: the payload is a PNG, and no other decoder gets to see bytes from the wire.
  const ByteView encoded = payload.subspan(headerSize);
  // fromRawData does not copy: the array points into payload, which has to stay valid until the
  // reader is done.
  QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(encoded.data()), static_cast<qsizetype>(encoded.size()));
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer, "png");
  // Without this, Qt could choose a decoder from the content instead of the format named above.
  reader.setDecideFormatFromContent(false);
  // The size comes from the PNG's header; nothing is decoded before it is known to be small.
  const QSize pixels = reader.size();
  if (!pixels.isValid() || pixels.width() < 1 || pixels.width() > maximumPngSide || pixels.height() < 1 ||
      pixels.height() > maximumPngSide) {
    return std::nullopt;
  }
  const QImage picture = reader.read();
  if (picture.isNull() || picture.size() != pixels) return std::nullopt;

  // The sender's picture is compacted again, so the image stays within 64 pixels a side whatever
  // the payload held.
  auto compacted = compact(QSizeF(width, height), QPointF(hotX, hotY),
                           [&](QPainter& painter, const QRect& rect) { painter.drawImage(rect, picture); });
  if (!compacted) return std::nullopt;
  return CursorShape(std::move(*compacted), Bytes(payload.begin(), payload.end()));
}

CursorShape::CursorShape(Compacted compacted, Bytes data)
    : image_(std::move(compacted.image)), size_(compacted.size), hotSpot_(compacted.hotSpot), data_(std::move(data)) {}

QPoint CursorShape::hotPixel() const {
  return QPoint(pixelOf(hotSpot_.x() * scale, image_.width()), pixelOf(hotSpot_.y() * scale, image_.height()));
}

QCursor CursorShape::cursor(double devicePixelRatio) const {
  // Written as a negation so that NaN, like zero and negative ratios, falls back to the unscaled
  // picture.
  if (!(devicePixelRatio > 0) || devicePixelRatio == scale) {
    const QPoint hot = hotPixel();
    return QCursor(QPixmap::fromImage(image_), hot.x(), hot.y());
  }
  const double factor = devicePixelRatio / scale;
  // At ratio 1 the factor is 0.5, so 64 x 32 pixels become 32 x 16; at least one pixel remains on
  // each side.
  const QSize pixels(std::max(1L, std::lround(image_.width() * factor)),
                     std::max(1L, std::lround(image_.height() * factor)));
  const QImage picture = image_.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // The hot spot is computed from points again, not from hotPixel(), which would round twice: 3.3
  // points at ratio 3 is pixel 9, whereas pixel 6 scaled by 1.5 also gives 9, but 3.4 points gives
  // 10.
  return QCursor(QPixmap::fromImage(picture), pixelOf(hotSpot_.x() * devicePixelRatio, pixels.width()),
                 pixelOf(hotSpot_.y() * devicePixelRatio, pixels.height()));
}

}  // namespace olvani
