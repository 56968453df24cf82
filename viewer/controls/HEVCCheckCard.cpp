/*
 * Runs a decode test away from the main thread and mirrors its state in a card. The run button
 * calls the model, which raises its running flag and gives the test to a queue; progress texts and
 * the report come back as main-queue jobs that write the observables. The card's subscriptions
 * answer a change of either value by reading both again and updating the text and the buttons.
 */
#include "viewer/controls/HEVCCheckCard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlCard.h"
#include "shared/controls/ControlDisclosure.h"
#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlFootnote.h"
#include "shared/controls/ControlText.h"
#include "shared/diagnostics/DiagnosticPrivacy.h"
#include "shared/foundation/TextLookup.h"

namespace olvani {

using platform::DispatchQueue;

// The constructor is private, so std::make_shared cannot reach it; run() needs a shared owner for
// shared_from_this().
std::shared_ptr<HEVCCheckModel> HEVCCheckModel::create(VideoDecodeTest test) {
  return std::shared_ptr<HEVCCheckModel>(new HEVCCheckModel(std::move(test)));
}

void HEVCCheckModel::run() {
  OLV_REQUIRE_QUEUE(*DispatchQueue::main());
  // Check and set both happen on the main queue, so of two quick clicks the second finds the flag
  // raised and starts nothing.
  if (running.get()) return;
  running.set(true);
  result.set("Starting…");
  // A queue of its own per run: the test blocks its thread for minutes, and the queue's thread
  // ends by itself once the run's last job is done.
  auto queue = DispatchQueue::create("olvani.video-decode-test");
  queue->async([self = shared_from_this()] {
    auto main = DispatchQueue::main();
    // Borrowing main and self by reference is enough for the outer callback, which runs while this
    // frame is alive; the job it posts runs later and so copies self and the text.
    std::string report = self->test_(
        [&](const std::string& progress) { main->async([self, progress] { self->result.set(progress); }); });
    // The report goes in before running falls, so the copy button is not enabled over a leftover
    // progress text.
    main->async([self, report = std::move(report)] {
      self->result.set(report);
      self->running.set(false);
    });
  });
}

HEVCCheckCard::HEVCCheckCard(VideoDecodeTest test, QWidget* parent)
    : QWidget(parent), model_(HEVCCheckModel::create(std::move(test))) {
  ControlAccessibility::install();
  const QString title = QString::fromStdString(L("Video decoder test (HEVC)"));
  setAccessibleName(title);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new ControlCard(title, this);
  outer->addWidget(card);

  auto* content = new QWidget;
  content->setAccessibleName(title);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 12, 0, 0);
  stack->setSpacing(12);
  stack->addWidget(new ControlFootnote(
      QString::fromStdString(L("Checks whether this iMac can decode HEVC video at 5K in hardware. Takes up to a few "
                               "minutes on older iMacs. Run it while not streaming.")),
      content));
  resultText_ = new ControlText(QString(), ControlFont::system(11, QFont::Normal, ControlFont::Design::monospaced),
                                ControlText::Tone::primary, content);
  stack->addWidget(resultText_);

  auto* buttons = new QWidget(content);
  buttons->setAccessibleName(title);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  run_ = new ControlActionButton(QString::fromStdString(L("Run test")), false, buttons);
  copy_ = new ControlActionButton(QString::fromStdString(L("Copy result")), false, buttons);
  row->addWidget(run_);
  row->addWidget(copy_);
  row->addStretch(1);
  stack->addWidget(buttons);

  disclosure_ = new ControlDisclosure(title, content, card);
  card->add(disclosure_);

  connect(run_, &QAbstractButton::clicked, this, [this] { model_->run(); });
  connect(copy_, &QAbstractButton::clicked, this, [this] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // Copied for support, so it carries no more than the support report would.
    clipboard->setText(QString::fromStdString(DiagnosticPrivacy::redact(model_->result.get())));
  });
  runningSubscription_ = model_->running.observe([this](bool) { showState(); });
  resultSubscription_ = model_->result.observe([this](const std::string&) { showState(); });
}

// Before the first run the empty result hides the text and keeps copy off. With "Starting…" in
// result and running true, the text shows and both buttons are off. With the report in and running
// false, both are on.
void HEVCCheckCard::showState() {
  bool running = model_->running.get();
  const std::string& result = model_->result.get();
  resultText_->setText(QString::fromStdString(result));
  resultText_->setVisible(!result.empty());
  run_->setTitle(QString::fromStdString(L(running ? "Testing…" : "Run test")));
  run_->setEnabled(!running);
  copy_->setEnabled(!running && !result.empty());
}

}  // namespace olvani
