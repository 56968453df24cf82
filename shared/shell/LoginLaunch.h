// Launch at login: an autostart entry in the user's "autostart" folder that starts the
// application's executable when the user logs in. Writing or removing the entry is the whole
// operation; a change takes effect at the next login.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace olvani {

namespace platform {
class AppBundle;
}

class LoginLaunch {
 public:
  // Labels of entries that earlier releases wrote and this one replaces.
  static const std::vector<std::string>& retiredLabels();
  // The label when the bundle has no identifier (followed by ".login").
  static constexpr const char* localIdentifier = "local.olvani";

  // Whether an application folder lies on a mounted image, which the next login will not find.
  using ImageProbe = std::function<bool(const std::filesystem::path& application)>;

  // From a bundle: the label is its identifier (or the local one) followed by ".login"; the
  // folder is "$XDG_CONFIG_HOME/autostart" ("~/.config/autostart" when unset).
  explicit LoginLaunch(const platform::AppBundle& bundle);
  LoginLaunch(std::string label, std::filesystem::path application, std::string executable,
              std::optional<std::string> bundleIdentifier, std::filesystem::path directory,
              ImageProbe onMountedImage = {});

  const std::string& label() const { return label_; }
  const std::filesystem::path& application() const { return application_; }
  const std::string& executable() const { return executable_; }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  const std::filesystem::path& directory() const { return directory_; }
  // The entry's file: the folder, the label and ".desktop".
  std::filesystem::path file() const;
  // Whether the application lies inside a build tree (a folder above it holds "CMakeCache.txt"):
  // a development run, which has no business starting at the developer's every login unless
  // asked to.
  bool insideBuildTree() const;

  // Writes the entry (only when its bytes change) or removes it. Throws CorvelError when the
  // application cannot start at login from where it is (nothing on disk changes then), and the
  // file system's own error (std::filesystem_error, or std::runtime_error from the atomic write)
  // when it refuses; a failed write leaves any earlier entry as it was.
  void setEnabled(bool enabled) const;

  // The entry's bytes; throws CorvelError for a path the entry cannot carry.
  std::string contents() const;

 private:
  std::string label_;
  std::filesystem::path application_;
  std::string executable_;
  std::optional<std::string> bundleIdentifier_;
  std::filesystem::path directory_;
  ImageProbe onMountedImage_;
};

}  // namespace olvani
