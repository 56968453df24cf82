// What the controls window reads of the view model and asks of it: the model's published state
// and its actions, so the window can be driven by the real model or by a test's stand-in.
#pragma once

#include <string>

#include "shared/foundation/Observable.h"

namespace olvani {

class ControlsModel {
 public:
  virtual ~ControlsModel() = default;

  // Published state, read and observed on the main thread.
  virtual Observable<bool>& hasPicture() = 0;
  virtual Observable<bool>& connecting() = 0;
  virtual Observable<bool>& gpuReady() = 0;
  virtual Observable<bool>& gpuFailed() = 0;
  virtual Observable<bool>& listening() = 0;
  virtual Observable<bool>& keepAwake() = 0;
  virtual Observable<std::string>& status() = 0;
  virtual Observable<std::string>& discoveryDiagnostic() = 0;
  virtual Observable<std::string>& powerDiagnostic() = 0;
  virtual Observable<std::string>& focusDiagnostic() = 0;
  virtual Observable<std::string>& gpuCheck() = 0;

  // The support text, read at the moment it is needed.
  virtual std::string supportDetails() = 0;
  // The report of the process's display event log.
  virtual std::string displayEventsReport() = 0;

  // Stores the keep-awake setting (and acts on it).
  virtual void setKeepAwake(bool on) = 0;
  virtual void showDisplay() = 0;
  virtual void refresh() = 0;
};

}  // namespace olvani
