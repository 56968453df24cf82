// Holds this computer and its display awake, and wakes the display: a logind inhibitor lock
// against idle sleep, the desktop screen saver's inhibit against display blanking, and DPMS
// with the screen saver's user-activity call to wake. Each hold has a number of ours (never 0)
// until it is released. Main thread; every D-Bus call waits at most `callTimeout`.
#pragma once

#include <QDBusConnection>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "viewer/monitor/X11Dpms.h"

namespace olvani {

class PowerAssertions {
 public:
  // id: the hold's number, 0 when nothing is held; code: 0 on success, otherwise the D-Bus
  // error kind (QDBusError::ErrorType) or the X server's result.
  struct Result {
    std::uint32_t id = 0;
    std::int32_t code = 0;
  };

  static constexpr int callTimeoutMilliseconds = 2000;

  // logind on the system bus, the screen saver on the session bus, DPMS on the X server.
  static std::shared_ptr<PowerAssertions> system();
  PowerAssertions(QDBusConnection systemBus, QDBusConnection sessionBus, std::shared_ptr<X11Dpms> dpms);
  ~PowerAssertions();
  PowerAssertions(const PowerAssertions&) = delete;
  PowerAssertions& operator=(const PowerAssertions&) = delete;

  // Keeps the computer from sleeping when idle (an "idle" block inhibitor; the user may still
  // put it to sleep).
  Result preventIdleSleep(const std::string& reason);
  // Keeps the display from blanking when idle.
  Result preventDisplaySleep(const std::string& reason);
  // Wakes the display as user activity would: DPMS on, the idle time restarted. Succeeds when
  // either the X server or the screen saver took it.
  Result declareUserActivity(const std::string& reason);
  // Ends a hold; an unknown number does nothing.
  void release(std::uint32_t id);
  // How many holds are kept.
  std::size_t held() const { return holds_.size(); }

 private:
  struct InhibitorLock {
    int descriptor;
  };
  struct ScreenSaverCookie {
    std::uint32_t cookie;
  };
  struct Activity {};
  using Hold = std::variant<InhibitorLock, ScreenSaverCookie, Activity>;
  Result keep(Hold hold);

  QDBusConnection systemBus_;
  QDBusConnection sessionBus_;
  std::shared_ptr<X11Dpms> dpms_;
  std::map<std::uint32_t, Hold> holds_;
  std::uint32_t lastId_ = 0;
};

}  // namespace olvani
