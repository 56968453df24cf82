// The kit's colours: the three brand colours, the desktop's adaptive colours the components draw
// with, and the accessibility settings that choose between translucent and solid surfaces.
#pragma once

#include <QColor>
#include <QPen>

namespace olvani {

class ControlPalette {
 public:
  // The brand colours, sRGB, opaque. Each is made once, on first use, from any thread.
  static const QColor& violet();
  static const QColor& cyan();
  static const QColor& purple();

  // The desktop's colours, read from the application palette when drawn, so a dark desktop
  // theme gives light labels on dark surfaces.
  static QColor primary();            // label text
  static QColor secondary();          // secondary label text: the primary colour at half strength
  static QColor windowBackground();   // behind everything in a window
  static QColor controlBackground();  // behind cards and solid panels
  static QColor accent();             // a switched-on switch
  static QColor systemGreen();        // an active status

  // An opaque sRGB colour from channels between 0 and 1.
  static QColor srgb(double red, double green, double blue);
  // colour with its alpha multiplied by opacity.
  static QColor withOpacity(const QColor& colour, double opacity);
  // The kit's outline: the primary colour at opacity, width 1, butt caps, mitre joins, mitre
  // limit 10.
  static QPen outline(double opacity);
};

// The accessibility settings the kit follows; the application sets them from what the desktop
// says (DesktopAccessibility).
struct ControlEnvironment {
  bool reduceTransparency = false;
  bool increasedContrast = false;

  static ControlEnvironment current();
  // Takes effect for everything drawn afterwards (callers repaint what is shown).
  static void set(ControlEnvironment environment);
};

}  // namespace olvani
