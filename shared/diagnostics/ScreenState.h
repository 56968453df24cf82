// A one-line description of the local screens for diagnostics: how many are attached, whether
// the main one sleeps, the lid and the session lock. It keeps nothing between reads.
#pragma once

#include <QDBusConnection>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace olvani {

struct ScreenState {
  // What the line is made of; an absent answer is one nobody could give.
  struct Facts {
    int displays = 0;
    std::optional<bool> mainAsleep;
    std::optional<bool> lidClosed;
    std::optional<bool> locked;
  };

  // Where the answers come from.
  struct Sources {
    // Each lid's "state" file lives in a folder of its own in here.
    std::filesystem::path lidFolder = "/proc/acpi/button/lid";
    // The bus of the power and login services.
    QDBusConnection systemBus = QDBusConnection::systemBus();
    // Whether the main display sleeps (the display-sleep probe); unknown without one.
    std::function<std::optional<bool>()> mainAsleep;
  };

  // At most this many screens are counted.
  static constexpr int displayRoom = 16;
  // How long each service may take to answer.
  static constexpr int busTimeoutMilliseconds = 1000;

  // "N screen[s] attached, main asleep|awake, lid closed|open|none, locked|unlocked": a main
  // display of unknown state counts as awake, an unknown lid as none, an unknown lock as unlocked.
  static std::string describe(const Facts& facts);
  // "closed", "open", or "none" when unknown.
  static std::string lidText(std::optional<bool> closed);

  // The line for this computer now: screens from the GUI application (main thread).
  static std::string summary();
  static std::string summary(const Sources& sources);
  // The lid's text for this computer now.
  static std::string lid();
  static std::string lid(const Sources& sources);

  // The lid from its state file, else from the power service; unknown when neither tells.
  static std::optional<bool> lidClosed(const Sources& sources);
  // The login service's lock hint for this session.
  static std::optional<bool> sessionLocked(const Sources& sources);
};

}  // namespace olvani
