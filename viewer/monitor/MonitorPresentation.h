// Decides whether a display window covers the panels and docks of the desktop: the displayed
// window stands above everything while the owner wants the cover, the application is active and
// a display window has the keyboard focus. A focus loss keeps the cover for half a second, so a
// brief focus theft does not make the panels flash. Main thread only.
#pragma once

#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "viewer/monitor/MonitorDisplayWindow.h"
#include "viewer/monitor/PresentationPort.h"

namespace olvani {

class MonitorPresentation : public std::enable_shared_from_this<MonitorPresentation> {
 public:
  // The level of the covering window: one above the highest of the other system's menu bar,
  // status, pop-up menu and overlay levels (24, 25, 101, 102). Reported in the display events.
  static constexpr int monitorLevel = 103;
  // How long the cover outlasts a focus loss.
  static constexpr double releaseDelay = 0.5;

  // Presentation options, as numbers the display events report.
  static constexpr std::uint32_t hideDock = 2;
  static constexpr std::uint32_t hideMenuBar = 8;
  static constexpr std::uint32_t disableCursorLocationAssistance = 4096;
  static constexpr std::uint32_t coveringOptions = hideDock | hideMenuBar | disableCursorLocationAssistance;

  static std::shared_ptr<MonitorPresentation> create(
      std::unique_ptr<PresentationPort> port = PresentationPort::system());
  MonitorPresentation(const MonitorPresentation&) = delete;
  MonitorPresentation& operator=(const MonitorPresentation&) = delete;

  // Adds a window; from now on it is refitted when the screens change and its level is managed.
  // The presentation holds it weakly.
  void registerWindow(MonitorDisplayWindow* window);
  // Shows the window; with activate it takes the focus and the cover, without it it stays behind.
  void show(MonitorDisplayWindow* window, bool activate);
  // Takes the window off the screen.
  void hide(MonitorDisplayWindow* window);
  // Whether the owner wants the cover (while the service runs and the controls are closed).
  void setFullscreen(bool fullscreen);

  // "Focus taken from the display: N (M under 0.5 s, held covered). Last: …."
  std::string report() const;
  // Receives the report after each counted focus change.
  std::function<void(const std::string&)> onReport;

  bool fullscreen() const { return fullscreen_; }
  bool foreground() const { return foreground_; }
  bool displayHasFocus() const { return displayHasFocus_; }
  MonitorDisplayWindow* displayedWindow() const { return displayedWindow_; }
  bool holding() const { return static_cast<bool>(pendingRelease_); }
  int focusLosses() const { return focusLosses_; }
  int briefLosses() const { return briefLosses_; }
  const std::string& lastLoss() const { return lastLoss_; }
  bool covering() const;

 private:
  explicit MonitorPresentation(std::unique_ptr<PresentationPort> port);
  void watch();
  void apply(bool force);
  void loseForeground(const std::string& reason);
  void regainForeground();
  void sendReport();
  void cancelRelease();
  void keyWindowChanged(QWindow* window);
  void screensChanged();
  void applicationActivated(const PresentationPort::Activation& activation);
  void activeSpaceChanged();
  std::vector<MonitorDisplayWindow*> liveWindows();

  std::unique_ptr<PresentationPort> port_;
  bool fullscreen_ = false;
  bool foreground_ = false;
  bool displayHasFocus_ = false;
  QPointer<MonitorDisplayWindow> displayedWindow_;
  std::vector<QPointer<MonitorDisplayWindow>> windows_;
  std::function<void()> pendingRelease_;  // cancels the scheduled end of a focus-loss hold
  int focusLosses_ = 0;
  int briefLosses_ = 0;
  std::string lastLoss_ = "none";
};

}  // namespace olvani
