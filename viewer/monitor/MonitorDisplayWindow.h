// The borderless, black, full-screen window that carries the waiting screen or the other
// computer's picture. It covers its screen's whole geometry, can take the keyboard focus and
// turns the Escape key into a callback.
//
// The content is either painted (a raster window with a painter: the waiting screen) or drawn
// by the renderer: construct the window with the Vulkan surface type and give it the Vulkan
// instance before it is first shown, or embed a window of your own as a child, which then always
// fills this one. Main thread only.
#pragma once

#include <QSurface>
#include <QWindow>
#include <functional>
#include <string>

class QBackingStore;
class QPainter;
class QScreen;

namespace olvani {

class MonitorDisplayWindow : public QWindow {
  Q_OBJECT

 public:
  // Paints the content over black; size is the window's size in device-independent pixels.
  using Painter = std::function<void(QPainter& painter, QSize size)>;

  // Creates the window on `screen` (the Viewer's screen when null) with the screen's geometry.
  MonitorDisplayWindow(QScreen* screen, const std::string& title,
                       QSurface::SurfaceType surface = QSurface::RasterSurface);
  ~MonitorDisplayWindow() override;

  // Called on Escape; the key goes no further, with or without a callback.
  std::function<void()> onEscape;

  // The content of a raster window; nothing (black) until one is set.
  void setPainter(Painter painter);
  // Paints a raster window's content again now when it is on screen, otherwise at its next
  // exposure.
  void redraw();

  // Gives the window its screen's geometry (the primary screen's when it has none), noting the
  // change in the display events.
  void fitScreen();

  // The window level the presentation gives it: 0 is the normal level; above 0 the window stays
  // above other windows and asks the window manager for the full screen, over panels and docks.
  int level() const { return level_; }
  void setLevel(int level);

  // Shows the window on top and asks for the keyboard focus.
  void orderFrontAndActivate();
  // Shows the window behind the others without taking the focus.
  void orderBack();
  // Takes the window off the screen.
  void orderOut();

  // Hides the pointer over this window until the mouse next moves.
  void hidePointerUntilMouseMoves();
  // Shows the pointer again if it was hidden.
  void stopHidingPointer();
  bool pointerHidden() const { return pointerHidden_; }

  // The text form of a rectangle in the event lines: "{{x, y}, {w, h}}".
  static std::string frameText(const QRect& rect);

 signals:
  // The window became visible on screen or was taken off it (covered, minimised, hidden).
  void exposureChanged(bool exposed);

 protected:
  void exposeEvent(QExposeEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void paintNow();
  void fillChildren();
  void adoptChildren();
  bool handleEscape(QEvent* event);

  QBackingStore* backingStore_ = nullptr;  // raster windows only; a child of the window
  Painter painter_;
  int level_ = 0;
  bool exposed_ = false;
  bool pointerHidden_ = false;
};

}  // namespace olvani
