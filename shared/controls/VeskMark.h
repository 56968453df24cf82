// The brand mark: three strokes on a 128-unit canvas, drawn in the square of side min(w, h) at
// the top-leading corner of the space it is given.
#pragma once

#include <QRectF>
#include <QWidget>

class QPainter;

namespace olvani {

class VeskMark : public QWidget {
  Q_OBJECT
 public:
  static constexpr double canvas = 128;

  explicit VeskMark(QWidget* parent = nullptr);

  // Draws the mark in offered; an empty width or height draws nothing.
  static void paint(QPainter& painter, const QRectF& offered, double opacity = 1.0);
  // The scale from canvas units to the offered space.
  static double scale(const QSizeF& offered);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace olvani
