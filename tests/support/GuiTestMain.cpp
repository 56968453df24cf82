#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/qt/QtMainQueue.h"
#include "tests/support/GuiTest.h"
#include "tests/support/TestRun.h"

namespace olvani::testing {
namespace {
std::unique_ptr<XvfbDisplay> gDisplay;
std::unique_ptr<WestonSession> gWeston;
std::string gWestonProblem;
}  // namespace

XvfbDisplay* guiDisplay() {
  return gDisplay.get();
}

WestonSession* guiCompositor() {
  return gWeston.get();
}

const std::string& guiCompositorProblem() {
  return gWestonProblem;
}

}  // namespace olvani::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    static char runtime[] = "/tmp/olvani-gui-test-XXXXXX";
    if (mkdtemp(runtime)) setenv("XDG_RUNTIME_DIR", runtime, 1);
  }
#ifdef OLV_GUI_XVFB
  // Listing the tests needs no server: the application is then made on the offscreen platform,
  // since one on xcb without a display stops the program.
  if (::testing::GTEST_FLAG(list_tests)) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else {
    int width = 1920, height = 1080;
    if (const char* size = std::getenv("OLVANI_XVFB_SCREEN")) std::sscanf(size, "%dx%d", &width, &height);
    std::string why;
    olvani::testing::gDisplay = olvani::testing::XvfbDisplay::start(width, height, why);
    if (!olvani::testing::gDisplay) {
      std::fprintf(stderr, "No X server for the window tests: %s\n", why.c_str());
      return 1;
    }
    setenv("DISPLAY", olvani::testing::gDisplay->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
#elif defined(OLV_GUI_WESTON)
  // A Wayland session as a desktop leaves it to its programs: the compositor's socket, XWayland's
  // display and the session type, and Qt choosing its platform from them. Where no compositor
  // can start, the tests skip with the reason.
  int width = 1920, height = 1080;
  if (const char* size = std::getenv("OLVANI_WESTON_SCREEN")) std::sscanf(size, "%dx%d", &width, &height);
  if (!::testing::GTEST_FLAG(list_tests)) {
    olvani::testing::gWeston = olvani::testing::WestonSession::start(width, height, olvani::testing::gWestonProblem);
  }
  if (const auto* weston = olvani::testing::gWeston.get()) {
    setenv("XDG_RUNTIME_DIR", weston->runtime().c_str(), 1);
    setenv("WAYLAND_DISPLAY", olvani::testing::WestonSession::socketName, 1);
    setenv("DISPLAY", weston->display().c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    unsetenv("QT_QPA_PLATFORM");
  } else {
    if (olvani::testing::gWestonProblem.empty()) olvani::testing::gWestonProblem = "tests only listed";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
#else
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
  int status = 0;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    olvani::platform::installQtMainQueue();
    status = olvani::testing::runAllTests();
  }
  olvani::testing::gDisplay.reset();
  olvani::testing::gWeston.reset();
  return status;
}
