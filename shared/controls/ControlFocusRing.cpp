/*
 * Draws the focus ring and decides when it appears. follow() puts an event filter on a control,
 * the filter stores the cause of each focus-in as a dynamic property of that control, and shown()
 * reads the property at paint time. A control that was never followed has no such property and so
 * shows no ring.
 */
#include "shared/controls/ControlFocusRing.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QWidget>

#include "shared/controls/ControlPalette.h"

namespace olvani {

namespace {

constexpr const char* keyboardFocus = "olvaniKeyboardFocus";

// Notes on its control, at each focus-in, whether the keyboard brought the focus.
class FocusReasonWatch : public QObject {
 public:
  // The control is the parent, so the watch is destroyed with it.
  explicit FocusReasonWatch(QWidget* control) : QObject(control) { control->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) {
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      watched->setProperty(keyboardFocus, reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                                              reason == Qt::ShortcutFocusReason);
    }
    // False passes the event on to the control, which still has to handle it.
    return false;
  }
};

}  // namespace

void ControlFocusRing::follow(QWidget* control) {
  new FocusReasonWatch(control);
}

bool ControlFocusRing::shown(const QWidget& control) {
  return control.hasFocus() && control.property(keyboardFocus).toBool();
}

void ControlFocusRing::paint(QPainter& painter, const QPainterPath& outline, bool withGap) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(1.0);
  painter.setClipPath(outline, Qt::IntersectClip);
  // A stroke centred on the outline, clipped to its inside, lies wholly within the control.
  QPainterPathStroker stroker;
  stroker.setJoinStyle(Qt::RoundJoin);
  if (withGap) {
    // Clipping removes the outer half of each stroke, hence the doubling: 2 * (2.5 + 1) leaves a
    // band of 3.5 inside. The ring then covers its outer 2.5, so the band must come first.
    stroker.setWidth(2 * (width + gap));
    painter.fillPath(stroker.createStroke(outline), ControlPalette::windowBackground());
  }
  stroker.setWidth(2 * width);
  painter.fillPath(stroker.createStroke(outline), ControlPalette::accent());
  painter.restore();
}

void ControlFocusRing::paintIfShown(const QWidget& control, QPainter& painter, const QPainterPath& outline,
                                    bool withGap) {
  if (shown(control)) paint(painter, outline, withGap);
}

}  // namespace olvani
