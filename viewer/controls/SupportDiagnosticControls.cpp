/*
 * Lays out the support-report block and ties it to the report it is given. Clicks go to the
 * owner's create callback or to the report itself; the results come back only through the observed
 * busy flag, message and text, which set what is enabled and visible. Review and the proposed file
 * name depend on the saved path, copy and save on the report's text.
 */
#include "viewer/controls/SupportDiagnosticControls.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlFootnote.h"
#include "shared/controls/ControlText.h"
#include "shared/foundation/TextLookup.h"

namespace olvani {

namespace {

QString text(const std::string& key) {
  return QString::fromStdString(L(key));
}

}  // namespace

SupportDiagnosticControls::SupportDiagnosticControls(std::shared_ptr<SupportReport> model, std::function<void()> create,
                                                     QWidget* parent)
    : QWidget(parent), model_(std::move(model)), create_(std::move(create)) {
  ControlAccessibility::install();
  setAccessibleName(text("Support report"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(spacing);

  stack->addWidget(new ControlText(text("Support report"), ControlFont::headline(), ControlText::Tone::primary, this));
  stack->addWidget(new ControlFootnote(text("Creates a file you can send to support. Nothing is uploaded."), this));

  createButton_ = new ControlActionButton(text("Create diagnostic report"), false, this);
  // The callback may be empty; the button then does nothing.
  connect(createButton_, &QAbstractButton::clicked, this, [this] {
    if (create_) create_();
  });
  stack->addWidget(createButton_, 0, Qt::AlignLeft);

  message_ = new ControlFootnote(QString(), this);
  stack->addWidget(message_);

  // The three buttons share one container, so a single setVisible() on it shows or hides them
  // together once the report text changes.
  actions_ = new QWidget(this);
  actions_->setAccessibleName(text("Support report"));
  auto* row = new QHBoxLayout(actions_);
  row->setContentsMargins(0, 0, 0, 0);
  review_ = new ControlActionButton(text("Review report"), false, actions_);
  saveCopy_ = new ControlActionButton(text("Save a copy…"), false, actions_);
  copy_ = new ControlActionButton(text("Copy"), false, actions_);
  for (ControlActionButton* button : {review_, saveCopy_, copy_}) row->addWidget(button);
  row->addStretch(1);
  connect(review_, &QAbstractButton::clicked, this, &SupportDiagnosticControls::review);
  connect(saveCopy_, &QAbstractButton::clicked, this, &SupportDiagnosticControls::offerSaveCopy);
  connect(copy_, &QAbstractButton::clicked, this, &SupportDiagnosticControls::copyReport);
  stack->addWidget(actions_);

  flags_.push_back(model_->busy().observe([this](bool busy) { showBusy(busy); }));
  texts_.push_back(model_->message().observe([this](const std::string& message) {
    message_->setText(QString::fromStdString(message));
    message_->setVisible(!message.empty());
  }));
  texts_.push_back(
      model_->reportText().observe([this](const std::string& report) { actions_->setVisible(!report.empty()); }));
}

// All four buttons are off while a report is being collected, so the old report cannot be copied
// or saved from here halfway through the making of the next.
void SupportDiagnosticControls::showBusy(bool busy) {
  createButton_->setTitle(text(busy ? "Collecting…" : "Create diagnostic report"));
  for (ControlActionButton* button : {createButton_, review_, saveCopy_, copy_}) button->setEnabled(!busy);
}

// A saved path of "/tmp/a/report.json" proposes "report.json". No path, or one ending in a slash
// and so without a file name, proposes the default.
QString SupportDiagnosticControls::proposedCopyName(const std::optional<std::filesystem::path>& savedURL) {
  if (savedURL && !savedURL->filename().empty()) return QString::fromStdString(savedURL->filename().string());
  return QString::fromLatin1(defaultCopyName);
}

void SupportDiagnosticControls::review() {
  const auto& saved = model_->savedURL().get();
  // A report can have text without a saved file; there is then nothing to open.
  if (!saved || saved->empty()) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(saved->string())));
}

void SupportDiagnosticControls::offerSaveCopy() {
  if (model_->reportText().get().empty()) return;
  // One dialog at a time: a second click brings the open one forward, keeping the folder and name
  // already chosen in it.
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  // Modeless, like the rest of the window: the person may keep using the controls meanwhile.
  auto* dialog = new QFileDialog(window(), text("Save a copy…"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(QStringLiteral("JSON (*.json)"));
  // A name typed without an extension gets this one: "notes" is returned as "notes.json".
  dialog->setDefaultSuffix(QStringLiteral("json"));
  dialog->selectFile(proposedCopyName(model_->savedURL().get()));
  dialog->setAccessibleName(text("Save a copy…"));
  // The dialog belongs to the window and can outlive this block, so the handler captures neither
  // this nor a strong reference. If the report is gone when a file is chosen, nothing is written.
  std::weak_ptr<SupportReport> model = model_;
  connect(dialog, &QFileDialog::fileSelected, dialog, [model](const QString& file) {
    if (file.isEmpty()) return;
    if (auto report = model.lock()) report->saveCopy(std::filesystem::path(file.toStdString()));
  });
  // The dialog deletes itself on closing, and the QPointer then turns null by itself, which lets
  // the next click make a new one.
  dialog_ = dialog;
  dialog->show();
}

void SupportDiagnosticControls::copyReport() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(model_->reportText().get()));
}

}  // namespace olvani
