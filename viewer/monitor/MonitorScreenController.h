// Owns the waiting screen's state and, once it is first shown, its display window; shows,
// hides and closes it through the presentation and forwards Escape. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "viewer/monitor/MonitorPresentation.h"
#include "viewer/monitor/MonitorScreen.h"
#include "viewer/monitor/MonitorScreenState.h"

namespace olvani {

class MonitorScreenController : public std::enable_shared_from_this<MonitorScreenController> {
 public:
  static constexpr const char* windowTitle = "Olvani — No signal";

  static std::shared_ptr<MonitorScreenController> create(std::shared_ptr<MonitorPresentation> presentation);
  ~MonitorScreenController();
  MonitorScreenController(const MonitorScreenController&) = delete;
  MonitorScreenController& operator=(const MonitorScreenController&) = delete;

  MonitorScreenState& state() { return state_; }
  // Called when Escape is pressed on the waiting screen.
  std::function<void()> onEscape;

  // Creates the window on the primary screen at the first call (nothing happens without a
  // screen), then shows it; with activate it takes the focus and hides the pointer until the
  // mouse moves.
  void show(bool activate);
  // Takes the window off the screen.
  void hide();
  // As hide, and the pointer is no longer hidden.
  void close();

  // The window, once shown; it lives as long as the controller.
  MonitorDisplayWindow* window() const { return window_.get(); }

 private:
  explicit MonitorScreenController(std::shared_ptr<MonitorPresentation> presentation);
  void follow();

  MonitorScreenState state_;
  MonitorScreen screen_{state_};
  std::shared_ptr<MonitorPresentation> presentation_;
  std::unique_ptr<MonitorDisplayWindow> window_;
  Observable<MonitorStandby::Phase>::Subscription phaseChanges_;
  Observable<std::optional<int>>::Subscription secondsChanges_;
  Observable<std::optional<std::string>>::Subscription problemChanges_;
  Observable<bool>::Subscription cableChanges_;
};

}  // namespace olvani
