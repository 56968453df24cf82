/*
 * Builds a collapsible section from a painted header button and a body widget that holds the
 * caller's content. A click on the header reaches toggle(), which flips the header's flag and then
 * gives the body the same visibility. That flag is the one record of the state: the section reads
 * it back from the header, and the header paints and reports itself from it. Calling setExpanded()
 * on the header changes only the header, since the body follows in toggle().
 */
#include "shared/controls/ControlDisclosure.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "shared/controls/ControlFocusRing.h"
#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlPalette.h"
#include "shared/controls/ControlSymbol.h"
#include "shared/foundation/TextLookup.h"

namespace olvani {

namespace {

QFont chevronFont() {
  return ControlFont::system(11, QFont::DemiBold);
}

QFont disclosureTitleFont() {
  return ControlFont::system(13, QFont::Medium);
}

}  // namespace

ControlDisclosureHeader::ControlDisclosureHeader(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  ControlAccessibility::install();
  setText(title);
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  // Starts recording how focus arrives; without this the ring would never show on the header.
  ControlFocusRing::follow(this);
}

void ControlDisclosureHeader::setTitle(const QString& title) {
  if (title == text()) return;
  setText(title);
  setAccessibleName(title);
  update();
}

// A repeated value returns early, so it sends no accessibility notices. The flag is stored before
// the notices because a listener may read the state back while handling them.
void ControlDisclosureHeader::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  update();
  ControlAccessibility::stateChanged(this);
  ControlAccessibility::valueChanged(this);
}

void ControlDisclosureHeader::addAccessibleState(QAccessible::State& state) const {
  state.expandable = true;
  state.expanded = expanded_;
  state.collapsed = !expanded_;
}

QString ControlDisclosureHeader::accessibleValue() const {
  return QString::fromStdString(expanded_ ? L("Expanded") : L("Collapsed"));
}

QSize ControlDisclosureHeader::sizeHint() const {
  QFontMetricsF title(disclosureTitleFont());
  double chevron = ControlSymbol::side(chevronFont());
  // The taller of title and chevron sets the row: a title 16 high beside a chevron 13 high gives
  // 16 + 2 * 8 = 32.
  double height = std::max({title.height(), chevron}) + 2 * verticalPadding;
  double width = chevronFrame + spacing + title.horizontalAdvance(text());
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void ControlDisclosureHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF area(rect());
  QColor colour = ControlPalette::primary();
  // Capping the symbol at the frame and centring it there keeps the title's start at 13 + 10 = 23,
  // whatever size the symbol has.
  double side = std::min(ControlSymbol::side(chevronFont()), chevronFrame);
  ControlSymbol::paint(painter, chevron(), QRectF((chevronFrame - side) / 2, area.center().y() - side / 2, side, side),
                       colour, QFont::DemiBold);
  double x = chevronFrame + spacing;
  ControlLabel::paint(painter, QRectF(x, area.top(), area.width() - x, area.height()), disclosureTitleFont(), text(),
                      "", colour);
  // The row has no drawn outline of its own: the ring is a rounded rectangle around all of it.
  QPainterPath row;
  row.addRoundedRect(area, focusRadius, focusRadius);
  ControlFocusRing::paintIfShown(*this, painter, row, false);
}

ControlDisclosure::ControlDisclosure(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
  ControlAccessibility::install();
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  header_ = new ControlDisclosureHeader(title, this);
  stack->addWidget(header_);

  body_ = new QWidget(this);
  body_->setAccessibleName(title);
  auto* bodyLayout = new QVBoxLayout(body_);
  // The gap is the body's own top margin rather than spacing in the stack, so it disappears with
  // the body on collapse.
  bodyLayout->setContentsMargins(0, contentSpacing, 0, 0);
  bodyLayout->setSpacing(0);
  // The body owns the content from here on and hides it along with itself. The content must not be
  // null.
  content_->setParent(body_);
  bodyLayout->addWidget(content_);
  // Matches the header's initial collapsed flag; both must start out in agreement.
  body_->setVisible(false);
  stack->addWidget(body_);

  // The clicked signal also comes from the keyboard and from click(), so those toggle the section
  // too.
  connect(header_, &QAbstractButton::clicked, this, &ControlDisclosure::toggle);
}

void ControlDisclosure::setTitle(const QString& title) {
  setAccessibleName(title);
  body_->setAccessibleName(title);
  header_->setTitle(title);
}

void ControlDisclosure::toggle() {
  bool expanded = !header_->expanded();
  header_->setExpanded(expanded);
  body_->setVisible(expanded);
}

}  // namespace olvani
