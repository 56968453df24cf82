// Test programs that need a GUI application link one of two mains (tests/support/CMakeLists.txt):
//   olvani_gui_test_offscreen  Qt's offscreen platform: widgets, painting, clipboard; no X server.
//   olvani_gui_test_xvfb       a private Xvfb (screen size from OLVANI_XVFB_SCREEN, "WxH", default
//                              1920x1080) with Qt on xcb: real windows, screenshots, pointer.
// Either main creates the QApplication, hands the main queue to its event loop and runs the tests.
#pragma once

#include "tests/support/Xvfb.h"

namespace olvani::testing {

// The private X server of this test program, or null under the offscreen main.
XvfbDisplay* guiDisplay();

}  // namespace olvani::testing
