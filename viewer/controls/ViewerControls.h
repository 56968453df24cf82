// The content of the Viewer's controls window: the header, the Display and Help tabs, and the
// selected page in a scroll view, over the window background. It follows the view model's
// published state and the support report, and, while the Help page is on screen, reveals the
// advanced diagnostics when Alt is pressed.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "shared/controls/ControlAccessibility.h"
#include "viewer/controls/ControlsModel.h"
#include "viewer/controls/SupportReport.h"

class QScrollArea;

namespace olvani {

class ControlTabs;
class OptionKeyMonitor;

class ViewerControls : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr int contentWidth = 560;

  // One row of the Display page's status table (texts looked up).
  struct StatusRow {
    std::string title;
    std::string symbol;
    std::string headline;
    std::string detail;
    bool operator==(const StatusRow&) const = default;
  };
  // The first row whose condition holds: picture, failed check, connecting, no signal, checking.
  static StatusRow statusRow(bool hasPicture, bool gpuFailed, bool gpuReady, bool connecting);
  // The text "Copy diagnostics" puts on the clipboard, before the report's redaction.
  static std::string diagnosticsText(ControlsModel& model);

  // page: the first page shown (0 Display; any other value Help). Both model and support must
  // outlive this view (the support report is kept alive by it).
  ViewerControls(ControlsModel& model, std::shared_ptr<SupportReport> support, int page = 0, QWidget* parent = nullptr);
  ~ViewerControls() override;

  // What "Open Lock Screen settings" does; without an action the button is not shown. Made
  // with this desktop's screen-lock panel when it has a known one.
  void setLockScreenSettings(std::function<void()> open);

  int page() const { return page_; }
  void setPage(int page);
  bool showsSupportTools() const { return showsSupportTools_; }
  ControlTabs* tabs() const { return tabs_; }
  QScrollArea* scrollArea() const { return scroll_; }

  QAccessible::Role accessibleRole() const override { return QAccessible::Window; }

  class DisplayPage;
  class HelpPage;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void buildPage();
  void followHelpVisibility();
  void setShowsSupportTools(bool shows);
  void copyRedacted(const std::string& value);

  ControlsModel& model_;
  std::shared_ptr<SupportReport> support_;
  std::function<void()> openLockScreenSettings_;
  int page_;
  bool showsSupportTools_ = false;
  std::unique_ptr<OptionKeyMonitor> optionMonitor_;
  ControlTabs* tabs_;
  QScrollArea* scroll_;
  DisplayPage* displayPage_ = nullptr;
  HelpPage* helpPage_ = nullptr;
};

}  // namespace olvani
