// The screen-state line as the Viewer can tell it: whether the main display sleeps comes from the
// same display-sleep probe the view model asks while the screen is dark.
#pragma once

#include <memory>
#include <string>

#include "shared/diagnostics/ScreenState.h"

namespace olvani {

class DisplaySleepProbe;

struct ViewerScreenState {
  // The usual sources, with the main display's sleep answered by the probe.
  static ScreenState::Sources sources(std::shared_ptr<DisplaySleepProbe> probe);
  // The line for this computer now, with a probe of the X server named by DISPLAY (main thread).
  static std::string summary();
};

}  // namespace olvani
