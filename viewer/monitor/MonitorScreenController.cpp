/*
 * Ties the waiting screen's observable state to one display window, which is made only when it is
 * first shown. Creation subscribes a redraw to the four state values, and the window's painter
 * draws from that same state, so a change runs from state to redraw to paint. Showing picks the
 * Viewer's screen, makes or moves the window and hands it to the presentation, which does the
 * actual showing and hiding.
 */
#include "viewer/monitor/MonitorScreenController.h"

#include <QGuiApplication>
#include <QScreen>

#include "viewer/monitor/ViewerScreen.h"

namespace olvani {

std::shared_ptr<MonitorScreenController> MonitorScreenController::create(
    std::shared_ptr<MonitorPresentation> presentation) {
  auto controller = std::shared_ptr<MonitorScreenController>(new MonitorScreenController(std::move(presentation)));
  // Subscribing waits until the shared_ptr owns the object: inside the constructor
  // weak_from_this() would still be empty and the redraws would never find the controller.
  controller->follow();
  return controller;
}

MonitorScreenController::MonitorScreenController(std::shared_ptr<MonitorPresentation> presentation)
    : presentation_(std::move(presentation)) {}

MonitorScreenController::~MonitorScreenController() = default;

void MonitorScreenController::follow() {
  // The window redraws from the state while hidden too, so it shows the current state at once.
  std::weak_ptr<MonitorScreenController> weak = weak_from_this();
  auto redraw = [weak](const auto&) {
    if (auto self = weak.lock(); self && self->window_) self->window_->redraw();
  };
  phaseChanges_ = state_.phase.subscribe(redraw);
  secondsChanges_ = state_.seconds.subscribe(redraw);
  problemChanges_ = state_.problem.subscribe(redraw);
  cableChanges_ = state_.cable.subscribe(redraw);
}

void MonitorScreenController::show(bool activate) {
  QScreen* screen = ViewerScreen::current();
  if (!screen) return;
  if (window_ && window_->screen() != screen) {
    // The screens changed since the waiting screen was made: it follows the Viewer's screen.
    window_->setScreen(screen);
    window_->fitScreen();
  }
  if (!window_) {
    window_ = std::make_unique<MonitorDisplayWindow>(screen, windowTitle);
    // A plain this is enough here: the controller owns the window, and window_ is destroyed before
    // screen_, which is declared earlier.
    window_->setPainter([this](QPainter& painter, QSize size) { screen_.paint(painter, size); });
    std::weak_ptr<MonitorScreenController> weak = weak_from_this();
    window_->onEscape = [weak] {
      // The locked pointer keeps the controller alive while its handler runs, even if the handler
      // drops the last other reference.
      auto self = weak.lock();
      if (self && self->onEscape) self->onEscape();
    };
    presentation_->registerWindow(window_.get());
  }
  presentation_->show(window_.get(), activate);
  if (activate) window_->hidePointerUntilMouseMoves();
}

void MonitorScreenController::hide() {
  if (window_) presentation_->hide(window_.get());
}

void MonitorScreenController::close() {
  hide();
  if (window_) window_->stopHidingPointer();
}

}  // namespace olvani
