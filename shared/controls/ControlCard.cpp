/*
 * Stacks child widgets in a vertical layout over a painted rounded panel, whose opacities are
 * looked up from the accessibility settings at every paint.
 */
#include "shared/controls/ControlCard.h"

#include <QPainter>
#include <QPainterPath>

#include "shared/controls/ControlPalette.h"

namespace olvani {

ControlCard::ControlCard(const QString& name, QWidget* parent) : QWidget(parent) {
  ControlAccessibility::install();
  setAccessibleName(name);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // Constructed on the card, the layout becomes the card's own and is deleted with it.
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(padding, padding, padding, padding);
  content_->setSpacing(spacing);
}

void ControlCard::add(QWidget* widget, Qt::Alignment alignment) {
  // With no alignment given, the widget fills the column's width; the zero stretch claims no extra
  // share of height.
  content_->addWidget(widget, 0, alignment);
}

double ControlCard::backgroundOpacity() {
  return ControlEnvironment::current().reduceTransparency ? 1.0 : 0.9;
}

double ControlCard::outlineOpacity() {
  return ControlEnvironment::current().increasedContrast ? 0.35 : 0.07;
}

void ControlCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  painter.fillPath(shape, ControlPalette::withOpacity(ControlPalette::controlBackground(), backgroundOpacity()));
  painter.strokePath(shape, ControlPalette::outline(outlineOpacity()));
}

}  // namespace olvani
