/*
 * Wires one Viewer together around the view model. The update installer is made first because the
 * shell's menu takes items from it, then the controls model, and the shell last, since its
 * callbacks use all of these. User actions go from the shell into the model; requests to show or
 * hide the controls come back through two callbacks set on the model at the end.
 */
#include "viewer/app/ViewerApplication.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <optional>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/controls/DesktopAccessibility.h"
#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/TextLookup.h"
#include "viewer/app/ViewerEntry.h"
#include "viewer/app/ViewerModelControls.h"
#include "viewer/controls/DiagnosticsAdapters.h"
#include "viewer/controls/ViewerControls.h"
#include "viewer/model/ViewerModel.h"

namespace olvani {

ViewerApplication::ViewerApplication(std::shared_ptr<ViewerModel> model, MenuBarApplication::System system,
                                     std::unique_ptr<UpdateProvider> updateProvider)
    : model_(std::move(model)) {
  ViewerModelPublished& published = model_->published();
  // Installing would disturb the user while a picture shows or a Host is connecting.
  std::weak_ptr<ViewerModel> weakModel = model_;
  // The installer holds the model weakly and so does not keep it alive. The callback answers true
  // for busy: either flag is enough, and a model that is gone counts as not busy.
  updates_ = Updates::create(
      [weakModel] {
        auto model = weakModel.lock();
        if (!model) return false;
        return model->published().hasPicture.get() || model->published().connecting.get();
      },
      std::move(updateProvider));
  // Each change of the picture flag, and once now, queues an installation try. The flag is
  // announced before it is stored, so the try runs from a later turn of the main queue, where
  // it reads the new value.
  pictureWatch_ = published.hasPicture.observe(
      [updates = updates_](bool) { platform::DispatchQueue::main()->async([updates] { updates->installIfQuiet(); }); });

  controlsModel_ = std::make_unique<ViewerModelControls>(model_);
  accessibility_ = std::make_unique<DesktopAccessibility>();
  support_ = std::make_shared<SupportDiagnosticsReport>();

  MenuBarApplication::Options options;
  options.title = ProductIdentity::name;
  options.symbol = "display";
  // The controls model is captured as a plain pointer, so it must exist before this point and
  // outlive the shell.
  options.makeContent = [controls = controlsModel_.get(), support = support_] {
    auto* view = new ViewerControls(*controls, support, 0);
    const QScreen* screen = QGuiApplication::primaryScreen();
    view->setFixedSize(
        ViewerEntry::controlsSize(screen ? std::optional<int>(screen->availableGeometry().height()) : std::nullopt));
    return view;
  };
  // The constructor's own pointer was moved from, so the member is used. Each callback below
  // copies it and shares ownership of the model.
  const std::shared_ptr<ViewerModel>& m = model_;
  options.start = [m] { m->start(); };
  options.stop = [m](std::function<void()> completion) { m->stop(std::move(completion)); };
  options.status = [m] { return m->published().status.get(); };
  options.automatic = [] { return true; };
  // The toggle has no off side here: it calls showDisplay, the same as a reopen.
  options.toggleConnection = [m] { m->showDisplay(); };
  options.refresh = [m] { m->refresh(); };
  options.connectionTitle = L("Show Display");
  options.showControlsAtLaunch = false;
  options.reopen = [m] { m->showDisplay(); };
  options.controlsVisibility = [m](bool visible) { m->controlsVisible(visible); };
  options.extraItems = updates_->menuItems();
  shell_ = std::make_unique<MenuBarApplication>(std::move(options), std::move(system));

  // The model is shared and may outlive the shell; the pointer turns null with the shell, and late
  // requests then do nothing.
  QPointer<MenuBarApplication> weakShell(shell_.get());
  model_->setOpenControls([weakShell] {
    if (weakShell) weakShell->showControls();
  });
  model_->setHideControls([weakShell] {
    if (weakShell) weakShell->hideControls();
  });
}

// Defined here because the header only declares some types whose unique pointers must destroy
// them.
ViewerApplication::~ViewerApplication() = default;

}  // namespace olvani
