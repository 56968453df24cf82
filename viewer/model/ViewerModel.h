// The Viewer's view model: the one object that owns the application's main-thread state.
//
// It runs the display check, decides when the engine listens, makes a renderer for each session,
// lets frames through to it, drives the standby countdown, the waiting screen, the cover of the
// desktop's panels and the display power, follows the other computer's pointer and brightness,
// and publishes what the tray menu and the controls window show.
//
// Threads: every operation runs on the main queue and checks that it does. The engine's
// callbacks arrive on the engine queue and the pointer's on its channel's queue; they only hand
// their work to the main queue (the pointer is moved right there first).
//
// Ownership: made once by the application entry and kept for the whole run; every callback the
// model installs in the objects it owns holds it weakly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/foundation/Observable.h"
#include "shared/foundation/TextLookup.h"
#include "shared/link/WiredAddress.h"

namespace olvani {

struct ViewerModelPorts;

// The model's published state, read and followed by the tray menu and the controls window.
// Only the model writes it; the "Keep iMac awake" setting is written through
// ViewerModel::setKeepAwake.
struct ViewerModelPublished {
  ViewerModelPublished()
      : discoveryDiagnostic("Checking cable interfaces\u2026"),
        gpuCheck("Checking this display\u2026"),
        status(L("Checking the GPU, then listening automatically\u2026")),
        powerDiagnostic(
            L("The iMac stays awake while Olvani runs. Without a signal, the screen goes dark after one minute.")),
        focusDiagnostic("Focus taken from the display: 0.") {}
  ViewerModelPublished(const ViewerModelPublished&) = delete;
  ViewerModelPublished& operator=(const ViewerModelPublished&) = delete;

  // The cable link addresses the link watcher last published.
  Observable<std::vector<WiredAddress>> addresses;
  // The link watcher's account of its last scan.
  Observable<std::string> discoveryDiagnostic;
  // The engine has at least one listening endpoint.
  Observable<bool> listening;
  // The display check's result text, for copying.
  Observable<std::string> gpuCheck;
  // The display check passed / failed; neither ever returns to false.
  Observable<bool> gpuReady;
  Observable<bool> gpuFailed;
  // The current session has shown a picture.
  Observable<bool> hasPicture;
  // A session is ready and has not shown a picture yet.
  Observable<bool> connecting;
  // The status line of the menu and the controls window.
  Observable<std::string> status;
  // The display power's last report.
  Observable<std::string> powerDiagnostic;
  // The presentation's last report.
  Observable<std::string> focusDiagnostic;
  // The "Keep iMac awake" setting.
  Observable<bool> keepAwake;
};

class ViewerModel {
 public:
  // Builds and wires everything and queues the display check (main queue).
  static std::shared_ptr<ViewerModel> create(ViewerModelPorts ports);
  ~ViewerModel();
  ViewerModel(const ViewerModel&) = delete;
  ViewerModel& operator=(const ViewerModel&) = delete;

  // Subscribing needs a non-const Observable; the fields are still the model's to write.
  ViewerModelPublished& published();
  const ViewerModelPublished& published() const;

  // Starts the service; called once the shell's launch work is done. A second call does nothing.
  void start();
  // Stops the service; completion runs on the main queue once the engine has stopped.
  void stop(std::function<void()> completion = {});
  // Asks the link watcher to scan the cable links again at once.
  void refresh();
  // The support text: status, diagnostics, display check, renderer, display events and trail.
  std::string supportDetails() const;

  // Shows the picture, or the waiting screen, and restarts the countdown (the shell's "Show
  // Display" and the controls window's button).
  void showDisplay();
  // The shell reports that its controls window was shown or hidden.
  void controlsVisible(bool visible);
  // Writes the "Keep iMac awake" setting through to the display power.
  void setKeepAwake(bool keepAwake);

  // Set by the entry: open and hide the controls window (Escape and showDisplay call them).
  void setOpenControls(std::function<void()> openControls);
  void setHideControls(std::function<void()> hideControls);

  class Impl;
  explicit ViewerModel(std::shared_ptr<Impl> impl);

 private:
  // Shared so that the callbacks the model installs can hold it weakly.
  std::shared_ptr<Impl> impl_;
};

}  // namespace olvani
