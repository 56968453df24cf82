// The other computer's pointer image, as the cursorShape session message carries it.
#pragma once

#include <QCursor>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <cstddef>
#include <functional>
#include <optional>

#include "shared/foundation/Bytes.h"

namespace olvani {

// A pointer image in both its forms: ready to wear (the compacted image with its size and hot
// spot) and as the message's payload. Both ends pass the picture through the same compaction:
// drawn at 2 pixels per point, cropped to the box of its visible pixels that also holds the hot
// spot, and shrunk when its longer side exceeds 64 pixels.
//
// The payload is a 16-byte header (width, height, hot spot x and y, in points from the top-left
// corner, each a big-endian Float32) and a PNG of 1 to 65,536 bytes. A valid header has
// 0 < width, height <= 128 and the hot spot inside the size (edges included); a valid PNG is 1
// to 256 pixels on each side and is stretched to the header's size whatever its own.
//
// A value; the parts that need the GUI thread are marked.
class CursorShape {
 public:
  static constexpr int maximumPixels = 64;  // longest side of a compacted image
  static constexpr double scale = 2;        // pixels per point
  static constexpr std::size_t headerSize = 16;
  static constexpr std::size_t maximumPng = 65'536;
  static constexpr float maximumPoints = 128;
  static constexpr int maximumPngSide = 256;

  // Host side: the shape of a pointer image whose picture is image (any pixel size, drawn
  // stretched over the size) shown at size points with its hot spot at hotSpot points. Nothing
  // when the size or hot spot is out of bounds, or the PNG cannot be made or is too long.
  static std::optional<CursorShape> fromImage(const QImage& image, QSizeF size, QPointF hotSpot);
  // Viewer side: the shape of a received payload; nothing for anything that is not a valid
  // payload. The image's pixel size is read before anything is decoded, so no oversized picture
  // is ever decoded. Safe on any bytes, from any thread.
  static std::optional<CursorShape> fromData(ByteView payload);

  // The compaction both sides share. draw paints the picture into the given rectangle of a
  // transparent, premultiplied RGBA painter of ceil(size × 2) pixels (1 to 256 on each side, or
  // nothing). Returns the compacted image, its size in points (pixels × 0.5) and its hot spot in
  // points (clamped into the size).
  struct Compacted {
    QImage image;
    QSizeF size;
    QPointF hotSpot;
  };
  using Draw = std::function<void(QPainter&, const QRect&)>;
  static std::optional<Compacted> compact(QSizeF size, QPointF hotSpot, const Draw& draw);

  // The compacted picture at 2 pixels per point (premultiplied RGBA, at most 64 x 64).
  const QImage& image() const { return image_; }
  // Its size and hot spot in points, as the compaction left them (what the payload carries).
  QSizeF size() const { return size_; }
  QPointF hotSpot() const { return hotSpot_; }
  // The hot spot in whole pixels of image(): the pixel that holds it (coordinates rounded down,
  // kept inside the image). Pointer hot spots are whole pixels, so this is where a hot spot
  // that falls inside a pixel goes: the same pixel the compaction keeps in its crop.
  QPoint hotPixel() const;
  // The message payload: as received, or as made from the image.
  const Bytes& data() const { return data_; }

  // A pointer wearing the image on a screen of devicePixelRatio pixels per point: the picture
  // keeps its size in points, so on a screen of 1 pixel per point it is shrunk to half its pixels
  // (the window system takes a pointer's pixels as they are). The hot spot is the pixel that
  // holds it at that scale; at 2 pixels per point, hotPixel(). GUI thread only.
  QCursor cursor(double devicePixelRatio = scale) const;

 private:
  CursorShape(Compacted compacted, Bytes data);

  QImage image_;
  QSizeF size_;
  QPointF hotSpot_;
  Bytes data_;
};

}  // namespace olvani
