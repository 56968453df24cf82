// The panel size this computer announces to the Host in the session's hello.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/link/Message.h"

namespace olvani {

// One screen as the panel choice sees it.
struct PanelScreen {
  std::string name;                 // the output's name, such as eDP-1 or HDMI-1
  PanelSize pixels;                 // its current size in device pixels
  std::optional<PanelSize> native;  // its preferred (native) mode, when the display server tells it
  bool builtIn = false;             // the computer's own panel
};

// The screens belong to the GUI thread, but the engine reads the size on its own queue when a
// Host connects: the GUI thread measures (`track`) and publishes a copy that any thread reads
// under a lock (`current`).
class ViewerPanel {
 public:
  // The last published size; 5120 x 2880 until the first measurement. Any thread.
  static PanelSize current();
  // Replaces the published size. Any thread; `track` calls it on the GUI thread.
  static void publish(PanelSize size);

  // The built-in panel's native size when it is known, else the largest screen's pixel size
  // (the first of equal areas), else 5120 x 2880.
  static PanelSize choose(const std::vector<PanelScreen>& screens);
  // Output names of built-in panels: eDP, LVDS and DSI connectors.
  static bool isBuiltInName(std::string_view name);

  // The application's screens, with native modes from the X server's RandR extension where Qt
  // runs on X11. GUI thread only (stops the process elsewhere).
  static std::vector<PanelScreen> screens();
  // Publishes the choice for the screens now and again whenever a screen is added, removed or
  // changes its geometry. GUI thread only, after the QGuiApplication exists; once per run.
  static void track();
};

}  // namespace olvani
