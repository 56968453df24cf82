/*
 * Paints the rounded panel surface and fades out the bottom edge of a widget. The surface asks
 * solid() at each paint, so a changed setting shows at the next repaint. The fade is a gradient
 * mask laid out in the widget's own pixels, so an event filter has to rebuild it on every resize.
 */
#include "shared/controls/ControlGlass.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include "shared/controls/ControlPalette.h"

namespace olvani {

bool ControlGlass::solid() {
  ControlEnvironment environment = ControlEnvironment::current();
  return environment.reduceTransparency || environment.increasedContrast;
}

void ControlGlass::paint(QPainter& painter, const QRectF& rect) {
  QPainterPath shape;
  shape.addRoundedRect(rect, radius, radius);
  bool isSolid = solid();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(shape, isSolid ? ControlPalette::controlBackground()
                                  : ControlPalette::withOpacity(ControlPalette::controlBackground(), materialOpacity));
  painter.strokePath(shape, ControlPalette::outline(isSolid ? 0.3 : 0.09));
  painter.restore();
}

namespace {

constexpr double fadeHeight = 26;

// Keeps the fade's mask the height of the widget it belongs to.
class SoftEdgeKeeper : public QObject {
 public:
  SoftEdgeKeeper(QWidget* widget, QGraphicsOpacityEffect* effect) : QObject(widget), effect_(effect) {
    widget->installEventFilter(this);
    // Sets the first mask now, since a widget that already has its size may get no further resize
    // event.
    update(widget->height());
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) update(static_cast<QWidget*>(watched)->height());
    return false;
  }

 private:
  void update(int height) {
    QLinearGradient mask(0, 0, 0, height);
    // Where the fade begins, as a fraction of the height: at 130 it is (130 - 26) / 130 = 0.8. At
    // 26 or less the whole height fades, and a height of zero is never divided by.
    double start = height > fadeHeight ? (height - fadeHeight) / height : 0;
    mask.setColorAt(0, Qt::black);
    mask.setColorAt(start, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    effect_->setOpacityMask(mask);
  }

  QGraphicsOpacityEffect* effect_;
};

}  // namespace

void softScrollEdges(QWidget* widget) {
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(1.0);
  // The widget takes ownership of the effect and deletes one set earlier.
  widget->setGraphicsEffect(effect);
  new SoftEdgeKeeper(widget, effect);
  if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
}

}  // namespace olvani
