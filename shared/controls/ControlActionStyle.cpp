/*
 * Sizes and paints the kit's buttons. The size hint and the painting measure the label with the
 * same font, text and symbol, so at its hinted size a button shows the label centred with its full
 * padding. Clicks, keys and the pressed state are left to QAbstractButton.
 */
#include "shared/controls/ControlActionStyle.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shared/controls/ControlFocusRing.h"
#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlPalette.h"

namespace olvani {

double ControlActionStyle::opacity(bool enabled, bool pressed) {
  if (!enabled) return 0.4;
  return pressed ? 0.7 : 1.0;
}

QFont ControlActionStyle::font() {
  return ControlFont::system(13, QFont::DemiBold);
}

ControlActionButton::ControlActionButton(const QString& title, bool prominent, QWidget* parent, std::string symbol)
    : QAbstractButton(parent), prominent_(prominent), symbol_(std::move(symbol)) {
  ControlAccessibility::install();
  setText(title);
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  ControlFocusRing::follow(this);
}

void ControlActionButton::setTitle(const QString& title) {
  if (title == text()) return;
  setText(title);
  setAccessibleName(title);
  // The fixed size policy ties the button to its size hint, so layouts must be told that the hint
  // may have changed.
  updateGeometry();
}

QSize ControlActionButton::sizeHint() const {
  QSizeF label = ControlLabel::measure(ControlActionStyle::font(), text(), symbol_);
  // Rounded up so the label is not squeezed: a label 60.2 wide gives 60.2 + 34 = 94.2, hence 95.
  return QSize(static_cast<int>(std::ceil(label.width() + 2 * ControlActionStyle::horizontalPadding)),
               static_cast<int>(std::ceil(label.height() + 2 * ControlActionStyle::verticalPadding)));
}

void ControlActionButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) ControlAccessibility::stateChanged(this);
  QAbstractButton::changeEvent(event);
}

void ControlActionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Set before anything is drawn, so that background, outline and label fade alike.
  painter.setOpacity(drawnOpacity());
  QPainterPath shape;
  // The half-unit inset keeps a one-unit outline inside the widget instead of losing its outer
  // half at the edge.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), ControlActionStyle::radius,
                       ControlActionStyle::radius);
  painter.fillPath(
      shape, prominent_ ? ControlPalette::purple() : ControlPalette::withOpacity(ControlPalette::primary(), 0.07));
  painter.strokePath(shape, ControlPalette::outline(0.06));

  QSizeF label = ControlLabel::measure(ControlActionStyle::font(), text(), symbol_);
  QRectF box(QPointF(0, 0), label);
  box.moveCenter(QRectF(rect()).center());
  ControlLabel::paint(painter, box, ControlActionStyle::font(), text(), symbol_,
                      prominent_ ? QColor(Qt::white) : ControlPalette::primary());
  ControlFocusRing::paintIfShown(*this, painter, shape, prominent_);
}

ControlPrimaryAction::ControlPrimaryAction(const QString& title, std::string symbol, std::function<void()> action,
                                           QWidget* parent)
    : ControlActionButton(title, true, parent, std::move(symbol)) {
  // The connection owns the action, which goes with the button; an empty one makes a click do
  // nothing.
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

}  // namespace olvani
