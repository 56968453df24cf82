#include "shared/controls/ControlBackground.h"

#include <QPainter>
#include <QRadialGradient>

#include "shared/controls/ControlPalette.h"

namespace olvani {

namespace {

// A glow from colour at the centre to nothing at radius. The outer stop keeps the hue, so the
// fade does not pass through grey.
QRadialGradient glow(QPointF centre, double radius, const QColor& colour, double opacity) {
  QRadialGradient gradient(centre, radius);
  gradient.setColorAt(0, ControlPalette::withOpacity(colour, opacity));
  gradient.setColorAt(1, ControlPalette::withOpacity(colour, 0));
  return gradient;
}

}  // namespace

ControlBackground::ControlBackground(QWidget* parent) : QWidget(parent) {
  ControlAccessibility::install();
  setAutoFillBackground(false);
}

void ControlBackground::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRectF area(rect());
  painter.fillRect(area, ControlPalette::windowBackground());
  if (ControlEnvironment::current().reduceTransparency) return;
  painter.fillRect(area, glow(area.topLeft(), violetRadius, ControlPalette::violet(), 0.16));
  painter.fillRect(area, glow(area.bottomRight(), cyanRadius, ControlPalette::cyan(), 0.1));
}

}  // namespace olvani
