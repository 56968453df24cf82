// The Viewer's entry: the one place where the view model, the tray shell, the update installer
// and the controls window are put together. It makes them, hands the shell's callbacks to the
// model and runs the application's event loop.
#pragma once

#include <QSize>
#include <optional>

namespace olvani {

struct ViewerEntry {
  // Runs the Viewer and ends the process through `end`; never returns.
  static int main(int argc, char** argv);

  // Ends the process with the status, at once and without destroying any object. The Viewer
  // leaves threads running that it never joins (see the entry), so every end goes through here.
  [[noreturn]] static void end(int status);

  // The controls window's content size: 560 wide, as high as the main screen's visible height
  // less 80 but at most 700; 700 high without a screen.
  static QSize controlsSize(std::optional<int> visibleHeight);
};

}  // namespace olvani
