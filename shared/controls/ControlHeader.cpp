/*
 * Paints the whole header in one widget, without child labels. sizeHint() and paintEvent() work
 * from the same three fonts and the same constants, so a change to the layout in one has to be
 * made in the other. Role and version are fixed at construction, which is why nothing here asks
 * for a new layout later.
 */
#include "shared/controls/ControlHeader.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlPalette.h"
#include "shared/controls/VeskMark.h"
#include "shared/foundation/ProductIdentity.h"

namespace olvani {

namespace {

const QString productName = QStringLiteral("Olvani");

QFont nameFont() {
  return ControlFont::system(20, QFont::DemiBold, ControlFont::Design::rounded);
}

QFont roleFont() {
  return ControlFont::system(11, QFont::Medium);
}

QFont versionFont() {
  return ControlFont::system(11, QFont::Normal, ControlFont::Design::monospaced);
}

}  // namespace

ControlHeader::ControlHeader(const QString& role, QWidget* parent)
    : QWidget(parent), role_(role), version_(QString::fromStdString(ProductIdentity::version())) {
  ControlAccessibility::install();
  setAccessibleName(productName + ", " + role_ + ", " + version_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ControlHeader::sizeHint() const {
  QFontMetricsF name(nameFont()), role(roleFont()), version(versionFont());
  double column = std::max(name.horizontalAdvance(productName), role.horizontalAdvance(role_));
  // The spacer counts as an item of its own, with spacing on both sides: a column of 90 and a
  // version of 40 give 40 + 10 + 90 + 10 + 8 + 10 + 40 = 208.
  double width = markSide + spacing + column + spacing + spacerMinimum + spacing + version.horizontalAdvance(version_);
  // The mark sets the least height, 40; larger text makes the header grow.
  double height = std::max(markSide, name.height() + titleSpacing + role.height());
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void ControlHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF area(rect());
  double middle = area.center().y();
  VeskMark::paint(painter, QRectF(0, middle - markSide / 2, markSide, markSide));

  QFontMetricsF name(nameFont()), role(roleFont()), version(versionFont());
  double column = name.height() + titleSpacing + role.height();
  double x = markSide + spacing;
  // Centres name and role as one block: in a header 50 high, a block of 40 starts at 25 - 20 = 5.
  double top = middle - column / 2;
  painter.setFont(nameFont());
  painter.setPen(ControlPalette::primary());
  painter.drawText(QRectF(x, top, area.width() - x, name.height()), Qt::AlignLeft | Qt::AlignVCenter, productName);
  painter.setFont(roleFont());
  painter.setPen(ControlPalette::secondary());
  painter.drawText(QRectF(x, top + name.height() + titleSpacing, area.width() - x, role.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, role_);
  painter.setFont(versionFont());
  // Still uses the secondary pen set for the role.
  painter.drawText(QRectF(0, middle - version.height() / 2, area.width(), version.height()),
                   Qt::AlignRight | Qt::AlignVCenter, version_);
}

}  // namespace olvani
