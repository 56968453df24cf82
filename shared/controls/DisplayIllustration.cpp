/*
 * Draws a monitor from back to front: a soft glow, the bezel, the screen gradient, the mark, then
 * the outline, neck and foot. The order decides what covers what. The blurred glow is the costly
 * part, so it is made in device pixels and kept until the pixel ratio changes, while the rest is
 * drawn in logical units at each paint. A change of the connected state just asks for a repaint.
 */
#include "shared/controls/DisplayIllustration.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <vector>

#include "shared/controls/ControlAccessibility.h"
#include "shared/controls/ControlPalette.h"
#include "shared/controls/VeskMark.h"

namespace olvani {

namespace {

// One pass of a box blur of the given radius along rows (step 1) or columns (step width).
void boxPass(std::vector<float>& values, int width, int height, int radius, bool alongRows) {
  int lines = alongRows ? height : width;
  int length = alongRows ? width : height;
  // A copy of the original values, because the results overwrite the row or column while the
  // running sum still has to subtract old ones.
  std::vector<float> line(static_cast<std::size_t>(length));
  // The divisor is the full window even near the ends, so cells beyond the edge count as zero and
  // the blur fades out there.
  float scale = 1.0f / static_cast<float>(2 * radius + 1);
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> float& {
      return alongRows ? values[static_cast<std::size_t>(l * width + i)]
                       : values[static_cast<std::size_t>(i * width + l)];
    };
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = at(i);
    float sum = 0;
    // Fills the window for the first cell, which reaches from 0 to the radius, or to the end of a
    // shorter line.
    for (int i = 0; i <= std::min(radius, length - 1); ++i) sum += line[static_cast<std::size_t>(i)];
    for (int i = 0; i < length; ++i) {
      at(i) = sum * scale;
      // Slides the window by one cell, so the cost does not depend on the radius. With radius 2 at
      // i = 3 the sum covers 1 to 5; adding 6 and dropping 1 makes it 2 to 6 for the next cell.
      int enter = i + radius + 1, leave = i - radius;
      if (enter < length) sum += line[static_cast<std::size_t>(enter)];
      if (leave >= 0) sum -= line[static_cast<std::size_t>(leave)];
    }
  }
}

}  // namespace

DisplayIllustration::DisplayIllustration(bool connected, QWidget* parent) : QWidget(parent), connected_(connected) {
  ControlAccessibility::hide(this);
  setFixedHeight(drawingHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DisplayIllustration::setConnected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  update();
}

QSize DisplayIllustration::sizeHint() const {
  return QSize(static_cast<int>(haloWidth), drawingHeight);
}

QRectF DisplayIllustration::screenBlock() const {
  double stack = screenHeight + neckHeight + footHeight;
  // Screen, neck and foot are centred as one stack, so the screen itself sits above the middle of
  // the drawing.
  double top = (drawingHeight - stack) / 2;
  return QRectF(width() / 2.0 - screenWidth / 2, top, screenWidth, screenHeight);
}

// The halo is an ellipse blurred with a Gaussian of deviation haloBlur / 2, made as three box
// blurs; it is drawn once per pixel ratio.
const QImage& DisplayIllustration::halo(double pixelRatio) {
  if (!halo_.isNull() && halo_.devicePixelRatio() == pixelRatio) return halo_;
  double sigma = haloBlur / 2 * pixelRatio;
  // Room for the blur to fade within the image, since a Gaussian is close to nothing beyond three
  // deviations. A sigma of 10 gives a margin of 30 on each side.
  int margin = static_cast<int>(std::ceil(3 * sigma));
  int w = static_cast<int>(std::ceil(haloWidth * pixelRatio)) + 2 * margin;
  int h = static_cast<int>(std::ceil(haloHeight * pixelRatio)) + 2 * margin;

  QImage shape(w, h, QImage::Format_Alpha8);
  shape.fill(0);
  {
    // The painter lives in its own block so that it has finished before the pixels are read.
    QPainter painter(&shape);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QRectF(margin, margin, haloWidth * pixelRatio, haloHeight * pixelRatio));
  }
  std::vector<float> alpha(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    // Read row by row, because image rows can be padded beyond the width.
    const uchar* row = shape.constScanLine(y);
    for (int x = 0; x < w; ++x) alpha[static_cast<std::size_t>(y * w + x)] = row[x] / 255.0f;
  }
  // Three boxes of width 2r + 1 have a combined variance of ((2r + 1)² - 1) / 4. Setting that to
  // sigma² and solving for r gives this formula: a sigma of 10 gives 9.51, rounded to 10. The
  // minimum of 1 keeps some blur at small sizes.
  int radius = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
  for (int pass = 0; pass < 3; ++pass) {
    boxPass(alpha, w, h, radius, true);
    boxPass(alpha, w, h, radius, false);
  }
  QColor colour = ControlPalette::violet();
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      float a = std::clamp(alpha[static_cast<std::size_t>(y * w + x)] * 0.12f, 0.0f, 1.0f);
      // The format is premultiplied, so the colour channels must carry the alpha already. At full
      // coverage the alpha is 255 * 0.12, rounded to 31.
      row[x] = qRgba(qRound(colour.red() * a), qRound(colour.green() * a), qRound(colour.blue() * a), qRound(255 * a));
    }
  }
  // Makes the image draw at its logical size and lets the check at the top recognise it at the
  // next paint.
  image.setDevicePixelRatio(pixelRatio);
  halo_ = image;
  return halo_;
}

void DisplayIllustration::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  double pixelRatio = painter.device()->devicePixelRatioF();
  const QImage& glow = halo(pixelRatio);
  // Back to logical units, margins included. The margins are the same on opposite sides, so
  // centring the image centres the ellipse.
  QSizeF glowSize(glow.width() / pixelRatio, glow.height() / pixelRatio);
  QPointF centre(width() / 2.0, drawingHeight / 2.0 + haloOffset);
  painter.drawImage(QPointF(centre.x() - glowSize.width() / 2, centre.y() - glowSize.height() / 2), glow);

  QRectF block = screenBlock();
  QPainterPath bezel;
  bezel.addRoundedRect(block, 13, 13);
  painter.fillPath(bezel, ControlPalette::srgb(0.075, 0.075, 0.12));

  QRectF screen = block.adjusted(6, 6, -6, -6);
  QLinearGradient gradient(screen.topLeft(), screen.bottomRight());
  if (connected_) {
    gradient.setColorAt(0, ControlPalette::srgb(0.25, 0.12, 0.57));
    gradient.setColorAt(0.5, ControlPalette::violet());
    gradient.setColorAt(1, ControlPalette::cyan());
  } else {
    gradient.setColorAt(0, ControlPalette::srgb(0.13, 0.11, 0.23));
    gradient.setColorAt(1, ControlPalette::srgb(0.08, 0.11, 0.19));
  }
  QPainterPath screenShape;
  screenShape.addRoundedRect(screen, 9, 9);
  painter.fillPath(screenShape, gradient);

  QRectF mark(0, 0, 66, 66);
  mark.moveCenter(block.center());
  VeskMark::paint(painter, mark, markOpacity());

  // Stroked after the screen and the mark, so neither covers the outline.
  painter.strokePath(bezel, ControlPalette::outline(0.15));

  // The bottom of a QRectF is its true edge, so the neck meets the bezel without a gap or an
  // overlap.
  double neckTop = block.bottom();
  painter.fillRect(QRectF(width() / 2.0 - neckWidth / 2, neckTop, neckWidth, neckHeight),
                   ControlPalette::withOpacity(ControlPalette::primary(), 0.18));
  QPainterPath foot;
  foot.addRoundedRect(QRectF(width() / 2.0 - footWidth / 2, neckTop + neckHeight, footWidth, footHeight), 3, 3);
  painter.fillPath(foot, ControlPalette::withOpacity(ControlPalette::primary(), 0.24));
}

}  // namespace olvani
