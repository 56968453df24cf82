/*
 * Shows a symbol and title in a capsule sized to fit them. set() replaces all three values
 * together, and the next paint picks the colour from the active flag. ControlLabel measures and
 * draws the text, so the padding added in sizeHint() must equal the padding removed in
 * paintEvent().
 */
#include "shared/controls/ControlStatus.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlPalette.h"

namespace olvani {

namespace {

QFont statusFont() {
  return ControlFont::system(12, QFont::DemiBold);
}

}  // namespace

ControlStatus::ControlStatus(const QString& title, std::string symbol, bool active, QWidget* parent)
    : QWidget(parent), title_(title), symbol_(std::move(symbol)), active_(active) {
  ControlAccessibility::install();
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ControlStatus::set(const QString& title, std::string symbol, bool active) {
  if (title == title_ && symbol == symbol_ && active == active_) return;
  // Compared before title_ is overwritten, as afterwards the two would be equal.
  bool renamed = title != title_;
  title_ = title;
  symbol_ = std::move(symbol);
  active_ = active;
  if (renamed) setAccessibleName(title);
  updateGeometry();
  update();
}

QColor ControlStatus::foreground() const {
  return active_ ? ControlPalette::systemGreen() : ControlPalette::secondary();
}

QSize ControlStatus::sizeHint() const {
  QSizeF label = ControlLabel::measure(statusFont(), title_, symbol_);
  // A label of 60.2 by 15 gives 84.2 by 29, rounded up to 85 by 29 so nothing is cut.
  return QSize(static_cast<int>(std::ceil(label.width() + 2 * horizontalPadding)),
               static_cast<int>(std::ceil(label.height() + 2 * verticalPadding)));
}

void ControlStatus::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF area(rect());
  QPainterPath capsule;
  // A radius of half the height turns both ends into half circles.
  capsule.addRoundedRect(area, area.height() / 2, area.height() / 2);
  painter.fillPath(capsule, ControlPalette::withOpacity(ControlPalette::primary(), 0.05));
  ControlLabel::paint(painter, area.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding),
                      statusFont(), title_, symbol_, foreground());
}

}  // namespace olvani
