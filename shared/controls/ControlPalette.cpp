/*
 * Supplies the colours for painting and holds the accessibility settings shared by the whole
 * process. The brand colours are built once and kept, while the desktop's are read from the
 * application palette at each call, so a new theme takes effect at the next repaint.
 */
#include "shared/controls/ControlPalette.h"

#include <QGuiApplication>
#include <QPalette>

namespace olvani {

namespace {

// Judges the theme by its window colour: a lightness of 0.2 counts as dark, 0.9 as light.
bool darkAppearance() {
  return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

ControlEnvironment& environment() {
  static ControlEnvironment value;
  return value;
}

}  // namespace

// Function-local statics: the language makes their one-time creation safe when two threads ask
// first at once.
const QColor& ControlPalette::violet() {
  static const QColor colour = srgb(0.6, 0.45, 0.96);
  return colour;
}

const QColor& ControlPalette::cyan() {
  static const QColor colour = srgb(0.22, 0.76, 0.85);
  return colour;
}

const QColor& ControlPalette::purple() {
  static const QColor colour = srgb(0.38, 0.27, 0.78);
  return colour;
}

QColor ControlPalette::primary() {
  // Names the active group, so that text keeps its strength in an inactive window.
  return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

QColor ControlPalette::secondary() {
  return withOpacity(primary(), 0.5);
}

QColor ControlPalette::windowBackground() {
  return QGuiApplication::palette().color(QPalette::Active, QPalette::Window);
}

QColor ControlPalette::controlBackground() {
  return QGuiApplication::palette().color(QPalette::Active, QPalette::Base);
}

QColor ControlPalette::accent() {
  return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

QColor ControlPalette::systemGreen() {
  return darkAppearance() ? srgb(0.188, 0.820, 0.345) : srgb(0.204, 0.780, 0.349);
}

QColor ControlPalette::srgb(double red, double green, double blue) {
  return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue), 1.0f);
}

QColor ControlPalette::withOpacity(const QColor& colour, double opacity) {
  QColor result = colour;
  // Multiplying makes opacities add up in layers: a colour already at 0.5, taken at 0.5, ends at
  // 0.25.
  result.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
  return result;
}

QPen ControlPalette::outline(double opacity) {
  QPen pen(withOpacity(primary(), opacity), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  return pen;
}

ControlEnvironment ControlEnvironment::current() {
  // Returns a copy, so changing it has no effect until it is passed to set().
  return environment();
}

void ControlEnvironment::set(ControlEnvironment value) {
  environment() = value;
}

}  // namespace olvani
