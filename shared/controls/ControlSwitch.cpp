/*
 * Paints a titled switch on top of a checkable QAbstractButton. The base class keeps the checked
 * state, handles mouse and keyboard and asks for repaints; paintEvent() only turns the checked,
 * pressed and enabled states into a picture. Each change of the checked state is also passed on to
 * assistive technology.
 */
#include "shared/controls/ControlSwitch.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "shared/controls/ControlFocusRing.h"
#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlPalette.h"

namespace olvani {

namespace {

QFont switchTitleFont() {
  return ControlFont::system(13, QFont::Medium);
}

}  // namespace

ControlSwitch::ControlSwitch(const QString& title, bool on, QWidget* parent) : QAbstractButton(parent) {
  ControlAccessibility::install();
  setCheckable(true);
  setChecked(on);
  setText(title);
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  ControlFocusRing::follow(this);
  // Connected after setChecked() above, so the initial value is not announced; later changes are,
  // whether made by the user or by code.
  connect(this, &QAbstractButton::toggled, this, [this] { ControlAccessibility::stateChanged(this); });
}

void ControlSwitch::addAccessibleState(QAccessible::State& state) const {
  state.checkable = true;
  state.checked = isChecked();
}

QSize ControlSwitch::sizeHint() const {
  QFontMetricsF metrics(switchTitleFont());
  double width = metrics.horizontalAdvance(text()) + minimumGap + trackWidth;
  double height = std::max(trackHeight, metrics.height());
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void ControlSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Set on the painter, so title, track and knob dim together.
  painter.setOpacity(isEnabled() ? 1.0 : 0.4);
  QRectF area(rect());
  QRectF track(area.right() - trackWidth, area.center().y() - trackHeight / 2, trackWidth, trackHeight);
  ControlLabel::paint(painter, QRectF(0, 0, track.left() - minimumGap, area.height()), switchTitleFont(), text(), "",
                      ControlPalette::primary());

  QPainterPath trackShape;
  trackShape.addRoundedRect(track, trackHeight / 2, trackHeight / 2);
  painter.fillPath(trackShape, isChecked() ? ControlPalette::accent()
                                           : ControlPalette::withOpacity(ControlPalette::primary(), 0.12));
  // Lies over either fill, so a press shows both on and off.
  if (isDown()) painter.fillPath(trackShape, ControlPalette::withOpacity(ControlPalette::primary(), 0.1));

  double knob = trackHeight - 2 * knobInset;
  // The knob keeps the same inset at either end. For instance, with a track from 100 to 136, an
  // inset of 2 and a knob of 16, it starts at 118 when on and at 102 when off.
  double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
  QRectF knobRect(x, track.top() + knobInset, knob, knob);
  painter.setPen(QPen(ControlPalette::withOpacity(Qt::black, 0.12), 0.5));
  painter.setBrush(Qt::white);
  painter.drawEllipse(knobRect);
  // Follows the track rather than the whole widget, and comes last so that the fills do not cover
  // it.
  ControlFocusRing::paintIfShown(*this, painter, trackShape, true);
}

}  // namespace olvani
