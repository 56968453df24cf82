// Keeps this computer from idle sleep while the service runs, keeps the display on while the
// screen should be lit, and darkens it when the standby says so: real display sleep, or, with
// the "keep awake" setting on, a backlight turned down to zero, switched off fully only when the
// computer asks for no password after its display sleeps. A dimmed level is kept in the user
// defaults, so a later run restores it even after this one ended while dark.
//
// Problems reach the user as whole sentences through `report`; nothing here throws. Main
// thread; the display sleep and the lock probe report back on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/settings/Defaults.h"
#include "viewer/monitor/DisplaySleeper.h"
#include "viewer/monitor/LockProbe.h"
#include "viewer/monitor/MonitorBrightness.h"
#include "viewer/monitor/PowerAssertions.h"

namespace olvani {

class MonitorPower : public std::enable_shared_from_this<MonitorPower> {
 public:
  static constexpr const char* keepAwakeKey = "keepIMacAwake";
  static constexpr const char* brightnessBeforeStandbyKey = "brightnessBeforeStandby";

  // The facilities behind the power object; `system()` gives this desktop's.
  struct Facilities {
    std::shared_ptr<PowerAssertions> assertions;
    std::shared_ptr<DisplaySleeper> sleeper;
    std::shared_ptr<LockProbe> lockProbe;
    platform::Defaults* defaults = nullptr;
    static Facilities system();
  };

  static std::shared_ptr<MonitorPower> create(std::shared_ptr<MonitorBrightness> brightness,
                                              Facilities facilities = Facilities::system());
  ~MonitorPower();
  MonitorPower(const MonitorPower&) = delete;
  MonitorPower& operator=(const MonitorPower&) = delete;

  // Receives each problem the user should see, as a whole sentence.
  std::function<void(const std::string&)> report;

  // The "keep awake" setting: on, a dark screen is only dimmed unless no password is asked
  // after display sleep; off, a dark screen really sleeps. Stored in the user defaults.
  bool keepAwake() const { return keepAwake_; }
  void setKeepAwake(bool keepAwake);

  // Once per run: restores a level saved by an earlier run and holds the computer awake.
  void start();
  // Restores a dimmed level and releases everything.
  void stop();
  // Lit or dark; with `wake` a lit display is woken even when it was lit already.
  void setDisplayAwake(bool awake, bool wake);

  bool running() const { return running_; }
  bool wantsDisplay() const { return wantsDisplay_; }
  std::optional<double> dimmedFrom() const { return dimmedFrom_; }
  std::uint32_t systemAssertion() const { return systemAssertion_; }
  std::uint32_t displayAssertion() const { return displayAssertion_; }
  std::uint32_t wakeAssertion() const { return wakeAssertion_; }
  bool sleeping() const { return sleeping_; }

 private:
  MonitorPower(std::shared_ptr<MonitorBrightness> brightness, Facilities facilities);
  void tell(const std::string& sentence);
  void hold(PowerAssertions::Result result, std::uint32_t& id);
  void release(std::uint32_t& id);
  void restoreDimmedLevel();
  void wakeDisplay();
  void sleepDisplay();
  void sleepIfUnlocked();

  std::shared_ptr<MonitorBrightness> brightness_;
  Facilities facilities_;
  bool keepAwake_ = true;
  std::optional<double> dimmedFrom_;
  std::uint32_t systemAssertion_ = 0;
  std::uint32_t displayAssertion_ = 0;
  std::uint32_t wakeAssertion_ = 0;
  bool backlightDown_ = false;  // the backlight was turned down to zero while dark
  bool sleeping_ = false;       // a display sleep runs
  bool running_ = false;
  bool wantsDisplay_ = false;
};

}  // namespace olvani
