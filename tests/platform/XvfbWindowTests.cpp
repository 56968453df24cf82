#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "tests/support/GuiTest.h"

namespace olvani::testing {
namespace {

// The window tests of every area stand on this: a private X server whose screen Qt sees, and
// a window that gets exposed on it.
TEST(XvfbMain, WindowIsExposedOnThePrivateServersScreen) {
  ASSERT_NE(guiDisplay(), nullptr);
  EXPECT_EQ(QGuiApplication::platformName(), "xcb");
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->geometry().size(), QSize(1920, 1080));

  QWindow window;
  window.setGeometry(100, 100, 320, 200);
  window.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 30'000));
}

}  // namespace
}  // namespace olvani::testing
