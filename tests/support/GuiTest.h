// Test programs that need a GUI application link one of two mains (tests/support/CMakeLists.txt):
//   olvani_gui_test_offscreen  Qt's offscreen platform: widgets, painting, clipboard; no X server.
//   olvani_gui_test_xvfb       a private Xvfb (screen size from OLVANI_XVFB_SCREEN, "WxH", default
//                              1920x1080) with Qt on xcb: real windows, screenshots, pointer.
//   olvani_gui_test_weston     a private Wayland session: a headless compositor with XWayland
//                              (screen size from OLVANI_WESTON_SCREEN, default 1920x1080), Qt
//                              choosing its platform as on a Wayland desktop (natively, Wayland).
// Either main creates the QApplication, hands the main queue to its event loop and runs the tests.
#pragma once

#include <string>

#include "tests/support/Weston.h"
#include "tests/support/Xvfb.h"

namespace olvani::testing {

// The private X server of this test program, or null under the offscreen main.
XvfbDisplay* guiDisplay();
// The private Wayland session of this test program, or null (with the reason) where the
// compositor could not start or under the other mains.
WestonSession* guiCompositor();
const std::string& guiCompositorProblem();

}  // namespace olvani::testing
