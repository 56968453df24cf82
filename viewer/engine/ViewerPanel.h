// The panel size this computer announces to the Host in the session's hello.
#pragma once

#include <string>
#include <vector>

#include "shared/link/Message.h"
#include "viewer/monitor/ViewerScreen.h"

namespace olvani {

// What the Viewer announces for its screen, and why.
struct PanelChoice {
  std::string screenName;  // the Viewer's screen; empty when there is none
  PanelSize screen;        // its measured size; 0 x 0 when there is none
  PanelSize announced;     // always one of PanelSize::supported()
  std::string reason;

  // "Screen HDMI-1 2560 × 1440, announced 4096 × 2304: the smallest supported panel that covers
  // the screen.", for the display event log.
  std::string description() const;
  friend bool operator==(const PanelChoice&, const PanelChoice&) = default;
};

// A Host streams only to the panels it supports and closes any other session, while this
// computer's screen may be of any size: the Viewer announces the supported panel that best fits
// its screen, and the renderer scales the picture onto the screen.
//
// The screens belong to the GUI thread, but the engine reads the size on its own queue when a
// Host connects: the GUI thread measures (`track`) and publishes a copy that any thread reads
// under a lock (`current`).
class ViewerPanel {
 public:
  // The last published size; 5120 x 2880 until the first measurement. Any thread.
  static PanelSize current();
  // Replaces the published size. Any thread; `track` calls it on the GUI thread.
  static void publish(PanelSize size);

  // The supported panel for a screen of this size: the screen's own size when it is supported,
  // else the smallest supported panel at least as large in both directions, else the largest.
  static PanelChoice fit(PanelSize screen);
  // The choice for the Viewer's screen (ViewerScreen::pick); 5120 x 2880 without a screen.
  static PanelChoice choose(const std::vector<ScreenFacts>& screens);

  // Publishes the choice for the application's screens now and again whenever a screen is added,
  // removed or changes its geometry, noting each new choice in the display event log. GUI thread
  // only, after the QGuiApplication exists; once per run.
  static void track();
};

}  // namespace olvani
