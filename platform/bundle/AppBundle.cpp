/*
 * Works out from the executable's path alone whether the program runs from a bundle, then looks up
 * files under that folder. The lookups return nothing at once when it is not packaged, so callers
 * need a fallback.
 */
#include "platform/bundle/AppBundle.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <system_error>

namespace olvani::platform {

namespace fs = std::filesystem;

const AppBundle& AppBundle::main() {
  // Never destroyed: queue threads may still read it while the program exits.
  static const AppBundle& bundle = *new AppBundle([] {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // An unreadable link gives an empty path, which counts as not packaged.
    return forExecutable(error ? fs::path() : executable);
  }());
  return bundle;
}

AppBundle AppBundle::forExecutable(const fs::path& executable) {
  AppBundle bundle;
  bundle.executable_ = executable;
  bundle.executableFolder_ = executable.parent_path();
  bundle.location_ = bundle.executableFolder_;
  // Only the direct parent's name is tested: /opt/X.app/run is packaged, /opt/X.app/bin/run is
  // not.
  bundle.packaged_ = bundle.location_.extension() == ".app";
  return bundle;
}

std::optional<fs::path> AppBundle::resource(const std::string& name) const {
  if (!packaged_) return std::nullopt;
  fs::path path = location_ / "Resources" / name;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::optional<std::string> AppBundle::infoString(const std::string& key) const {
  if (!packaged_) return std::nullopt;
  QFile file(QString::fromStdString((location_ / "Info.json").string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  // Malformed JSON yields an empty object, so it ends like a missing key: the value is not a
  // string.
  const QJsonValue value = document.object().value(QString::fromStdString(key));
  if (!value.isString()) return std::nullopt;
  return value.toString().toStdString();
}

}  // namespace olvani::platform
