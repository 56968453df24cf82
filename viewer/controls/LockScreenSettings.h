// The desktop's own screen-lock settings, where this desktop has a panel for them that we know
// how to open. Desktops without one get no button.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvani {

struct DesktopSettingsPanel {
  std::string program;  // an absolute path
  std::vector<std::string> arguments;

  bool operator==(const DesktopSettingsPanel&) const = default;
};

class LockScreenSettings {
 public:
  // The absolute path of an installed program of that name, or empty.
  using FindExecutable = std::function<std::string(const std::string& name)>;

  // The panel for the desktops named in currentDesktop (the colon-separated list of
  // XDG_CURRENT_DESKTOP), the first known one whose settings program is installed.
  static std::optional<DesktopSettingsPanel> find(std::string_view currentDesktop,
                                                  const FindExecutable& findExecutable);
  // The panel of the desktop this process runs on.
  static std::optional<DesktopSettingsPanel> forThisDesktop();
  // Starts the panel's program on its own; false when it could not be started.
  static bool open(const DesktopSettingsPanel& panel);
};

}  // namespace olvani
