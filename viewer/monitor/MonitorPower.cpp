/*
 * Turns the request for a lit or dark screen into power assertions, backlight levels and display
 * sleep. start() has to come first, because setDisplayAwake() does nothing until running_ is set,
 * and stop() gives the holds back. A lit screen takes a display assertion and is woken; a dark one
 * goes to sleep, or is dimmed while the lock probe finds out whether it may sleep. The sleeper and
 * the probe answer later, so their callbacks hold the object weakly and look at its state again
 * before acting.
 */
#include "viewer/monitor/MonitorPower.h"

#include "shared/foundation/TextLookup.h"
#include "shared/foundation/Trace.h"

namespace olvani {

namespace {

void trail(const std::string& line) {
  Trace::shared().note(line);
}

std::string backlightProblem() {
  return L("Could not turn down the iMac's backlight. The waiting screen stays black.");
}

}  // namespace

MonitorPower::Facilities MonitorPower::Facilities::system() {
  auto dpms = std::make_shared<X11Dpms>();
  Facilities facilities;
  // The assertions and the sleeper share one X11Dpms object, so both work on the same display
  // power state.
  facilities.assertions =
      std::make_shared<PowerAssertions>(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), dpms);
  facilities.sleeper = DisplaySleeper::dpms(dpms);
  facilities.lockProbe = CommandLockProbe::desktop();
  // A borrowed pointer, unlike the three shared facilities: the defaults must outlive the power
  // object.
  facilities.defaults = &platform::Defaults::standard();
  return facilities;
}

std::shared_ptr<MonitorPower> MonitorPower::create(std::shared_ptr<MonitorBrightness> brightness,
                                                   Facilities facilities) {
  // make_shared cannot reach the private constructor. The object must still live in a shared_ptr,
  // since the callbacks are built from weak_from_this().
  return std::shared_ptr<MonitorPower>(new MonitorPower(std::move(brightness), std::move(facilities)));
}

MonitorPower::MonitorPower(std::shared_ptr<MonitorBrightness> brightness, Facilities facilities)
    : brightness_(std::move(brightness)), facilities_(std::move(facilities)) {
  // A setting that was never stored counts as on.
  keepAwake_ = facilities_.defaults->boolValue(keepAwakeKey).value_or(true);
}

MonitorPower::~MonitorPower() {
  facilities_.lockProbe->stop();
}

void MonitorPower::tell(const std::string& sentence) {
  if (report) report(sentence);
}

// Overwrites the id without releasing an older one, so callers make sure nothing is held: start()
// runs once per run, and the display hold is taken only while its id is 0.
void MonitorPower::hold(PowerAssertions::Result result, std::uint32_t& id) {
  id = result.id;
  if (result.code != 0) tell(L("Could not keep the Mac or display awake (power error %d).", result.code));
}

// Zeroing the id makes a second release do nothing, so callers need not check first.
void MonitorPower::release(std::uint32_t& id) {
  if (id == 0) return;
  facilities_.assertions->release(id);
  id = 0;
}

void MonitorPower::restoreDimmedLevel() {
  if (!dimmedFrom_) return;
  brightness_->setLevel(*dimmedFrom_);
  dimmedFrom_.reset();
  backlightDown_ = false;
  // The saved copy goes last: if the process ends before this, the next start() still finds the
  // level.
  facilities_.defaults->remove(brightnessBeforeStandbyKey);
}

void MonitorPower::setKeepAwake(bool keepAwake) {
  if (keepAwake == keepAwake_) return;
  keepAwake_ = keepAwake;
  facilities_.defaults->setBool(keepAwakeKey, keepAwake);
  // Only switching the setting off while running and dark acts at once. The level comes back
  // first, because a sleep without "keep awake" does not use the dimmed backlight.
  if (!running_ || wantsDisplay_ || keepAwake) return;
  restoreDimmedLevel();
  release(displayAssertion_);
  sleepDisplay();
}

void MonitorPower::start() {
  if (running_) return;
  running_ = true;
  if (auto saved = facilities_.defaults->doubleValue(brightnessBeforeStandbyKey)) {
    brightness_->setLevel(*saved);
    facilities_.defaults->remove(brightnessBeforeStandbyKey);
  }
  // The platform's process activity has no counterpart here: a Linux process is never napped.
  hold(facilities_.assertions->preventIdleSleep("Olvani is listening for your Mac"), systemAssertion_);
}

void MonitorPower::stop() {
  restoreDimmedLevel();
  // Cleared before the sleeper is terminated, so a completion that follows finds the run over and
  // neither wakes the display nor reports a problem.
  running_ = false;
  if (sleeping_) facilities_.sleeper->terminate();
  // A display that slept for the Viewer leaves the person's settings as they were.
  facilities_.sleeper->restore();
  facilities_.lockProbe->stop();
  release(displayAssertion_);
  release(wakeAssertion_);
  release(systemAssertion_);
}

void MonitorPower::setDisplayAwake(bool awake, bool wake) {
  if (!running_) return;
  bool changed = awake != wantsDisplay_;
  wantsDisplay_ = awake;
  if (changed) {
    trail(awake ? "screen: waking it and keeping it on"
                : std::string("screen: going dark (") +
                      (keepAwake_ ? "backlight down; real sleep only if the iMac asks for no password"
                                  : "display sleep") +
                      ")");
  }
  if (!awake) {
    // A repeated request for dark ends here, so the level is not read again and the probe is not
    // asked twice.
    if (!changed) return;
    release(wakeAssertion_);
    if (!keepAwake_) {
      release(displayAssertion_);
      sleepDisplay();
      return;
    }
    // A backlight that cannot be read is neither dimmed nor saved (an external monitor has none
    // to read); the lock question still decides whether the display may really sleep.
    if (!dimmedFrom_) {
      if (auto level = brightness_->level()) {
        dimmedFrom_ = level;
        // Saved before the backlight goes down, so a run that ends while dark leaves the level
        // behind. From 0.7, the key holds 0.7 and the backlight gets 0; the next lit request or
        // start() sets 0.7 again.
        facilities_.defaults->setDouble(brightnessBeforeStandbyKey, *level);
        backlightDown_ = brightness_->setLevel(0);
        if (!backlightDown_) tell(backlightProblem());
      }
    }
    // The display assertion stays held until the probe answers, which keeps the display from
    // sleeping on its own in the meantime.
    sleepIfUnlocked();
    return;
  }
  if (displayAssertion_ == 0) {
    hold(facilities_.assertions->preventDisplaySleep("Olvani display is active"), displayAssertion_);
  }
  restoreDimmedLevel();
  // A lit request that changes nothing wakes the display only when the caller asks for it.
  if (changed || wake) wakeDisplay();
}

void MonitorPower::wakeDisplay() {
  // A wake while lit replaces the last one; its hold goes back first, or every wake would keep one.
  release(wakeAssertion_);
  auto result = facilities_.assertions->declareUserActivity("Olvani signal received");
  wakeAssertion_ = result.id;
  trail("screen: wake requested (result " + std::to_string(result.code) + ")");
  if (result.code == 0) return;
  // One failure is only noted in the trail and tried again at once; the user hears of it when the
  // second try fails too.
  wakeAssertion_ = 0;
  auto retry = facilities_.assertions->declareUserActivity("Olvani signal received");
  wakeAssertion_ = retry.id;
  if (retry.code != 0) tell(L("Could not wake the display (power error %d).", retry.code));
}

void MonitorPower::sleepDisplay() {
  if (sleeping_) return;
  // Raised before the command starts, so its completion is always what lowers it; a failed start
  // lowers it below.
  sleeping_ = true;
  std::weak_ptr<MonitorPower> weak = weak_from_this();
  auto failure = facilities_.sleeper->start([weak](int status) {
    auto self = weak.lock();
    if (!self) return;
    self->sleeping_ = false;
    trail("screen: display sleep command finished (status " + std::to_string(status) + ")");
    if (!self->running_) return;
    if (self->wantsDisplay_) {
      self->wakeDisplay();  // the screen was asked to light meanwhile
    } else if (status != 0) {
      self->tell(L("macOS could not put the display to sleep. The waiting screen is black; listening continues."));
    }
  });
  if (failure) {
    sleeping_ = false;
    tell(L("Could not sleep the display: %@", *failure));
  }
}

void MonitorPower::sleepIfUnlocked() {
  std::weak_ptr<MonitorPower> weak = weak_from_this();
  facilities_.lockProbe->start([weak](LockProbe::Answer answer) {
    auto self = weak.lock();
    // The answer may come after a stop, a lit request or a change of the setting; each of these
    // makes it out of date, and it is dropped.
    if (!self || !self->running_ || self->wantsDisplay_ || !self->keepAwake_) return;
    if (answer == LockProbe::Answer::off) {
      trail("screen: no password after sleep, so the display really sleeps");
      // Given back before the sleep, since this hold exists to keep the display on.
      self->release(self->displayAssertion_);
      self->sleepDisplay();  // the backlight stays down under the sleeping display
      return;
    }
    trail("screen: a password is asked after sleep, so it is only dimmed");
    // A backlight that did not go down leaves the screen lit, not dimmed: say that instead.
    if (!self->backlightDown_) {
      self->tell(backlightProblem());
      return;
    }
    self->tell(
        L("The iMac asks for a password after its display sleeps, so the waiting screen is only dimmed and still "
          "glows slightly. Turn off that password in Lock Screen settings to let the screen switch off fully."));
  });
}

}  // namespace olvani
