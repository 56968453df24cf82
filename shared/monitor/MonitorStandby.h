// What this computer's screen should be doing while the service runs: the lit waiting screen,
// the picture, or dark. A plain value owned by the view model on one thread; it owns no timer
// and reads no clock, so every operation that depends on time takes the caller's uptime.
//
// The rules: a screen without a picture goes dark `delay` seconds after it was last armed; never
// while the controls window is open, never while the current session shows a picture, and never
// before this computer has shown a picture at least once (`firstSetup`). A new connection wakes
// the screen and restarts the countdown only while no connection since the last picture has
// ended without one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace olvani {

class MonitorStandby {
 public:
  // The engine's identifier of one session: the 16 bytes of its UUID.
  using Session = std::array<std::uint8_t, 16>;

  enum class Phase {
    stopped,     // the service does not run
    waiting,     // lit waiting screen, no Mac connected
    connecting,  // lit waiting screen, a session exists but has shown no picture
    streaming,   // the current session shows its picture
    standby,     // the screen is dark
  };

  // Seconds without a picture after which the screen goes dark.
  static constexpr double delay = 60;

  // How the connection trail names a phase.
  static std::string_view trailLabel(Phase phase);

  MonitorStandby() = default;

  Phase phase() const;
  // The service runs and the standby has not darkened the screen.
  bool keepDisplayAwake() const { return running_ && !displaySleeping_; }
  // Whole seconds until the deadline (rounded up, 0 once passed); absent without a deadline.
  std::optional<int> secondsRemaining(double now) const;

  void start(double now);
  // Back to the initial value, `controlsVisible` and `firstSetup` included.
  void stop();
  void connected(const Session& session, double now);
  void receivedPicture(const Session& session);
  void disconnected(const Session& session, double now);
  void setControlsVisible(bool visible, double now);
  // The user asked to see the display.
  void showDisplay(double now);
  // The system reports that the screens woke, or the user clicked or typed in the Viewer.
  void screenWoke(double now);
  // The periodic check of the deadline.
  void tick(double now);

  bool running() const { return running_; }
  const std::optional<Session>& session() const { return session_; }
  bool hasPicture() const { return hasPicture_; }
  bool displaySleeping() const { return displaySleeping_; }
  bool controlsVisible() const { return controlsVisible_; }
  std::optional<double> deadline() const { return deadline_; }
  int failedAttempts() const { return failedAttempts_; }

  // This computer has never shown a picture; the owner sets it before `start`. While it holds,
  // no countdown starts.
  bool firstSetup = false;

  bool operator==(const MonitorStandby&) const = default;

 private:
  // Wakes the screen and restarts the countdown from a full minute, unless something forbids one.
  void arm(double now);

  bool running_ = false;
  std::optional<Session> session_;
  bool hasPicture_ = false;
  bool displaySleeping_ = false;
  bool controlsVisible_ = false;
  std::optional<double> deadline_;
  int failedAttempts_ = 0;
};

}  // namespace olvani
