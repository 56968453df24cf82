// The Viewer's parts put together, once per run: the one view model, the update installer that
// waits for a quiet moment, and the tray shell whose callbacks drive the model and whose controls
// window shows it. The entry makes one and runs the event loop for as long as it lives.
#pragma once

#include <memory>

#include "shared/foundation/Observable.h"
#include "shared/shell/MenuBarApplication.h"
#include "shared/shell/Updates.h"

namespace olvani {

class DesktopAccessibility;
class SupportReport;
class ViewerModel;
class ViewerModelControls;

class ViewerApplication {
 public:
  // Without a provider no update is ever handed over: the package manager updates programs here.
  explicit ViewerApplication(std::shared_ptr<ViewerModel> model,
                             MenuBarApplication::System system = MenuBarApplication::System::live(),
                             std::unique_ptr<UpdateProvider> updateProvider = nullptr);
  ~ViewerApplication();
  ViewerApplication(const ViewerApplication&) = delete;
  ViewerApplication& operator=(const ViewerApplication&) = delete;

  MenuBarApplication& shell() { return *shell_; }
  const std::shared_ptr<Updates>& updates() const { return updates_; }

 private:
  std::shared_ptr<ViewerModel> model_;
  std::shared_ptr<Updates> updates_;
  Observable<bool>::Subscription pictureWatch_;
  std::unique_ptr<ViewerModelControls> controlsModel_;
  std::shared_ptr<SupportReport> support_;
  // The desktop's contrast settings for the controls, read at start and followed.
  std::unique_ptr<DesktopAccessibility> accessibility_;
  // Last, so it goes first: its controls window reads the controls model and the report.
  std::unique_ptr<MenuBarApplication> shell_;
};

}  // namespace olvani
