/*
 * Keeps a borderless window matched to its screen and routes painting, focus, pointer and Escape
 * handling for itself and its embedded child windows. Painting comes from expose events, update
 * requests and redraw(), which all end in paintNow(). Children are fitted again at each resize,
 * and an event filter on them feeds their Escape presses and mouse moves into the same handling as
 * the window's own.
 */
#include "viewer/monitor/MonitorDisplayWindow.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <cstdio>

#include "viewer/monitor/DisplayEvents.h"
#include "viewer/monitor/ViewerScreen.h"

namespace olvani {

MonitorDisplayWindow::MonitorDisplayWindow(QScreen* screen, const std::string& title, QSurface::SurfaceType surface) {
  if (!screen) screen = ViewerScreen::current();
  setSurfaceType(surface);
  setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  if (screen) {
    setScreen(screen);
    setGeometry(screen->geometry());
  }
  setTitle(QString::fromStdString(title));
  if (surface == QSurface::RasterSurface) backingStore_ = new QBackingStore(this);
  // Changes nothing when the geometry set above already fits; without a screen it still tries the
  // primary one.
  fitScreen();
}

MonitorDisplayWindow::~MonitorDisplayWindow() {
  // Deleted here, while the QWindow part that the store draws for still exists.
  delete backingStore_;
}

void MonitorDisplayWindow::setPainter(Painter painter) {
  painter_ = std::move(painter);
  redraw();
}

void MonitorDisplayWindow::redraw() {
  if (isExposed()) {
    paintNow();
  } else {
    // Painting is impossible while unexposed; if the update request also comes too early, the next
    // expose event paints.
    requestUpdate();
  }
}

std::string MonitorDisplayWindow::frameText(const QRect& rect) {
  char text[128];
  std::snprintf(text, sizeof(text), "{{%g, %g}, {%g, %g}}", double(rect.x()), double(rect.y()), double(rect.width()),
                double(rect.height()));
  return text;
}

void MonitorDisplayWindow::fitScreen() {
  QScreen* target = screen();
  if (!target) target = QGuiApplication::primaryScreen();
  if (!target) return;
  QRect frame = target->geometry();
  // A window that already fits is neither noted nor repainted, so repeated calls cost little.
  if (geometry() == frame) return;
  DisplayEvents::shared().note("Window frame " + frameText(geometry()) + " → " + frameText(frame));
  setGeometry(frame);
  redraw();
}

void MonitorDisplayWindow::setLevel(int level) {
  level_ = level;
  bool above = level > 0;
  // The flag is touched only when it changes, so going from level 1 to 2 leaves it alone but still
  // raises a visible window.
  if (flags().testFlag(Qt::WindowStaysOnTopHint) != above) setFlag(Qt::WindowStaysOnTopHint, above);
  // Keeps the screen's geometry whatever the window manager made of the full-screen request.
  setWindowStates(above ? Qt::WindowFullScreen : Qt::WindowNoState);
  if (above && isVisible()) raise();
}

void MonitorDisplayWindow::orderFrontAndActivate() {
  // orderBack() leaves this property true, so it has to be cleared before the window is shown.
  setProperty("_q_showWithoutActivating", false);
  setVisible(true);
  raise();
  requestActivate();
}

void MonitorDisplayWindow::orderBack() {
  // Asks the window manager not to hand this window the focus when it maps it.
  setProperty("_q_showWithoutActivating", true);
  setVisible(true);
  lower();
}

void MonitorDisplayWindow::orderOut() {
  setVisible(false);
}

void MonitorDisplayWindow::hidePointerUntilMouseMoves() {
  pointerHidden_ = true;
  setCursor(Qt::BlankCursor);
}

void MonitorDisplayWindow::stopHidingPointer() {
  if (!pointerHidden_) return;
  pointerHidden_ = false;
  unsetCursor();
}

void MonitorDisplayWindow::paintNow() {
  // A window for the renderer has no backing store, so this leaves its content alone.
  if (!backingStore_ || !isExposed()) return;
  QRect area(QPoint(0, 0), size());
  backingStore_->beginPaint(area);
  {
    QPainter painter(backingStore_->paintDevice());
    // Black goes down first, so the painter need not cover the whole area. The inner block ends
    // the QPainter before endPaint().
    painter.fillRect(area, Qt::black);
    if (painter_) painter_(painter, size());
  }
  backingStore_->endPaint();
  backingStore_->flush(area);
}

void MonitorDisplayWindow::fillChildren() {
  for (QObject* child : children()) {
    // A child's geometry is relative to this window, hence the origin at (0, 0) and not the
    // screen's position.
    if (auto* window = qobject_cast<QWindow*>(child)) window->setGeometry(QRect(QPoint(0, 0), size()));
  }
}

void MonitorDisplayWindow::adoptChildren() {
  for (QObject* child : children()) {
    if (!qobject_cast<QWindow*>(child)) continue;
    // An embedded window (the renderer's) takes the keys while it has the focus: Escape must
    // still reach this window's callback. Installing twice keeps one filter.
    child->installEventFilter(this);
  }
  fillChildren();
}

void MonitorDisplayWindow::exposeEvent(QExposeEvent*) {
  bool exposed = isExposed();
  if (exposed) paintNow();
  // Expose events can repeat without a change, and only a change is signalled. The new state is
  // stored first, so an expose event that a listener sets off is compared with it.
  if (exposed != exposed_) {
    exposed_ = exposed;
    emit exposureChanged(exposed);
  }
}

void MonitorDisplayWindow::resizeEvent(QResizeEvent*) {
  if (backingStore_) backingStore_->resize(size());
  fillChildren();
}

// Returns true for each Escape press, even without a callback; that is why eventFilter() checks
// onEscape before calling it.
bool MonitorDisplayWindow::handleEscape(QEvent* event) {
  if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
  event->accept();
  if (onEscape) {
    auto callback = onEscape;  // the callback may replace onEscape or hide this window
    callback();
  }
  return true;
}

void MonitorDisplayWindow::keyPressEvent(QKeyEvent* event) {
  if (handleEscape(event)) return;
  QWindow::keyPressEvent(event);
}

void MonitorDisplayWindow::mouseMoveEvent(QMouseEvent* event) {
  stopHidingPointer();
  QWindow::mouseMoveEvent(event);
}

bool MonitorDisplayWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::UpdateRequest:
      paintNow();
      return true;
    case QEvent::ChildAdded:
      // A child is announced before it is fully made: take it on once the event loop comes back.
      QMetaObject::invokeMethod(this, &MonitorDisplayWindow::adoptChildren, Qt::QueuedConnection);
      break;
    default:
      break;
  }
  return QWindow::event(event);
}

bool MonitorDisplayWindow::eventFilter(QObject* watched, QEvent* event) {
  // Without a callback here, an embedded window keeps its own Escape handling.
  if (onEscape && handleEscape(event)) return true;
  // The move is only observed, and the embedded window still receives it.
  if (event->type() == QEvent::MouseMove) stopHidingPointer();
  return QWindow::eventFilter(watched, event);
}

}  // namespace olvani
