/*
 * Wraps a text to the widget's width and draws it. Measuring and painting share one layout
 * routine, so the height reported for a width is the height the drawn lines take. The layout is
 * rebuilt at each call and not cached. Setters that can change the size also notify the parent
 * layout, while those for tone and alignment just repaint.
 */
#include "shared/controls/ControlText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "shared/controls/ControlPalette.h"

namespace olvani {

namespace {

// QTextLayout breaks lines only at the Unicode line separator.
QString withLineSeparators(QString text) {
  text.replace(QChar('\n'), QChar(QChar::LineSeparator));
  return text;
}

}  // namespace

ControlText::ControlText(const QString& text, const QFont& font, Tone tone, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), tone_(tone) {
  ControlAccessibility::install();
  setAccessibleName(text);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ControlText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void ControlText::setTone(Tone tone) {
  tone_ = tone;
  update();
}

void ControlText::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void ControlText::setLineSpacing(double spacing) {
  lineSpacing_ = spacing;
  updateGeometry();
  update();
}

double ControlText::layOut(QTextLayout& layout, double width) const {
  QTextOption option;
  // A word too long for the line is broken inside rather than running past the edge.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setAlignment(alignment_);
  layout.setText(withLineSeparators(text_));
  layout.setFont(font_);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  bool first = true;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width must be set before the height is read and the next line is created, since it
    // decides how much text this line takes.
    line.setLineWidth(width);
    // Spacing goes between lines, not before the first or after the last. Three lines of 16 with a
    // spacing of 4 give 56.
    if (!first) y += lineSpacing_;
    line.setPosition(QPointF(0, y));
    y += line.height();
    first = false;
  }
  layout.endLayout();
  return y;
}

int ControlText::heightForWidth(int width) const {
  // An empty text takes no room at all, not the height of a blank line.
  if (text_.isEmpty()) return 0;
  QTextLayout layout;
  return static_cast<int>(std::ceil(layOut(layout, std::max(width, 1))));
}

QSize ControlText::sizeHint() const {
  QFontMetricsF metrics(font_);
  double widest = 0;
  // The preferred width is that of the longest line as written, so the text wraps only when it
  // gets less.
  for (const QString& line : text_.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
  int width = static_cast<int>(std::ceil(widest));
  return QSize(width, heightForWidth(width));
}

// Layouts ask heightForWidth for the height at the width they give.
QSize ControlText::minimumSizeHint() const {
  return QSize(0, 0);
}

void ControlText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(tone_ == Tone::primary ? ControlPalette::primary() : ControlPalette::secondary());
  QTextLayout layout;
  layOut(layout, width());
  layout.draw(&painter, QPointF(0, 0));
}

}  // namespace olvani
