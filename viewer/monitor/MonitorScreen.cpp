/*
 * Turns the monitor's state into words and paints them. describe() decides what is said and
 * paint() where it goes, so the wording can be checked without a painter. Each paint reads the
 * state afresh, fills the window with black and stops there for a dark phase. Otherwise it draws
 * the cached backdrop and then the labels, in design coordinates that a painter transform maps to
 * the window. The two rows are laid out first, because the centre block is placed in the space
 * between them.
 */
#include "viewer/monitor/MonitorScreen.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/TextLookup.h"
#include "viewer/monitor/MonitorAurora.h"

namespace olvani {

namespace {

using Phase = MonitorStandby::Phase;

constexpr double sidePadding = 60, endPadding = 44;

QColor white(double opacity) {
  QColor color(Qt::white);
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

QFont font(double size, QFont::Weight weight, bool monospaced = false, double tracking = 0) {
  QFont font = QFontDatabase::systemFont(monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
  // Qt accepts only pixel sizes above zero, so a tiny size is raised to 1.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  font.setWeight(weight);
  if (tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
  return font;
}

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

const QImage& aurora() {
  // Rendered once, on first use, and kept for the life of the process; windows of different sizes
  // scale this same image.
  static const QImage image = MonitorAurora{QColor::fromRgbF(0.48f, 0.19f, 1.0f), QColor::fromRgbF(0.12f, 0.36f, 1.0f),
                                            QColor::fromRgbF(0.22f, 0.85f, 1.0f)}
                                  .render();
  return image;
}

// The moon symbol beside the countdown: a crescent the height of the text.
void drawMoon(QPainter& painter, QRectF box, const QColor& color) {
  // The disc takes the shorter side of the box and is centred vertically, so a caller can pass the
  // full row height and still get a small moon.
  double d = std::min(box.width(), box.height());
  QRectF disc(box.left(), box.center().y() - d / 2, d, d);
  QPainterPath moon;
  moon.addEllipse(disc);
  QPainterPath bite;
  // A second disc of the same size, moved right and up, is cut out of the first. With a diameter
  // of 10 it moves by 3.8 and 2.2, leaving a crescent open to the upper right.
  bite.addEllipse(disc.translated(d * 0.38, -d * 0.22));
  // Saved and restored so that the caller's pen and brush survive; the countdown is drawn next
  // with the pen set before the moon.
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawPath(moon.subtracted(bite));
  painter.restore();
}

}  // namespace

std::string MonitorScreen::countdownText(int seconds) {
  // A negative count reads "00:00". Minutes are not capped: 6000 seconds give "100:00", which
  // still fits the buffer.
  seconds = std::max(seconds, 0);
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%02d:%02d", seconds / 60, seconds % 60);
  return buffer;
}

MonitorScreen::Description MonitorScreen::describe(const MonitorScreenState& state) {
  Description description;
  Phase phase = state.phase();
  description.lit = phase != Phase::stopped && phase != Phase::standby;
  // A dark phase returns with all texts empty, even when the state has a problem or a countdown.
  if (!description.lit) return description;
  description.name = ProductIdentity::name;
  // Works byte by byte. The unsigned char parameter matters, because toupper is undefined for
  // negative values other than EOF.
  std::transform(description.name.begin(), description.name.end(), description.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // A problem comes before the phase, so it is shown even while connecting. Connecting itself has
  // no detail, and the cable only chooses between the two "No signal" hints.
  if (const auto& problem = state.problem()) {
    description.title = L("Check display");
    description.detail = *problem;
  } else if (phase == Phase::connecting) {
    description.title = L("Connecting");
  } else {
    description.title = L("No signal");
    description.detail = state.cable() ? L("Cable connected. Open Olvani on your Mac.")
                                       : L("Connect your Mac with one cable: USB-C on your Mac, USB-A or USB-C "
                                           "(Thunderbolt) on the back of this iMac.");
  }
  if (const auto& seconds = state.seconds()) description.countdown = L("Sleep in %@", countdownText(*seconds));
  description.keyCap = L("esc");
  description.keyLabel = L("Controls");
  return description;
}

MonitorScreen::Scales MonitorScreen::scales(QSizeF size) {
  // For a 1920 x 1080 window the ratios are about 1.33 and 1.2: the backdrop takes the larger and
  // overflows, the labels take the smaller and stay inside.
  double wide = size.width() / designWidth, high = size.height() / designHeight;
  return {std::max(wide, high), std::min(wide, high)};
}

const QImage& MonitorScreen::backdrop(QSize size) const {
  // The source image never changes, so the size alone tells whether the cached copy still fits.
  // Repaints for a countdown tick skip the smooth scaling.
  if (backdrop_.size() != size) {
    double fill = scales(size).fill;
    // Rounded up, so a fraction of a pixel does not leave the scaled image short of the window.
    // For 1920 x 1080 it becomes 1920 x 1200, and the copy below cuts 60 rows from the top and 60
    // from the bottom.
    QImage scaled = aurora().scaled(QSize(int(std::ceil(designWidth * fill)), int(std::ceil(designHeight * fill))),
                                    Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Centred and clipped at the window's edges.
    backdrop_ = scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2, size.width(),
                            size.height());
  }
  return backdrop_;
}

void MonitorScreen::paint(QPainter& painter, QSize size) const {
  painter.fillRect(QRect(QPoint(0, 0), size), Qt::black);
  Description d = describe(state_);
  // The black fill is already done, so a dark screen needs nothing more. An empty size must not
  // reach the scaling.
  if (!d.lit || size.isEmpty()) return;
  painter.drawImage(QPoint(0, 0), backdrop(size));

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  double fit = scales(size).fit;
  // Moves the origin to the window's centre, scales, then moves back by half the canvas, so the
  // design point (720, 450) lands in the middle. At 1920 x 1080 the canvas is 1728 wide, which
  // leaves 96 pixels free on each side.
  painter.translate(size.width() / 2.0, size.height() / 2.0);
  painter.scale(fit, fit);
  painter.translate(-designWidth / 2, -designHeight / 2);
  const QRectF content(sidePadding, endPadding, designWidth - 2 * sidePadding, designHeight - 2 * endPadding);

  // Top row: the product name at the left.
  QFont nameFont = font(11, QFont::Medium, false, 5);
  painter.setFont(nameFont);
  painter.setPen(white(0.45));
  QFontMetricsF nameMetrics(nameFont);
  painter.drawText(QRectF(content.left(), content.top(), content.width(), nameMetrics.height()),
                   Qt::AlignLeft | Qt::AlignTop, text(d.name));

  // Bottom row: the countdown at the left, the Escape hint at the right.
  QFont smallFont = font(11, QFont::Normal);
  // A fixed-width font keeps the countdown from shifting as its digits change.
  QFont countdownFont = font(11, QFont::Normal, true);
  QFont capFont = font(10, QFont::Medium, true);
  // The row is as tall as the larger of the label and the key cap, whose frame adds 3 above and 3
  // below its text.
  double rowHeight = std::max(QFontMetricsF(smallFont).height(), QFontMetricsF(capFont).height() + 6);
  QRectF bottom(content.left(), content.bottom() - rowHeight, content.width(), rowHeight);
  painter.setPen(white(0.4));
  if (d.countdown) {
    // Sized from the capital letters rather than the line height, so the moon matches the digits
    // beside it.
    double moonSize = QFontMetricsF(countdownFont).capHeight() * 1.15;
    drawMoon(painter, QRectF(bottom.left(), bottom.top(), moonSize, bottom.height()), white(0.4));
    painter.setFont(countdownFont);
    painter.drawText(QRectF(bottom.left() + moonSize + 8, bottom.top(), bottom.width(), bottom.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text(*d.countdown));
  }
  painter.setFont(smallFont);
  // The right side is built from the edge inwards: the label is measured first, and the key cap
  // then ends 8 to the left of it.
  double labelWidth = QFontMetricsF(smallFont).horizontalAdvance(text(d.keyLabel));
  painter.drawText(QRectF(bottom.right() - labelWidth, bottom.top(), labelWidth, bottom.height()),
                   Qt::AlignRight | Qt::AlignVCenter, text(d.keyLabel));
  QFontMetricsF capMetrics(capFont);
  QSizeF capSize(capMetrics.horizontalAdvance(text(d.keyCap)) + 12, capMetrics.height() + 6);
  QRectF cap(bottom.right() - labelWidth - 8 - capSize.width(), bottom.center().y() - capSize.height() / 2,
             capSize.width(), capSize.height());
  painter.setPen(QPen(white(0.15), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(cap, 4, 4);
  painter.setFont(capFont);
  painter.setPen(white(0.4));
  painter.drawText(cap, Qt::AlignCenter, text(d.keyCap));

  // The centre block, between the two rows and raised by 64.
  QFont titleFont = font(68, QFont::Light, false, -2.5);
  QFontMetricsF titleMetrics(titleFont);
  // Read from the state, because the description does not say whether its detail is a hint or a
  // problem; a problem is set slightly smaller and brighter.
  bool problem = state_.problem().has_value();
  QFont detailFont = font(problem ? 15 : 16, QFont::Normal);
  QRectF detailBox;
  if (d.detail) {
    // Measured with the same width of 600 and the same wrapping as the drawing below. The height
    // of 10000 leaves room for long texts, and only the resulting height is used.
    detailBox = QFontMetricsF(detailFont)
                    .boundingRect(QRectF(0, 0, 600, 10000), Qt::AlignHCenter | Qt::TextWordWrap, text(*d.detail));
  }
  // The gap of 18 counts only when there is a detail, so a lone title is centred by its own
  // height.
  double blockHeight = titleMetrics.height() + (d.detail ? 18 + detailBox.height() : 0);
  double top = content.top() + nameMetrics.height();
  double free = bottom.top() - top;
  // With the top at 60, 780 free and a block of 120, the centred position is 390, and raising it
  // by 64 gives 326.
  double blockTop = top + (free - blockHeight) / 2 - 64;
  painter.setFont(titleFont);
  painter.setPen(white(0.95));
  painter.drawText(QRectF(content.left(), blockTop, content.width(), titleMetrics.height()), Qt::AlignCenter,
                   text(d.title));
  if (d.detail) {
    painter.setFont(detailFont);
    painter.setPen(white(problem ? 0.55 : 0.5));
    painter.drawText(QRectF(designWidth / 2 - 300, blockTop + titleMetrics.height() + 18, 600, detailBox.height()),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text(*d.detail));
  }
  // Undoes the transform, hints, fonts and pens, so the caller gets its painter back as it was.
  painter.restore();
}

}  // namespace olvani
