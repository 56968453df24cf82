/*
 * Measures and draws a symbol and a title on one line. The static measure() and paint() do the
 * work for any caller's font and gap, while the widget only stores its values and passes them on.
 * Both functions test the symbol and take its side in the same way, so the room measured fits what
 * is drawn.
 */
#include "shared/controls/ControlLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "shared/controls/ControlPalette.h"
#include "shared/controls/ControlSymbol.h"

namespace olvani {

ControlLabel::ControlLabel(const QString& title, std::string symbol, const QFont& font, QWidget* parent)
    : QWidget(parent), title_(title), symbol_(std::move(symbol)), font_(font) {
  ControlAccessibility::install();
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ControlLabel::setTitle(const QString& title) {
  if (title == title_) return;
  title_ = title;
  setAccessibleName(title);
  // The size hint depends on the title, so the layout must be told; update() alone would repaint
  // at the old size.
  updateGeometry();
  update();
}

void ControlLabel::setSymbol(std::string symbol) {
  if (symbol == symbol_) return;
  symbol_ = std::move(symbol);
  updateGeometry();
  update();
}

QSizeF ControlLabel::measure(const QFont& font, const QString& title, std::string_view symbol, double gap) {
  QFontMetricsF metrics(font);
  double width = metrics.horizontalAdvance(title);
  double height = metrics.height();
  if (ControlSymbol::exists(symbol)) {
    double side = ControlSymbol::side(font);
    // The gap counts only when a title follows: a side of 14 with a title of 50 gives 70, the
    // symbol alone 14.
    width += side + (title.isEmpty() ? 0 : gap);
    height = std::max(height, side);
  }
  return QSizeF(width, height);
}

void ControlLabel::paint(QPainter& painter, const QRectF& box, const QFont& font, const QString& title,
                         std::string_view symbol, const QColor& colour, double gap) {
  double x = box.left();
  if (ControlSymbol::exists(symbol)) {
    double side = ControlSymbol::side(font);
    ControlSymbol::paint(painter, symbol, QRectF(x, box.center().y() - side / 2, side, side), colour,
                         static_cast<QFont::Weight>(font.weight()));
    x += side + gap;
  }
  // Keeps the caller's font and pen unchanged for whatever it draws next.
  painter.save();
  painter.setFont(font);
  painter.setPen(colour);
  // A box narrower than symbol and gap would give a negative width, so it stops at zero.
  painter.drawText(QRectF(x, box.top(), std::max(0.0, box.right() - x), box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
  painter.restore();
}

QSize ControlLabel::sizeHint() const {
  QSizeF size = measure(font_, title_, symbol_);
  return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

void ControlLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paint(painter, QRectF(rect()), font_, title_, symbol_, ControlPalette::primary());
}

}  // namespace olvani
