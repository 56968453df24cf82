// Clicks and keys in the application's windows reach the model's activity handler and still
// reach the window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

#include "viewer/model/LocalActivityMonitor.h"

namespace olvani {
namespace {

// A window that counts what it is given.
class CountingWindow : public QWindow {
 public:
  int presses = 0;
  int keys = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
  void keyPressEvent(QKeyEvent*) override { ++keys; }
};

void press(QWindow& window, Qt::MouseButton button) {
  QMouseEvent event(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), window.mapToGlobal(QPointF(5, 5)), button,
                    button, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &event);
}

void key(QWindow& window, int code) {
  QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &event);
}

TEST(LocalActivityMonitor, LeftClicksAndKeysAreHeardOnceAndStillDelivered) {
  CountingWindow window;
  window.resize(40, 40);
  window.show();
  int heard = 0;
  {
    LocalActivityMonitor monitor([&] { ++heard; });
    press(window, Qt::LeftButton);
    key(window, Qt::Key_A);
    key(window, Qt::Key_Escape);
    press(window, Qt::RightButton);  // not a click that wakes the screen
    EXPECT_EQ(heard, 3);
    EXPECT_EQ(window.presses, 2);
    EXPECT_EQ(window.keys, 2);
  }
  press(window, Qt::LeftButton);
  EXPECT_EQ(heard, 3) << "nothing is heard once the monitor is gone";
  EXPECT_EQ(window.presses, 3);
}

}  // namespace
}  // namespace olvani
