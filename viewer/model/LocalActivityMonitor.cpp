/*
 * Sits on the application object as an event filter from construction to destruction and calls the
 * handler during event delivery, before the window itself has seen the press.
 */
#include "viewer/model/LocalActivityMonitor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <utility>

namespace olvani {

LocalActivityMonitor::LocalActivityMonitor(std::function<void()> onActivity) : onActivity_(std::move(onActivity)) {
  if (auto* application = QCoreApplication::instance()) application->installEventFilter(this);
}

LocalActivityMonitor::~LocalActivityMonitor() {
  // The application object may already be gone at shutdown, and then there is nothing to remove
  // the filter from.
  if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

bool LocalActivityMonitor::eventFilter(QObject* watched, QEvent* event) {
  if (watched->isWindowType()) {
    bool activity = event->type() == QEvent::KeyPress || (event->type() == QEvent::MouseButtonPress &&
                                                          static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton);
    if (activity && onActivity_) onActivity_();
  }
  return false;
}

}  // namespace olvani
