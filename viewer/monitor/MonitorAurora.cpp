/*
 * Paints the backdrop back to front into one image: a near-black fill, two radial lights, two
 * blurred strokes of the ring, its dark body with a thin sharp rim, and a darkening from the top.
 * The blurred and the sharp ring share one frame, placement and gradient, so they line up. The
 * order matters, since each step covers or tints what is already there.
 */
#include "viewer/monitor/MonitorAurora.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <vector>

namespace olvani {

namespace {

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

QColor srgb(double red, double green, double blue) {
  return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue));
}

// One box pass of the given radius along rows (horizontal) or columns, on premultiplied pixels.
void boxPass(QImage& image, int radius, bool horizontal) {
  if (radius < 1) return;
  const int w = image.width(), h = image.height();
  const int lines = horizontal ? h : w, length = horizontal ? w : h;
  const int window = 2 * radius + 1;
  // Each line is copied before it is overwritten, because the sliding sum still needs the original
  // values behind the current pixel.
  std::vector<std::uint32_t> source(length);
  auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
  const int stride = image.bytesPerLine() / 4;
  for (int line = 0; line < lines; ++line) {
    auto at = [&](int i) -> std::uint32_t& { return horizontal ? bits[line * stride + i] : bits[i * stride + line]; };
    for (int i = 0; i < length; ++i) source[i] = at(i);
    int sum[4] = {0, 0, 0, 0};
    auto add = [&](int i, int sign) {
      // Positions past either end repeat the edge pixel, so the border does not fade towards
      // transparent.
      std::uint32_t p = source[std::clamp(i, 0, length - 1)];
      for (int c = 0; c < 4; ++c) sum[c] += sign * static_cast<int>((p >> (8 * c)) & 0xFF);
    };
    for (int i = -radius; i <= radius; ++i) add(i, 1);
    for (int i = 0; i < length; ++i) {
      std::uint32_t p = 0;
      // Adding half the window rounds to nearest: with radius 1 and a channel sum of 200, (200 +
      // 1) / 3 gives 67. The sum is at most 255 times the window, so a result cannot spill into
      // the next channel's byte.
      for (int c = 0; c < 4; ++c) p |= static_cast<std::uint32_t>((sum[c] + window / 2) / window) << (8 * c);
      at(i) = p;
      add(i + radius + 1, 1);
      add(i - radius, -1);
    }
  }
}

// The ring's outline, for strokes and the fill: an ellipse filling 1460 x 540, turned by -17
// degrees and centred at (740, 860) of the canvas.
QTransform ringPlacement(double scale) {
  // Qt applies the last call to a point first: turn, move, then scale. Positions and pen widths
  // therefore stay in canvas units at any scale.
  QTransform transform;
  transform.scale(scale, scale);
  transform.translate(740, 860);
  transform.rotate(-17);
  return transform;
}

QLinearGradient rim(const MonitorAurora& aurora) {
  QLinearGradient gradient(-730, 0, 730, 0);
  gradient.setColorAt(0, withAlpha(aurora.violet, 0.2));
  gradient.setColorAt(0.25, aurora.violet);
  gradient.setColorAt(0.44, srgb(0.67, 0.56, 1.0));
  gradient.setColorAt(0.67, aurora.cyan);
  gradient.setColorAt(1.0, withAlpha(aurora.blue, 0.4));
  return gradient;
}

const QRectF ringFrame(-730, -270, 1460, 540);

// A stroke of the ring, blurred and laid over the canvas. The blur runs at a quarter of the
// size: the result is soft anyway and the full-size blur would take long.
void glow(QPainter& canvas, const MonitorAurora& aurora, double lineWidth, double blurRadius, double opacity) {
  constexpr double scale = 0.25;
  QImage layer(int(MonitorAurora::width * scale), int(MonitorAurora::height * scale),
               QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // The block ends the painter before the blur changes the layer's pixels.
    QPainter painter(&layer);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(ringPlacement(scale));
    QPen pen(QBrush(rim(aurora)), lineWidth);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(ringFrame);
  }
  // The blur radius reads as about two standard deviations.
  blurImage(layer, blurRadius * scale / 2);
  canvas.save();
  canvas.setOpacity(opacity);
  canvas.setRenderHint(QPainter::SmoothPixmapTransform);
  canvas.drawImage(QRectF(0, 0, MonitorAurora::width, MonitorAurora::height), layer);
  canvas.restore();
}

}  // namespace

void blurImage(QImage& image, double sigma) {
  if (sigma <= 0 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  // Three boxes of this radius give about the Gaussian's spread.
  int radius = std::max(1, static_cast<int>(std::lround((std::sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0)));
  for (int pass = 0; pass < 3; ++pass) {
    boxPass(image, radius, true);
    boxPass(image, radius, false);
  }
}

QImage MonitorAurora::render() const {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(srgb(0.012, 0.012, 0.028));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);

  auto light = [&painter](QPointF centre, double radius, const QColor& color, double strong, double faint) {
    QRadialGradient gradient(centre, radius);
    gradient.setColorAt(0, withAlpha(color, strong));
    gradient.setColorAt(0.5, withAlpha(color, faint));
    // Past its radius the gradient keeps this last colour, so filling the whole canvas adds no
    // visible edge.
    gradient.setColorAt(1, Qt::transparent);
    painter.setBrush(gradient);
    painter.drawRect(QRectF(0, 0, width, height));
  };
  light(QPointF(0.2 * width, 0.86 * height), 640, violet, 0.48, 0.12);
  light(QPointF(0.82 * width, 0.72 * height), 590, blue, 0.44, 0.1);

  glow(painter, *this, 100, 75, 0.5);
  glow(painter, *this, 22, 20, 0.7);

  // The body covers the inner part of both glows, leaving their light outside the ring.
  painter.save();
  painter.setTransform(ringPlacement(1));
  QLinearGradient body(0, ringFrame.top(), 0, ringFrame.bottom());
  body.setColorAt(0, srgb(0.035, 0.027, 0.09));
  body.setColorAt(1, srgb(0.005, 0.009, 0.02));
  painter.setBrush(body);
  painter.drawEllipse(ringFrame);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QBrush(rim(*this)), 1.5));
  painter.drawEllipse(ringFrame);
  painter.restore();

  QLinearGradient vignette(0, 0, 0, height);
  vignette.setColorAt(0, withAlpha(Qt::black, 0.38));
  // Fades out at 0.7 × 900 = 630; below that the picture is unchanged.
  vignette.setColorAt(0.7, Qt::transparent);
  painter.setPen(Qt::NoPen);
  painter.setBrush(vignette);
  painter.drawRect(QRectF(0, 0, width, height));
  return image;
}

}  // namespace olvani
