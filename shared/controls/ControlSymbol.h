// The named symbols the controls show beside their texts, drawn here as strokes on a unit
// square so they stay sharp at every scale.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <string_view>

class QPainter;

namespace olvani {

class ControlSymbol {
 public:
  // Whether a symbol of that name can be drawn.
  static bool exists(std::string_view name);
  // The side of the square a symbol takes beside text set in font.
  static double side(const QFont& font);
  // Draws the symbol in the largest square centred in box, in colour, with strokes as heavy as
  // the weight of the text beside it. An unknown name draws nothing.
  static void paint(QPainter& painter, std::string_view name, const QRectF& box, const QColor& colour,
                    QFont::Weight weight);
};

}  // namespace olvani
