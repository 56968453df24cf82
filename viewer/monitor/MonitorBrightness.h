// The built-in display's backlight as a level from 0 to 1: read from the backlight device under
// /sys/class/backlight (firmware first, then platform, then raw), set through logind, which
// needs no privilege, else by writing the device's file. Never reports: an unreadable level is
// absent and a refused one is false. Main thread.
#pragma once

#include <QDBusConnection>
#include <filesystem>
#include <optional>
#include <string>

namespace olvani {

class MonitorBrightness {
 public:
  static constexpr int callTimeoutMilliseconds = 2000;

  // The backlight devices under `root` (a folder of the sysfs layout; tests give a temporary
  // one), set through logind on `systemBus`.
  explicit MonitorBrightness(std::filesystem::path root = "/sys/class/backlight",
                             QDBusConnection systemBus = QDBusConnection::systemBus());

  // brightness / max_brightness of the chosen device, clamped; absent when no device answers.
  std::optional<double> level() const;
  // Sets the clamped level; true when logind or the device's file took it.
  bool setLevel(double level);

  // The chosen device's folder name, absent without one.
  std::optional<std::string> device() const;
  // Below 0 and not a number: 0; 1 and above: 1.
  static double clamp(double level);

 private:
  std::optional<long> maximum(const std::string& device) const;

  std::filesystem::path root_;
  QDBusConnection systemBus_;
};

}  // namespace olvani
