/*
 * Keeps the wish to start at login as a desktop entry file, present for yes and absent for no. The
 * constructors settle the label, folder and executable name; file and contents derive the entry's
 * path and bytes from them, and setEnabled makes the change on disk. insideBuildTree only answers
 * a question: setEnabled does not consult it, so the caller has to.
 */
#include "shared/shell/LoginLaunch.h"

#include <cstdlib>
#include <system_error>

#include "platform/bundle/AppBundle.h"
#include "shared/foundation/CorvelError.h"
#include "shared/foundation/TextLookup.h"
#include "shared/shell/DesktopEntry.h"
#include "shared/shell/InstallLocation.h"

namespace olvani {

namespace fs = std::filesystem;

namespace {

fs::path autostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an unset one. With HOME unset or empty too, the
  // result is "/.config/autostart".
  if (config && *config == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config" / "autostart";
}

CorvelError pathRefused() {
  return CorvelError(
      L("Launch at login can’t start the app from a path with control characters. Move the app to "
        "Applications and reopen it."));
}

}  // namespace

const std::vector<std::string>& LoginLaunch::retiredLabels() {
  // The former stand-alone Viewer's entry, labelled after its bundle identifier.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> list;
    for (const auto& retired : InstallLocation::retired()) {
      if (retired.name == "Olvani Viewer.app") list.push_back(retired.identifier + ".login");
    }
    return list;
  }();
  return labels;
}

LoginLaunch::LoginLaunch(const platform::AppBundle& bundle)
    : application_(bundle.location()),
      bundleIdentifier_(bundle.infoString("CFBundleIdentifier")),
      directory_(autostartFolder()),
      onMountedImage_([](const fs::path& application) { return InstallLocation::onMountedImage(application); }) {
  // Set in the body because label_ is declared before bundleIdentifier_ and so is initialised
  // first; an initialiser here would read the identifier before it exists.
  label_ = bundleIdentifier_.value_or(localIdentifier) + ".login";
  executable_ =
      bundle.executable().empty() ? bundle.location().stem().string() : bundle.executable().filename().string();
}

LoginLaunch::LoginLaunch(std::string label, fs::path application, std::string executable,
                         std::optional<std::string> bundleIdentifier, fs::path directory, ImageProbe onMountedImage)
    : label_(std::move(label)),
      application_(std::move(application)),
      executable_(std::move(executable)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      directory_(std::move(directory)),
      onMountedImage_(std::move(onMountedImage)) {}

fs::path LoginLaunch::file() const {
  // The suffix is appended, not put in as an extension, which would cut ".login" off a label such
  // as "a.b.login".
  return directory_ / (label_ + ".desktop");
}

bool LoginLaunch::insideBuildTree() const {
  std::error_code error;
  const fs::path application = fs::absolute(application_, error).lexically_normal();
  if (error) return false;
  for (fs::path folder = application.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder / "CMakeCache.txt", error)) return true;
    // The root is its own parent, so without this stop the loop would never end. For
    // "/src/build/X.app" it looks in "/src/build", "/src" and "/".
    if (folder == folder.root_path()) break;
  }
  return false;
}

std::string LoginLaunch::contents() const {
  std::vector<std::string> lines = {"X-GNOME-Autostart-enabled=true"};
  if (bundleIdentifier_) {
    const auto identifier = DesktopEntry::stringValue(*bundleIdentifier_);
    if (!identifier) throw pathRefused();
    lines.push_back("X-Olvani-Bundle-Identifier=" + *identifier);
  }
  const auto text =
      DesktopEntry::application(application_.stem().string(), (application_ / executable_).string(), lines);
  if (!text) throw pathRefused();
  return *text;
}

void LoginLaunch::setEnabled(bool enabled) const {
  if (!enabled) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is gone is still found and
    // removed.
    if (fs::exists(fs::symlink_status(file(), ignored))) fs::remove(file());
    return;
  }
  // Every refusal comes before anything on disk changes.
  if (application_.extension() != ".app") {
    throw CorvelError(L("Launch at login needs the packaged .app. Open the app from its installed location."));
  }
  if (onMountedImage_ && onMountedImage_(application_)) {
    throw CorvelError(L("Move this app to Applications and reopen it before enabling Launch at Login."));
  }
  const std::string bytes = contents();

  for (const auto& retired : retiredLabels()) {
    // The entry under the current label is left for the write below, which replaces it. A retired
    // entry that cannot be removed does not stop the new one.
    if (retired == label_) continue;
    std::error_code ignored;
    fs::remove(directory_ / (retired + ".desktop"), ignored);
  }
  DesktopEntry::write(file(), bytes);
}

}  // namespace olvani
