// The user-defaults store: small typed values under text keys, kept per user account in
// "$XDG_CONFIG_HOME/Olvani/Olvani.conf" (~/.config when unset). Safe from any thread; every
// write reaches the file before the call returns.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QSettings;

namespace olvani::platform {

class Defaults {
 public:
  static Defaults& standard();
  // A store backed by the given file (tests use a temporary one).
  explicit Defaults(const std::filesystem::path& file);
  ~Defaults();

  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<double> doubleValue(const std::string& key) const;
  std::optional<std::string> stringValue(const std::string& key) const;
  void setBool(const std::string& key, bool value);
  void setDouble(const std::string& key, double value);
  void setString(const std::string& key, const std::string& value);
  void remove(const std::string& key);

  // Moves the standard store to another file for the rest of the run (tests).
  static void useFileForTesting(const std::filesystem::path& file);
  static std::filesystem::path standardFile();

 private:
  mutable std::mutex lock_;
  std::unique_ptr<QSettings> settings_;
};

}  // namespace olvani::platform
