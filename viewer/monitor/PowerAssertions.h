// Holds this computer and its display awake, and wakes the display. Against idle sleep: a
// logind inhibitor lock and the desktop portal's suspend inhibit, since desktops' own
// idle-suspend often heeds only the latter. Against display blanking: the desktop screen saver's
// inhibit, the X server's screen-saver suspension (which also holds DPMS's timers) and the
// portal's idle inhibit, so that a desktop without one of them still stays lit. Waking: DPMS and
// the screen saver's user-activity call. Each hold has a number of ours (never 0) until it is
// released, and counts as held when any of its parts holds. Main thread; every D-Bus call waits
// at most `callTimeout`.
#pragma once

#include <QDBusConnection>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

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
  // put it to sleep). The code of a failure is logind's.
  Result preventIdleSleep(const std::string& reason);
  // Keeps the display from blanking when idle. The code of a failure is the screen saver's.
  Result preventDisplaySleep(const std::string& reason);
  // Wakes the display as user activity would: DPMS on, the idle time restarted. Succeeds when
  // either the X server or the screen saver took it.
  Result declareUserActivity(const std::string& reason);
  // Ends a hold; an unknown number does nothing.
  void release(std::uint32_t id);
  // How many holds are kept.
  std::size_t held() const { return holds_.size(); }

 private:
  // The parts of one hold; the empty hold stands for a wake.
  struct Hold {
    int inhibitorLock = -1;                    // logind's, held while open
    std::optional<std::uint32_t> saverCookie;  // the screen saver's inhibit
    bool screenSaverSuspended = false;         // the X server's screen saver
    std::optional<QString> portalRequest;      // the portal's inhibit, ended by closing it
  };
  Result keep(Hold hold);
  // The desktop portal's inhibit with the given flags; its request's path, absent where no
  // portal runs or it refused.
  std::optional<QString> portalInhibit(std::uint32_t flags, const std::string& reason);

  QDBusConnection systemBus_;
  QDBusConnection sessionBus_;
  std::shared_ptr<X11Dpms> dpms_;
  std::map<std::uint32_t, Hold> holds_;
  std::uint32_t lastId_ = 0;
};

}  // namespace olvani
