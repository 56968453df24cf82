#include "shared/shell/LoginLaunch.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/bundle/AppBundle.h"
#include "shared/foundation/CorvelError.h"
#include "shared/foundation/TextLookup.h"
#include "shared/shell/InstallLocation.h"

namespace olvani {

namespace fs = std::filesystem;

namespace {

fs::path autostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config" / "autostart";
}

// Text the entry can carry: UTF-8 without control characters, which would end the line and
// let the rest of the path add keys of its own.
bool carriable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const QByteArray bytes = QByteArray::fromStdString(text);
  return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// The escapes of a string value: a backslash doubled, a leading space kept.
std::string stringValue(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      out += "\\\\";
    } else if (text[i] == ' ' && i == 0) {
      out += "\\s";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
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
  return directory_ / (label_ + ".desktop");
}

bool LoginLaunch::insideBuildTree() const {
  std::error_code error;
  const fs::path application = fs::absolute(application_, error).lexically_normal();
  if (error) return false;
  for (fs::path folder = application.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder / "CMakeCache.txt", error)) return true;
    if (folder == folder.root_path()) break;
  }
  return false;
}

std::optional<std::string> LoginLaunch::execValue(const std::string& path) {
  if (!carriable(path)) return std::nullopt;
  // Quoted as one argument: inside the quotes ", `, $ and \ take a backslash; a % is doubled so
  // it is no field code. The string escapes of the value then double every backslash.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string LoginLaunch::contents() const {
  const std::string program = (application_ / executable_).string();
  const auto exec = execValue(program);
  const std::string name = application_.stem().string();
  if (!exec || !carriable(name) || (bundleIdentifier_ && !carriable(*bundleIdentifier_))) throw pathRefused();
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + stringValue(name) + "\n";
  text += "Exec=" + *exec + "\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  if (bundleIdentifier_) text += "X-Olvani-Bundle-Identifier=" + stringValue(*bundleIdentifier_) + "\n";
  return text;
}

void LoginLaunch::setEnabled(bool enabled) const {
  if (!enabled) {
    std::error_code ignored;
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
    if (retired == label_) continue;
    std::error_code ignored;
    fs::remove(directory_ / (retired + ".desktop"), ignored);
  }
  if (readFile(file()) == bytes) return;

  fs::create_directories(directory_);
  QSaveFile out(QString::fromStdString(file().string()));
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !out.commit()) {
    throw std::runtime_error(out.errorString().toStdString());
  }
}

}  // namespace olvani
