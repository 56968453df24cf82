/*
 * Keeps window levels and presentation options in step with one question, covering(): does the
 * owner want the cover, is the application in front, and has a display window the focus. Port
 * events and the owner's calls change those inputs, then apply() compares the wanted state with
 * the present one and writes the differences. Losing the foreground starts a timed hold, during
 * which foreground_ stays true; regaining it in time cancels the hold and counts the loss as
 * brief. The object must be made through create(), which connects the events once a shared_ptr
 * owns it.
 */
#include "viewer/monitor/MonitorPresentation.h"

#include <QLocale>
#include <QTime>
#include <algorithm>

#include "viewer/monitor/DisplayEvents.h"

namespace olvani {

namespace {

void note(const std::string& text) {
  DisplayEvents::shared().note(text);
}

// The time of day in the user's locale with seconds and without a time zone.
std::string mediumTime() {
  // An English long format such as "h:mm:ss AP t" loses its "t", and simplified() then trims the
  // space left at the end.
  QLocale locale = QLocale::system();
  QString format = locale.timeFormat(QLocale::LongFormat);
  format.remove(QLatin1Char('t'));  // the time-zone field: the only letter t a time format uses
  return locale.toString(QTime::currentTime(), format.simplified()).toStdString();
}

}  // namespace

std::shared_ptr<MonitorPresentation> MonitorPresentation::create(std::unique_ptr<PresentationPort> port) {
  auto presentation = std::shared_ptr<MonitorPresentation>(new MonitorPresentation(std::move(port)));
  // Not done in the constructor: weak_from_this() is empty until the shared_ptr owns the object,
  // and every event would be dropped.
  presentation->watch();
  return presentation;
}

MonitorPresentation::MonitorPresentation(std::unique_ptr<PresentationPort> port) : port_(std::move(port)) {}

void MonitorPresentation::watch() {
  std::weak_ptr<MonitorPresentation> weak = weak_from_this();
  // Wraps an action so that it runs only while the presentation lives. The port belongs to the
  // presentation and receives these callbacks, so a strong pointer in them could keep both alive
  // for good.
  auto with = [weak](auto action) {
    return [weak, action](auto&&... arguments) {
      if (auto self = weak.lock()) action(*self, arguments...);
    };
  };
  PresentationPort::Events events;
  events.becameActive = with([](MonitorPresentation& self) { self.regainForeground(); });
  events.resignedActive = with([](MonitorPresentation& self) { self.loseForeground("Viewer resigned active"); });
  events.keyWindowChanged = with([](MonitorPresentation& self, QWindow* window) { self.keyWindowChanged(window); });
  events.screensChanged = with([](MonitorPresentation& self) { self.screensChanged(); });
  events.applicationActivated = with([](MonitorPresentation& self, const PresentationPort::Activation& activation) {
    self.applicationActivated(activation);
  });
  events.activeSpaceChanged = with([](MonitorPresentation& self) { self.activeSpaceChanged(); });
  port_->watch(std::move(events));
}

// Drops windows that Qt has destroyed, then hands out plain pointers. They are good only for
// immediate use, as nothing keeps the windows alive.
std::vector<MonitorDisplayWindow*> MonitorPresentation::liveWindows() {
  std::erase_if(windows_, [](const QPointer<MonitorDisplayWindow>& window) { return window.isNull(); });
  std::vector<MonitorDisplayWindow*> live;
  for (const auto& window : windows_) live.push_back(window.data());
  return live;
}

void MonitorPresentation::registerWindow(MonitorDisplayWindow* window) {
  if (!window) return;
  auto live = liveWindows();
  // Registering twice would connect the signal twice and note each exposure change twice.
  if (std::find(live.begin(), live.end(), window) != live.end()) return;
  windows_.emplace_back(window);
  QObject::connect(window, &MonitorDisplayWindow::exposureChanged, window,
                   [](bool exposed) { note(exposed ? "Display window visible" : "Display window covered"); });
}

bool MonitorPresentation::covering() const {
  return fullscreen_ && foreground_ && displayHasFocus_ && displayedWindow_;
}

// Without force, options that already match are left alone. With force they are written again even
// when equal, for moments such as a focus change when the desktop may no longer show what was last
// asked for. Window levels are written only when they differ.
void MonitorPresentation::apply(bool force) {
  bool cover = covering();
  for (MonitorDisplayWindow* window : liveWindows()) {
    // Only the displayed window is raised, for example from 0 to 103; the others go back to 0, so
    // a window that was replaced does not stay on top.
    int target = cover && window == displayedWindow_ ? monitorLevel : 0;
    if (window->level() == target) continue;
    note("Window level " + std::to_string(window->level()) + " → " + std::to_string(target));
    window->setLevel(target);
  }
  // The covering value is 2 | 8 | 4096 = 4106.
  std::uint32_t target = cover ? coveringOptions : 0;
  std::uint32_t current = port_->presentationOptions();
  if (!force && current == target) return;
  if (current == target) {
    note(std::string("Menu bar hiding re-applied (") + (cover ? "covering" : "not covering") + ")");
  } else {
    note(std::string("Menu bar ") + (cover ? "hidden" : "shown") + " (options " + std::to_string(current) + " → " +
         std::to_string(target) + ")");
  }
  port_->setPresentationOptions(target);
}

void MonitorPresentation::show(MonitorDisplayWindow* window, bool activate) {
  if (!window) return;
  displayedWindow_ = window;
  window->fitScreen();
  if (activate) {
    // Both flags are set ahead of the focus events, so the cover is already up when the window
    // comes forward. The second apply() repeats it once the activation has been requested.
    foreground_ = true;
    displayHasFocus_ = true;
    apply(true);
    window->orderFrontAndActivate();
    apply(true);
  } else {
    apply(false);
    window->orderBack();
  }
}

void MonitorPresentation::cancelRelease() {
  if (!pendingRelease_) return;
  // Emptied before the call, so holding() is already false while the cancel function runs, and the
  // same hold cannot be cancelled twice.
  auto cancel = std::move(pendingRelease_);
  pendingRelease_ = nullptr;
  cancel();
}

void MonitorPresentation::hide(MonitorDisplayWindow* window) {
  if (!window) return;
  if (pendingRelease_) {
    cancelRelease();
    // The hold kept `foreground` up on the promise of a release; without the release, only the
    // application's real state may say whether it is still in front.
    foreground_ = port_->applicationIsActive();
  }
  window->setLevel(0);
  window->orderOut();
  if (window == displayedWindow_) {
    // Cleared before apply(), so covering() turns false and the options return to 0.
    displayedWindow_ = nullptr;
    apply(false);
  }
}

void MonitorPresentation::setFullscreen(bool fullscreen) {
  fullscreen_ = fullscreen;
  apply(false);
}

std::string MonitorPresentation::report() const {
  return "Focus taken from the display: " + std::to_string(focusLosses_) + " (" + std::to_string(briefLosses_) +
         " under 0.5 s, held covered). Last: " + lastLoss_ + ".";
}

void MonitorPresentation::loseForeground(const std::string& reason) {
  // One switch to another application can arrive as several events. Only the first counts: later
  // ones find a hold running, or foreground_ already false after it ended.
  if (!foreground_ || pendingRelease_) return;
  note("Focus lost: " + reason);
  focusLosses_ += 1;
  std::string who = port_->frontmostApplicationName().value_or("");
  // The name of the frontmost application is preferred; the reason stands in when there is none.
  lastLoss_ = (who.empty() ? reason : who) + " at " + mediumTime();
  std::weak_ptr<MonitorPresentation> weak = weak_from_this();
  // foreground_ is left true here, which keeps covering() unchanged until the delay ends. The
  // callback clears pendingRelease_ first, since there is nothing left to cancel.
  pendingRelease_ = port_->after(releaseDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->pendingRelease_ = nullptr;
    self->foreground_ = false;
    note("Focus loss lasted; menu bar cover released");
    self->apply(false);
  });
  sendReport();
}

void MonitorPresentation::regainForeground() {
  // Remembered now, because cancelRelease() empties pendingRelease_. A second event for the same
  // return finds no hold and is not counted again.
  const bool brief = static_cast<bool>(pendingRelease_);
  if (brief) {
    cancelRelease();
    briefLosses_ += 1;
    note("Focus back within the hold");
  }
  foreground_ = true;
  apply(true);
  // Last: the owner may let go of the presentation while it hears the report.
  if (brief) sendReport();
}

void MonitorPresentation::sendReport() {
  // The owner may drop the presentation or replace the callback while it runs: both the object
  // and the callback stay alive until it returns.
  auto self = shared_from_this();
  // The copy named report hides the method of that name, hence this->.
  if (auto report = onReport) report(this->report());
}

void MonitorPresentation::keyWindowChanged(QWindow* window) {
  std::string title = window ? window->title().toStdString() : "unknown";
  note("Key window: " + title);
  // An embedded window (the renderer's) counts as its display window.
  MonitorDisplayWindow* display = nullptr;
  // Climbs from the focused window through its parents and stops at the first display window.
  for (QWindow* w = window; w && !display; w = w->parent()) display = qobject_cast<MonitorDisplayWindow*>(w);
  displayHasFocus_ = display != nullptr;
  // Focus on another window leaves displayedWindow_ as it was, so the cover can return to it.
  if (display) displayedWindow_ = display;
  apply(true);
}

void MonitorPresentation::screensChanged() {
  note("Screen parameters changed");
  for (MonitorDisplayWindow* window : liveWindows()) window->fitScreen();
}

void MonitorPresentation::applicationActivated(const PresentationPort::Activation& activation) {
  if (activation.ownProcess) {
    regainForeground();
    return;
  }
  // Falls back from name to identifier to a fixed phrase, so the note about the loss always has a
  // reason.
  std::string reason = !activation.name.empty()         ? activation.name
                       : !activation.identifier.empty() ? activation.identifier
                                                        : "another app";
  loseForeground(reason);
}

void MonitorPresentation::activeSpaceChanged() {
  // Being active is not enough: with the displayed window on another space, the change counts as a
  // loss.
  if (port_->applicationIsActive() && displayedWindow_ && port_->isOnActiveSpace(*displayedWindow_)) {
    regainForeground();
  } else {
    loseForeground("Space changed");
  }
}

}  // namespace olvani
