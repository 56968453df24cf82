// The one screen the Viewer shows itself on: the panel it announces is measured there and the
// picture and the waiting screen are drawn there, so both follow one rule.
#pragma once

#include <QSize>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QScreen;

namespace olvani {

// One screen as the choice sees it.
struct ScreenFacts {
  std::string name;             // the output's name, such as eDP-1 or HDMI-1
  QSize pixels;                 // its current size in device pixels
  std::optional<QSize> native;  // its preferred (native) mode, when the display server tells it
  bool builtIn = false;         // the computer's own panel
  bool primary = false;         // the desktop's primary screen

  // Its size as measured for the panel: a built-in panel's native mode when known, else the
  // pixels it shows now.
  QSize size() const;
};

class ViewerScreen {
 public:
  // The index of the Viewer's screen: the first built-in panel, else the primary screen, else
  // the largest (the first of equal areas). Screens without a size do not count; nothing when
  // none is left.
  static std::optional<std::size_t> pick(const std::vector<ScreenFacts>& screens);
  // Output names of built-in panels: eDP, LVDS and DSI connectors.
  static bool isBuiltInName(std::string_view name);

  // The application's screens in Qt's order, with native modes from the X server's RandR
  // extension where Qt runs on X11. GUI thread only.
  static std::vector<ScreenFacts> measure();
  // The picked screen of the application, else its primary screen (null without any). GUI
  // thread only.
  static QScreen* current();
};

}  // namespace olvani
