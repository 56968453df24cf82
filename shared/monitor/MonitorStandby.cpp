/*
 * Turns session events, user actions and the caller's clock into a lit, dark or picture-showing
 * screen. Starting, new connections and user actions go through arm, which lights the screen and
 * sets or clears the deadline; tick later turns a passed deadline into darkness. Pictures and
 * disconnections count only for the current session, so a late report about a replaced one changes
 * nothing.
 */
#include "shared/monitor/MonitorStandby.h"

#include <cmath>

namespace olvani {

std::string_view MonitorStandby::trailLabel(Phase phase) {
  switch (phase) {
    case Phase::stopped:
      return "stopped";
    case Phase::waiting:
      return "lit, waiting for a Mac";
    case Phase::connecting:
      return "lit, connecting";
    case Phase::streaming:
      return "showing the picture";
    case Phase::standby:
      return "dark";
  }
  return "stopped";
}

MonitorStandby::Phase MonitorStandby::phase() const {
  if (!running_) return Phase::stopped;
  // Tested before the session, so a dark screen stays standby while a Host connects without
  // showing a picture.
  if (displaySleeping_) return Phase::standby;
  if (hasPicture_) return Phase::streaming;
  if (!session_) return Phase::waiting;
  return Phase::connecting;
}

std::optional<int> MonitorStandby::secondsRemaining(double now) const {
  if (!deadline_) return std::nullopt;
  double left = std::ceil(*deadline_ - now);
  return left > 0 ? static_cast<int>(left) : 0;
}

void MonitorStandby::arm(double now) {
  displaySleeping_ = false;
  if (hasPicture_ || controlsVisible_ || firstSetup) {
    deadline_.reset();
  } else {
    deadline_ = now + delay;
  }
}

void MonitorStandby::start(double now) {
  if (running_) return;
  running_ = true;
  arm(now);
}

void MonitorStandby::stop() {
  *this = MonitorStandby();
}

void MonitorStandby::connected(const Session& session, double now) {
  // A repeated report of the current session must not clear hasPicture or push the deadline back.
  if (!running_ || session_ == session) return;
  session_ = session;
  hasPicture_ = false;
  // After a connection that ended without a picture, a dark screen stays dark and a running
  // countdown keeps its deadline: a Host that keeps failing must not keep the screen lit.
  if (failedAttempts_ != 0) return;
  arm(now);
}

void MonitorStandby::receivedPicture(const Session& session) {
  if (!running_ || session_ != session) return;
  hasPicture_ = true;
  displaySleeping_ = false;
  deadline_.reset();
  firstSetup = false;
  failedAttempts_ = 0;
}

void MonitorStandby::disconnected(const Session& session, double now) {
  if (!running_ || session_ != session) return;
  bool hadPicture = hasPicture_;
  session_.reset();
  hasPicture_ = false;
  if (hadPicture) {
    failedAttempts_ = 0;
    if (displaySleeping_) return;
    arm(now);
  } else {
    failedAttempts_ += 1;
    // Connected at 10, the deadline is 70; a failure at 20 and a retry at 30 leave it there, so
    // the screen still goes dark at 70.
    if (displaySleeping_ || deadline_) return;
    arm(now);
  }
}

void MonitorStandby::setControlsVisible(bool visible, double now) {
  if (controlsVisible_ == visible) return;
  controlsVisible_ = visible;
  if (running_) arm(now);
}

void MonitorStandby::showDisplay(double now) {
  if (running_) arm(now);
}

void MonitorStandby::screenWoke(double now) {
  // A wake while the screen is already lit must not extend the running countdown.
  if (running_ && displaySleeping_) arm(now);
}

void MonitorStandby::tick(double now) {
  if (running_ && deadline_ && now >= *deadline_) {
    displaySleeping_ = true;
    deadline_.reset();
  }
}

}  // namespace olvani
