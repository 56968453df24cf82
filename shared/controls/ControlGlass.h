// The panel surface under the tab bar: a rounded rectangle of radius 18, translucent with a
// faint outline, or solid with a firmer outline when the desktop asks for reduced transparency
// or more contrast.
#pragma once

#include <QRectF>

class QAbstractScrollArea;
class QPainter;
class QWidget;

namespace olvani {

class ControlGlass {
 public:
  static constexpr double radius = 18;
  // The opacity of the translucent surface's fill, standing in for the platform material.
  static constexpr double materialOpacity = 0.55;

  // Draws the surface in rect.
  static void paint(QPainter& painter, const QRectF& rect);
  // Whether the solid surface is the one drawn now.
  static bool solid();
};

// Fades the lowest 26 of widget out towards its bottom edge and hides a scroll area's scroll
// bars.
void softScrollEdges(QWidget* widget);

}  // namespace olvani
