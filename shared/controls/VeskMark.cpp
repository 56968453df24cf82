/*
 * Strokes three fixed paths, laid out in canvas units, through a painter that is moved and scaled
 * to fit the offered space. The widget's paint event passes its own rectangle to the same static
 * function that other code can call with its own painter.
 */
#include "shared/controls/VeskMark.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "shared/controls/ControlAccessibility.h"
#include "shared/controls/ControlPalette.h"

namespace olvani {

VeskMark::VeskMark(QWidget* parent) : QWidget(parent) {
  ControlAccessibility::hide(this);
}

double VeskMark::scale(const QSizeF& offered) {
  // The shorter side decides: 204 by 126 gives 126 / 128, about 0.98, and the spare width stays
  // empty on the right. Zero tells paint to draw nothing.
  if (offered.width() <= 0 || offered.height() <= 0) return 0;
  return std::min(offered.width(), offered.height()) / canvas;
}

void VeskMark::paint(QPainter& painter, const QRectF& offered, double opacity) {
  double s = scale(offered.size());
  if (s <= 0) return;

  QPainterPath corner;
  corner.moveTo(91, 22);
  corner.lineTo(35, 22);
  corner.quadTo(19, 22, 19, 38);
  corner.lineTo(19, 77);

  QPainterPath outline;
  outline.moveTo(78, 96);
  outline.lineTo(48, 96);
  outline.quadTo(34, 96, 34, 82);
  outline.lineTo(34, 48);
  outline.quadTo(34, 34, 48, 34);
  outline.lineTo(96, 34);
  outline.quadTo(110, 34, 110, 48);
  outline.lineTo(110, 82);
  outline.quadTo(110, 96, 96, 96);

  QPainterPath stem;
  stem.moveTo(84, 85);
  stem.lineTo(84, 108);

  // Set in canvas units, so the colours run corner to corner of the mark at every size.
  QLinearGradient gradient(0, 0, canvas, canvas);
  gradient.setColorAt(0, ControlPalette::violet());
  gradient.setColorAt(1, ControlPalette::cyan());

  auto pen = [](const QBrush& brush, double width) {
    QPen p(brush, width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    p.setMiterLimit(10);
    return p;
  };

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Multiplied, so a fade the caller has already set still counts: 0.5 and 0.6 give 0.3.
  painter.setOpacity(painter.opacity() * opacity);
  // Move before scaling; the other way round the offset would be scaled too.
  painter.translate(offered.topLeft());
  painter.scale(s, s);
  painter.strokePath(corner, pen(ControlPalette::violet(), 6));
  painter.strokePath(outline, pen(gradient, 7));
  painter.strokePath(stem, pen(ControlPalette::cyan(), 7));
  painter.restore();
}

void VeskMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(rect()));
}

}  // namespace olvani
