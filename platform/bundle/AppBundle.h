// The application bundle: a folder whose name ends in ".app" that holds the executable, its
// resources (in "Resources") and its information list ("Info.json", a flat JSON object with the
// platform's keys, such as "CFBundleShortVersionString"). Builds and tests never run from one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace olvani::platform {

class AppBundle {
 public:
  // The bundle of the running executable, found once.
  static const AppBundle& main();
  // A bundle for the executable at the given path (tests).
  static AppBundle forExecutable(const std::filesystem::path& executable);

  // Whether the executable runs from an application bundle.
  bool isPackaged() const { return packaged_; }
  // The bundle folder when packaged; otherwise the executable's folder.
  const std::filesystem::path& location() const { return location_; }
  const std::filesystem::path& executableFolder() const { return executableFolder_; }
  // The running executable's path; empty when it could not be read.
  const std::filesystem::path& executable() const { return executable_; }
  // The resource of that name: inside the bundle's "Resources" when packaged; absent otherwise
  // or when the file does not exist.
  std::optional<std::filesystem::path> resource(const std::string& name) const;
  // A text entry of the information list; absent when missing or not a text.
  std::optional<std::string> infoString(const std::string& key) const;

 private:
  bool packaged_ = false;
  std::filesystem::path location_;
  std::filesystem::path executableFolder_;
  std::filesystem::path executable_;
};

}  // namespace olvani::platform
