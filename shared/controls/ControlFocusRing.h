// The keyboard focus ring every focusable control of the kit draws (the tab buttons excepted):
// the palette's accent, 2.5 px wide, along the control's own outline, shown while the control
// holds a focus that came from the keyboard.
#pragma once

#include <QPainterPath>

class QPainter;
class QWidget;

namespace olvani {

struct ControlFocusRing {
  static constexpr double width = 2.5;
  // The band of the surface colour between the ring and a filled control, so the ring stays
  // visible on a control filled with the accent itself (a switch that is on).
  static constexpr double gap = 1.0;

  // Makes the control note how it gets the focus; each ringed control calls it once.
  static void follow(QWidget* control);
  // Whether the control shows the ring: it holds the focus, and it got it from the keyboard (Tab,
  // Backtab or a shortcut); focus that a click gave lights nothing.
  static bool shown(const QWidget& control);
  // Strokes the ring inside the outline (so it is never cut off at the widget's edge); with a
  // gap, a band of the window colour lies between it and the control's fill.
  static void paint(QPainter& painter, const QPainterPath& outline, bool gap);
  // Paints the ring along outline when the control shows one.
  static void paintIfShown(const QWidget& control, QPainter& painter, const QPainterPath& outline, bool gap);
};

}  // namespace olvani
