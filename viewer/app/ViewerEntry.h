// The Viewer's entry: the one place where the view model, the tray shell, the update installer
// and the controls window are put together. It makes them, hands the shell's callbacks to the
// model and runs the application's event loop.
#pragma once

#include <QSize>
#include <optional>
#include <string>

#include "shared/shell/MenuBarApplication.h"

namespace olvani {

class InstanceChannel;

struct ViewerEntry {
  // Runs the Viewer and ends the process through `end`; never returns.
  static int main(int argc, char** argv);

  // Ends the process with the status, at once and without destroying any object. The Viewer
  // leaves threads running that it never joins (see the entry), so every end goes through here.
  [[noreturn]] static void end(int status);

  // What a start does before it makes a Viewer. A copy started from a mounted image first
  // offers the move, which asks the running copy to quit and takes its place; handing that copy
  // the start instead would end this one before the offer was ever made. Otherwise a running
  // copy is handed the start. Answers the exit status when this process is to end (0: moved or
  // handed over; 1: a copy holds the channel but never answers), none when it is to run,
  // listening on instances where it can. Once made, the offer is taken out of the system, so
  // the shell does not ask again.
  static std::optional<int> startElsewhere(MenuBarApplication::System& system, const std::string& title,
                                           const std::string& identifier, InstanceChannel& instances);

  // The controls window's content size: 560 wide, as high as the main screen's visible height
  // less 80 but at most 700; 700 high without a screen.
  static QSize controlsSize(std::optional<int> visibleHeight);
};

}  // namespace olvani
