/*
 * Turns a symbol name into vector paths and draws them in one colour, scaled from a unit square to
 * the requested box. A fixed table pairs a name with the function that builds its paths, afresh at
 * each paint. The existence check and the painting go through the same lookup, so they agree on
 * which names are known. Fills come first, with a knockout cut out of them where there is one, and
 * strokes go on top. Nothing is kept between calls.
 */
#include "shared/controls/ControlSymbol.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <algorithm>
#include <array>
#include <cmath>

namespace olvani {

namespace {

// A symbol on the unit square, y down: lines to stroke and shapes to fill. `knockout` is
// stroked out of the filled shapes (the check in a filled circle).
struct Shape {
  QPainterPath strokes;
  QPainterPath fills;
  QPainterPath knockout;
};

QPainterPath circle(double x, double y, double r) {
  QPainterPath path;
  path.addEllipse(QPointF(x, y), r, r);
  return path;
}

// Joins the points with straight lines and leaves the path open; a caller that needs a closed
// outline closes it itself, as the triangle does.
QPainterPath polyline(std::initializer_list<QPointF> points) {
  QPainterPath path;
  bool first = true;
  for (const QPointF& p : points) {
    if (first) {
      path.moveTo(p);
    } else {
      path.lineTo(p);
    }
    first = false;
  }
  return path;
}

QPainterPath checkmark() {
  return polyline({{0.3, 0.52}, {0.44, 0.66}, {0.7, 0.36}});
}

Shape display() {
  Shape s;
  s.strokes.addRoundedRect(QRectF(0.06, 0.12, 0.88, 0.6), 0.08, 0.08);
  s.strokes.addPath(polyline({{0.5, 0.72}, {0.5, 0.86}}));
  s.strokes.addPath(polyline({{0.3, 0.88}, {0.7, 0.88}}));
  return s;
}

Shape questionmarkCircle() {
  Shape s;
  // A stroke spreads half its width to both sides of the path. At the heaviest width, 0.115, the
  // ring reaches 0.44 + 0.0575 = 0.4975 from the centre and just stays within the unit square.
  s.strokes.addPath(circle(0.5, 0.5, 0.44));
  QPainterPath hook;
  hook.moveTo(0.37, 0.39);
  hook.cubicTo(0.37, 0.23, 0.63, 0.23, 0.63, 0.39);
  hook.cubicTo(0.63, 0.5, 0.5, 0.49, 0.5, 0.6);
  s.strokes.addPath(hook);
  s.fills.addPath(circle(0.5, 0.73, 0.05));
  return s;
}

Shape expandArrows() {
  Shape s;
  s.strokes.addPath(polyline({{0.44, 0.44}, {0.18, 0.18}}));
  s.strokes.addPath(polyline({{0.18, 0.42}, {0.18, 0.18}, {0.42, 0.18}}));
  s.strokes.addPath(polyline({{0.56, 0.56}, {0.82, 0.82}}));
  s.strokes.addPath(polyline({{0.82, 0.58}, {0.82, 0.82}, {0.58, 0.82}}));
  return s;
}

Shape checkmarkCircle() {
  Shape s;
  s.strokes.addPath(circle(0.5, 0.5, 0.44));
  s.strokes.addPath(checkmark());
  return s;
}

Shape checkmarkCircleFill() {
  Shape s;
  s.fills.addPath(circle(0.5, 0.5, 0.47));
  // The check goes into the knockout and the strokes stay empty, so the painting cuts it out of
  // the disc and skips the stroke step.
  s.knockout = checkmark();
  return s;
}

Shape exclamationmarkTriangle() {
  Shape s;
  QPainterPath triangle = polyline({{0.5, 0.1}, {0.93, 0.86}, {0.07, 0.86}});
  triangle.closeSubpath();
  s.strokes.addPath(triangle);
  s.strokes.addPath(polyline({{0.5, 0.38}, {0.5, 0.6}}));
  s.fills.addPath(circle(0.5, 0.73, 0.05));
  return s;
}

Shape moon() {
  Shape s;
  // Subtracting the areas gives one closed crescent outline. Adding both circles as strokes would
  // show their overlapping rings instead.
  s.strokes = circle(0.48, 0.52, 0.4).subtracted(circle(0.7, 0.34, 0.33));
  return s;
}

Shape keyboard() {
  Shape s;
  s.strokes.addRoundedRect(QRectF(0.04, 0.22, 0.92, 0.56), 0.1, 0.1);
  for (double x : {0.2, 0.35, 0.5, 0.65, 0.8}) s.fills.addPath(circle(x, 0.38, 0.04));
  for (double x : {0.27, 0.42, 0.57, 0.72}) s.fills.addPath(circle(x, 0.52, 0.04));
  s.strokes.addPath(polyline({{0.3, 0.66}, {0.7, 0.66}}));
  return s;
}

Shape power() {
  Shape s;
  QRectF ring(0.14, 0.19, 0.72, 0.72);
  QPainterPath arc;
  // Without this move the arc would be joined to the origin by a line. Angles run counterclockwise
  // from three o'clock: starting at 120 and sweeping 300 ends at 420, that is 60, which leaves a
  // gap of 60 degrees at the top for the vertical bar.
  arc.arcMoveTo(ring, 120);
  arc.arcTo(ring, 120, 300);
  s.strokes.addPath(arc);
  s.strokes.addPath(polyline({{0.5, 0.08}, {0.5, 0.5}}));
  return s;
}

Shape lockShield() {
  Shape s;
  QPainterPath shield;
  shield.moveTo(0.5, 0.06);
  shield.lineTo(0.86, 0.2);
  shield.lineTo(0.86, 0.48);
  shield.cubicTo(0.86, 0.72, 0.68, 0.86, 0.5, 0.95);
  shield.cubicTo(0.32, 0.86, 0.14, 0.72, 0.14, 0.48);
  shield.lineTo(0.14, 0.2);
  shield.closeSubpath();
  s.strokes.addPath(shield);
  s.fills.addRoundedRect(QRectF(0.37, 0.46, 0.26, 0.22), 0.03, 0.03);
  QPainterPath shackle;
  shackle.moveTo(0.42, 0.47);
  shackle.lineTo(0.42, 0.38);
  // The box is centred at y 0.38, so the arc begins where the left line ends, at (0.42, 0.38). The
  // negative sweep takes it clockwise over the top to (0.58, 0.38).
  shackle.arcTo(QRectF(0.42, 0.3, 0.16, 0.16), 180, -180);
  shackle.lineTo(0.58, 0.47);
  s.strokes.addPath(shackle);
  return s;
}

Shape hourglass() {
  Shape s;
  s.strokes.addPath(polyline({{0.25, 0.08}, {0.75, 0.08}}));
  s.strokes.addPath(polyline({{0.25, 0.92}, {0.75, 0.92}}));
  s.strokes.addPath(polyline({{0.31, 0.08}, {0.31, 0.24}, {0.5, 0.5}, {0.31, 0.76}, {0.31, 0.92}}));
  s.strokes.addPath(polyline({{0.69, 0.08}, {0.69, 0.24}, {0.5, 0.5}, {0.69, 0.76}, {0.69, 0.92}}));
  return s;
}

Shape chevronRight() {
  Shape s;
  s.strokes = polyline({{0.36, 0.16}, {0.66, 0.5}, {0.36, 0.84}});
  return s;
}

Shape chevronDown() {
  Shape s;
  s.strokes = polyline({{0.16, 0.36}, {0.5, 0.66}, {0.84, 0.36}});
  return s;
}

struct Entry {
  std::string_view name;
  Shape (*make)();
};

// The count must match the rows. Too many rows do not compile; too few leave an entry with an
// empty name and a null function, which a lookup of an empty name would then find and call.
constexpr std::array<Entry, 13> symbols{{
    {"display", display},
    {"questionmark.circle", questionmarkCircle},
    {"arrow.up.left.and.arrow.down.right", expandArrows},
    {"checkmark.circle", checkmarkCircle},
    {"checkmark.circle.fill", checkmarkCircleFill},
    {"exclamationmark.triangle", exclamationmarkTriangle},
    {"moon", moon},
    {"keyboard", keyboard},
    {"power", power},
    {"lock.shield", lockShield},
    {"hourglass", hourglass},
    {"chevron.right", chevronRight},
    {"chevron.down", chevronDown},
}};

// Compares names exactly, including case. The result points into the static table, so it stays
// valid and nobody frees it; it is null for an unknown name.
const Entry* find(std::string_view name) {
  auto it = std::find_if(symbols.begin(), symbols.end(), [&](const Entry& e) { return e.name == name; });
  return it == symbols.end() ? nullptr : &*it;
}

// Stroke width on the unit square for the weight of the text beside the symbol.
double strokeWidth(QFont::Weight weight) {
  // The heaviest weight is tested first, so a weight between two steps takes the lower one.
  // DemiBold on a symbol of side 20 gives strokes 2 wide.
  if (weight >= QFont::Bold) return 0.115;
  if (weight >= QFont::DemiBold) return 0.1;
  if (weight >= QFont::Medium) return 0.085;
  return 0.075;
}

}  // namespace

bool ControlSymbol::exists(std::string_view name) {
  return find(name) != nullptr;
}

double ControlSymbol::side(const QFont& font) {
  // A font set in points reports a pixel size of -1, so the rounded point size is used instead. A
  // size of 12 gives 13.8, rounded to a side of 14.
  int size = font.pixelSize() > 0 ? font.pixelSize() : static_cast<int>(std::lround(font.pointSizeF()));
  return std::round(size * 1.15);
}

void ControlSymbol::paint(QPainter& painter, std::string_view name, const QRectF& box, const QColor& colour,
                          QFont::Weight weight) {
  const Entry* entry = find(name);
  double side = std::min(box.width(), box.height());
  // Leaves before the painter is touched. An empty box would also make the scale below degenerate.
  if (!entry || side <= 0) return;
  Shape shape = entry->make();
  double width = strokeWidth(weight);

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Moving before scaling keeps the offset in the caller's units. A box 30 wide and 20 high gives
  // a side of 20, placed 5 from the left edge.
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side, side);
  if (!shape.fills.isEmpty()) {
    QPainterPath fills = shape.fills;
    if (!shape.knockout.isEmpty()) {
      QPainterPathStroker stroker;
      // The cut is a tenth wider than a stroke of the same weight. The stroker turns the line into
      // an area, because subtraction works on areas and not on open lines.
      stroker.setWidth(width * 1.1);
      stroker.setCapStyle(Qt::RoundCap);
      stroker.setJoinStyle(Qt::RoundJoin);
      fills = fills.subtracted(stroker.createStroke(shape.knockout));
    }
    painter.fillPath(fills, colour);
  }
  if (!shape.strokes.isEmpty()) {
    // The width is in unit-square terms and grows with the painter's scale, so it must not be
    // multiplied by the side here.
    QPen pen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.strokePath(shape.strokes, pen);
  }
  painter.restore();
}

}  // namespace olvani
