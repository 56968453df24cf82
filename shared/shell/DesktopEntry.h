// Desktop entries the shell writes for the installed application: the autostart entry of launch
// at login and the launcher entry that menus and application lists show. One careful quoting
// for both, since a program path that ends up in an entry is run by the desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace olvani {

struct DesktopEntry {
  // An application entry: "[Desktop Entry]", "Type=Application", the name, the program as Exec
  // and then the further lines as given ("Key=value", already escaped). Absent when the name or
  // the program path holds what an entry cannot carry (control characters, bytes that are not
  // UTF-8).
  static std::optional<std::string> application(const std::string& name, const std::string& program,
                                                const std::vector<std::string>& lines);

  // The Exec value for one program path, quoted by the desktop-entry rules; absent for a path
  // with control characters or bytes that are not UTF-8.
  static std::optional<std::string> execValue(const std::string& path);
  // A string value with its escapes (a backslash doubled, a leading space kept); absent for text
  // an entry cannot carry.
  static std::optional<std::string> stringValue(const std::string& text);

  // Writes the bytes to the file atomically, creating its folder, unless the file holds them
  // already. Throws the file system's error (std::filesystem_error, or std::runtime_error from
  // the atomic write); a failed write leaves any earlier file as it was.
  static void write(const std::filesystem::path& file, const std::string& bytes);
};

}  // namespace olvani
