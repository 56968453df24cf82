// The move out of a mounted image: an application bundle started from a read-only image
// mounted under the removable-media folders offers to copy itself into "~/Applications", from
// where it can open at login. On consent it asks other running copies to quit, puts the copy in
// place, moves the copy it replaced and the bundles of earlier releases to the trash, gives the
// new copy a launcher entry (and takes those of the trashed bundles away), starts the new copy
// once this process has ended, and tells its caller to end the process.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/shell/ShellAlert.h"

namespace olvani {

class InstallLocation {
 public:
  // Separate bundles of earlier releases that the installed application replaces.
  struct Retired {
    std::string name;
    std::string identifier;
  };
  static const std::vector<Retired>& retired();

  // The folders removable media and images are mounted under.
  static const std::vector<std::filesystem::path>& imageRoots();
  // Whether the path lies on a read-only mount under one of the image roots.
  static bool onMountedImage(const std::filesystem::path& path);

  // The script that starts the new copy: it waits until the process $1 has ended, then runs the
  // program $2. The arguments come as a list, never inside the script's text.
  static const char* const relaunchScript;
  // The shell's arguments after its path: "-c", the script, "sh", the process id, the program.
  static std::vector<std::string> relaunchArguments(long pid, const std::filesystem::path& program);

  // What the move reads from and does to the system; tests replace parts of it.
  struct System {
    // The running application: its bundle folder, whether it is one, its executable's name and
    // its bundle identifier.
    std::filesystem::path source;
    bool packaged = false;
    std::string executable;
    std::optional<std::string> identifier;
    // Where installed applications live: "~/Applications".
    std::filesystem::path applications;
    // Where launcher entries live: "$XDG_DATA_HOME/applications".
    std::filesystem::path launchers;
    std::vector<std::filesystem::path> imageRoots;
    // Whether the mount holding the path is read-only; absent when that cannot be read.
    std::function<std::optional<bool>(const std::filesystem::path&)> readOnly;
    AlertPresenter alert;
    // Asks the running copies with these identifiers to quit and waits a while for them.
    std::function<void(const std::vector<std::string>&)> quitOtherCopies;
    // Starts "/bin/sh" with the arguments, not waiting for it; false when it could not start.
    std::function<bool(const std::vector<std::string>&)> startShell;
    // renameat2 with its flags: 0, or the error number.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)> rename;
    long pid = 0;

    static System live();
  };

  // The move an application is offered: the copy to make and what goes to the trash.
  struct Offer {
    std::filesystem::path source;
    std::filesystem::path destination;
    std::vector<std::filesystem::path> retiredCopies;
  };
  // The offer due for the running application, or none (not a bundle, not on a read-only mount
  // under an image root, or the mount cannot be read).
  static std::optional<Offer> offer(const System& system);
  // The alert that asks, with the names of the retired copies it replaces.
  static ShellAlert question(const std::string& title, const Offer& offer);

  // The launcher entry of an installed bundle, named after its identifier (or the local one) and
  // ".desktop"; its text. TryExec names the program, so the entry disappears from the menus
  // once the bundle is gone. Absent for a path an entry cannot carry.
  static std::filesystem::path launcherFile(const std::filesystem::path& launchers,
                                            const std::optional<std::string>& identifier);
  static std::optional<std::string> launcherEntry(const std::filesystem::path& bundle, const std::string& executable,
                                                  const std::optional<std::string>& identifier);

  // Asks and moves. True when the new copy is in place and set to start: the caller then ends
  // the process with status 0. False when nothing was due, the user declined, or the move failed
  // (the failure alert has been shown and nothing installed was lost).
  static bool offerMove(const std::string& title, const System& system = System::live());
};

}  // namespace olvani
