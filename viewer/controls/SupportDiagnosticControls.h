// The help page's support-report block: a heading, what the report is, the button that makes
// one, the report's last message, and once a report exists, buttons to review, save a copy of
// and copy it. Everything it shows comes from the report it observes.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "shared/controls/ControlAccessibility.h"
#include "shared/foundation/Observable.h"
#include "viewer/controls/SupportReport.h"

namespace olvani {

class ControlActionButton;
class ControlFootnote;

class SupportDiagnosticControls : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr int spacing = 12;
  // What the save dialog proposes when no report file is known.
  static constexpr const char* defaultCopyName = "Olvani-diagnostics.json";

  // create: what the create button does (the owner makes the report with its own details).
  SupportDiagnosticControls(std::shared_ptr<SupportReport> model, std::function<void()> create,
                            QWidget* parent = nullptr);

  ControlActionButton* createButton() const { return createButton_; }
  ControlFootnote* messageLine() const { return message_; }
  QWidget* reportActions() const { return actions_; }
  ControlActionButton* reviewButton() const { return review_; }
  ControlActionButton* saveCopyButton() const { return saveCopy_; }
  ControlActionButton* copyButton() const { return copy_; }
  // The save dialog while it is open.
  QFileDialog* saveDialog() const { return dialog_; }

  // The file name the save dialog proposes for the report at savedURL.
  static QString proposedCopyName(const std::optional<std::filesystem::path>& savedURL);

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }

 private:
  void showBusy(bool busy);
  void review();
  void offerSaveCopy();
  void copyReport();

  std::shared_ptr<SupportReport> model_;
  std::function<void()> create_;
  ControlActionButton* createButton_;
  ControlFootnote* message_;
  QWidget* actions_;
  ControlActionButton* review_;
  ControlActionButton* saveCopy_;
  ControlActionButton* copy_;
  QPointer<QFileDialog> dialog_;
  std::vector<Observable<bool>::Subscription> flags_;
  std::vector<Observable<std::string>::Subscription> texts_;
};

}  // namespace olvani
