/*
 * Shows a row of equally wide tab buttons on a glass surface and keeps one index as the selection.
 * A click runs a handler in the bar, which marks the tab first and then emits the signal, so a
 * listener already reads the new index. Setting the selection from code emits no signal of the
 * bar. Buttons measure and paint with the same label helper, so the size hint and the drawing
 * agree.
 */
#include "shared/controls/ControlTabs.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlGlass.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlPalette.h"
#include "shared/controls/ControlSymbol.h"

namespace olvani {

namespace {

QFont symbolFont() {
  return ControlFont::system(12, QFont::Medium);
}

QFont tabTitleFont() {
  return ControlFont::system(12, QFont::DemiBold);
}

// The symbol (at the symbol font's size) and the title, side by side.
QSizeF labelSize(const QString& title, const std::string& symbol) {
  QSizeF text = ControlLabel::measure(tabTitleFont(), title, "");
  if (!ControlSymbol::exists(symbol)) return text;
  double side = ControlSymbol::side(symbolFont());
  // The gap counts only when there is a symbol. A side of 14 and a title 40 wide give 14 + 7 + 40
  // = 61.
  return QSizeF(side + ControlTabButton::spacing + text.width(), std::max(side, text.height()));
}

}  // namespace

ControlTabButton::ControlTabButton(const QString& title, std::string symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
  ControlAccessibility::install();
  setText(title);
  setAccessibleName(title);
  // The layout disregards the hinted width, so a long title does not take more than its tab's
  // share. The bar's own size hint still adds up these widths.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

void ControlTabButton::setSelected(bool selected) {
  // The bar calls this on all its tabs at each selection, so unchanged ones leave here without a
  // repaint or an accessibility notice.
  if (selected == selected_) return;
  selected_ = selected;
  update();
  ControlAccessibility::stateChanged(this);
}

void ControlTabButton::addAccessibleState(QAccessible::State& state) const {
  state.selectable = true;
  state.selected = selected_;
}

QSize ControlTabButton::sizeHint() const {
  QSizeF label = labelSize(text(), symbol_);
  return QSize(static_cast<int>(std::ceil(label.width())),
               static_cast<int>(std::ceil(label.height() + 2 * verticalPadding)));
}

void ControlTabButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF area(rect());
  if (selected_) {
    QPainterPath shape;
    shape.addRoundedRect(area, radius, radius);
    painter.fillPath(shape, ControlPalette::withOpacity(ControlPalette::primary(), 0.09));
  }
  QColor colour = selected_ ? ControlPalette::primary() : ControlPalette::secondary();
  QSizeF label = labelSize(text(), symbol_);
  // Symbol, gap and title are centred as one group, not the title alone.
  double x = area.center().x() - label.width() / 2;
  QRectF row(x, area.top(), label.width(), area.height());
  if (ControlSymbol::exists(symbol_)) {
    double side = ControlSymbol::side(symbolFont());
    ControlSymbol::paint(painter, symbol_, QRectF(x, area.center().y() - side / 2, side, side), colour, QFont::Medium);
    // Moving the left edge keeps the right one, so the row left for the title is exactly its
    // measured width.
    row.setLeft(x + side + spacing);
  }
  ControlLabel::paint(painter, row, tabTitleFont(), text(), "", colour);
}

ControlTabs::ControlTabs(const std::vector<QString>& titles, const std::vector<std::string>& symbols, QWidget* parent)
    : QWidget(parent) {
  ControlAccessibility::install();
  setAccessibleName(QStringLiteral("Tabs"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(padding, padding, padding, padding);
  row->setSpacing(spacing);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    auto* tab = new ControlTabButton(titles[i], i < symbols.size() ? symbols[i] : std::string(), this);
    // Captured by value, so the handler keeps its own tab's index after the loop has moved on.
    int index = static_cast<int>(i);
    connect(tab, &QAbstractButton::clicked, this, [this, index] {
      setSelection(index);
      emit selectionChanged(index);
    });
    // The bar owns the tabs as their parent; the vector holds plain pointers to them. The equal
    // stretch of 1 divides the width evenly.
    row->addWidget(tab, 1);
    tabs_.push_back(tab);
  }
}

void ControlTabs::setSelection(int index) {
  selection_ = index;
  for (std::size_t i = 0; i < tabs_.size(); ++i) tabs_[i]->setSelected(static_cast<int>(i) == index);
}

QSize ControlTabs::sizeHint() const {
  int width = 0, height = 0;
  for (const ControlTabButton* tab : tabs_) {
    QSize hint = tab->sizeHint();
    width += hint.width();
    height = std::max(height, hint.height());
  }
  // There is one gap fewer than tabs. The check for an empty bar keeps the unsigned size from
  // wrapping below zero. Three tabs of 60 give 180 + 8, and 198 with the padding.
  if (!tabs_.empty()) width += static_cast<int>(spacing) * static_cast<int>(tabs_.size() - 1);
  return QSize(width + 2 * static_cast<int>(padding), height + 2 * static_cast<int>(padding));
}

void ControlTabs::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Pulled in by half a unit, so a line one unit wide along the edge stays inside the widget.
  ControlGlass::paint(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace olvani
