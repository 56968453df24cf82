// The view model as the controls window reads and drives it.
#pragma once

#include <memory>

#include "viewer/controls/ControlsModel.h"
#include "viewer/model/ViewerModel.h"
#include "viewer/monitor/DisplayEvents.h"

namespace olvani {

// Forwards each call to the view model, so the controls window depends only on ControlsModel. It
// keeps no state of its own: the observables are the model's published ones, returned by
// reference, so an observer sees the model's changes directly.
class ViewerModelControls final : public ControlsModel {
 public:
  explicit ViewerModelControls(std::shared_ptr<ViewerModel> model) : model_(std::move(model)) {}

  // This reference, like those below, points into the model's published state and must not be used
  // after the model is gone.
  Observable<bool>& hasPicture() override { return model_->published().hasPicture; }
  Observable<bool>& connecting() override { return model_->published().connecting; }
  Observable<bool>& gpuReady() override { return model_->published().gpuReady; }
  Observable<bool>& gpuFailed() override { return model_->published().gpuFailed; }
  Observable<bool>& listening() override { return model_->published().listening; }
  Observable<bool>& keepAwake() override { return model_->published().keepAwake; }
  Observable<std::string>& status() override { return model_->published().status; }
  Observable<std::string>& discoveryDiagnostic() override { return model_->published().discoveryDiagnostic; }
  Observable<std::string>& powerDiagnostic() override { return model_->published().powerDiagnostic; }
  Observable<std::string>& focusDiagnostic() override { return model_->published().focusDiagnostic; }
  Observable<std::string>& gpuCheck() override { return model_->published().gpuCheck; }

  std::string supportDetails() override { return model_->supportDetails(); }
  // The one answer that does not come from this model: it is read from the shared DisplayEvents
  // object.
  std::string displayEventsReport() override { return DisplayEvents::shared().report(); }

  void setKeepAwake(bool on) override { model_->setKeepAwake(on); }
  void showDisplay() override { model_->showDisplay(); }
  void refresh() override { model_->refresh(); }

 private:
  // Shared ownership keeps the returned references valid while this object lives.
  std::shared_ptr<ViewerModel> model_;
};

}  // namespace olvani
