// The video-decode test card: runs the test on demand away from the main thread, shows its
// progress and report, and copies the report. Ready to be placed in a controls page.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "shared/controls/ControlAccessibility.h"
#include "shared/foundation/Observable.h"

namespace olvani {

class ControlActionButton;
class ControlDisclosure;
class ControlText;

// Runs the whole test on the calling thread, reports progress texts through the callback on
// that thread, and returns the full report; its own failures are lines of the report.
using VideoDecodeTest = std::function<std::string(const std::function<void(const std::string&)>& progress)>;

// The test's state, published on the main thread.
class HEVCCheckModel : public std::enable_shared_from_this<HEVCCheckModel> {
 public:
  static std::shared_ptr<HEVCCheckModel> create(VideoDecodeTest test);

  Observable<bool> running{false};
  // "Starting…" once a test starts, then the latest progress text, then the report.
  Observable<std::string> result;

  // Main thread only: starts a test unless one is under way; returns at once. The test keeps
  // the model alive until its report has been published.
  void run();

 private:
  explicit HEVCCheckModel(VideoDecodeTest test) : test_(std::move(test)) {}

  VideoDecodeTest test_;
};

class HEVCCheckCard : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  explicit HEVCCheckCard(VideoDecodeTest test, QWidget* parent = nullptr);

  HEVCCheckModel& model() const { return *model_; }
  ControlDisclosure* disclosure() const { return disclosure_; }
  ControlText* resultText() const { return resultText_; }
  ControlActionButton* runButton() const { return run_; }
  ControlActionButton* copyButton() const { return copy_; }

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }

 private:
  void showState();

  std::shared_ptr<HEVCCheckModel> model_;
  ControlDisclosure* disclosure_;
  ControlText* resultText_;
  ControlActionButton* run_;
  ControlActionButton* copy_;
  Observable<bool>::Subscription runningSubscription_;
  Observable<std::string>::Subscription resultSubscription_;
};

}  // namespace olvani
