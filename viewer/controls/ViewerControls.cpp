/*
 * Builds the controls window: a header, tabs and a scroll area holding one page at a time, Display
 * or Help. Model changes reach a page through its subscriptions, which redraw from the model's
 * current values; clicks go back as model calls or through callbacks from the window. The tools
 * flag and the Alt monitor belong to the window, not to a page. A page change therefore settles
 * them first and builds the page afterwards, since the Help page takes the flag when it is
 * constructed. Diagnostics copied on the Help page return to the window for redaction.
 */
#include "viewer/controls/ViewerControls.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <vector>

#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlBackground.h"
#include "shared/controls/ControlCard.h"
#include "shared/controls/ControlDisclosure.h"
#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlFootnote.h"
#include "shared/controls/ControlHeader.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlStatus.h"
#include "shared/controls/ControlSwitch.h"
#include "shared/controls/ControlTabs.h"
#include "shared/controls/ControlText.h"
#include "shared/controls/DisplayIllustration.h"
#include "shared/foundation/TextLookup.h"
#include "viewer/controls/LockScreenSettings.h"
#include "viewer/controls/SupportDiagnosticControls.h"

namespace olvani {

namespace {

// Takes a lookup key; shown() below is for values that are displayed as they stand.
QString text(std::string_view key) {
  return QString::fromStdString(L(key));
}

QString shown(const std::string& value) {
  return QString::fromStdString(value);
}

void putOnClipboard(const std::string& value) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(value));
}

// Subscriptions of any value type, ended together when their owner goes.
class Subscriptions {
 public:
  template <typename T, typename F>
  void observe(Observable<T>& value, F observer) {
    // The subscription's type depends on T, so it is held as shared_ptr<void>. That pointer keeps
    // the deleter made for the real type, and dropping it still runs the right destructor.
    held_.push_back(std::make_shared<typename Observable<T>::Subscription>(value.observe(std::move(observer))));
  }

 private:
  std::vector<std::shared_ptr<void>> held_;
};

// The parent may be null, as for contents that are handed to a disclosure afterwards. The margins
// run left, top, right, bottom, so QMargins(0, 12, 0, 0) leaves 12 above the first item only.
QWidget* column(QWidget* parent, const QString& name, int spacing, QMargins margins) {
  auto* widget = new QWidget(parent);
  widget->setAccessibleName(name);
  auto* stack = new QVBoxLayout(widget);
  stack->setContentsMargins(margins);
  stack->setSpacing(spacing);
  return widget;
}

// Valid only for widgets made by column(): the cast is unchecked, and a buttonRow() widget, for
// one, has a horizontal layout.
QVBoxLayout* stackOf(QWidget* widget) {
  return static_cast<QVBoxLayout*>(widget->layout());
}

// A card holding a label in the headline font and footnotes under it.
ControlCard* noteCard(QWidget* parent, const QString& title, const char* symbol, std::initializer_list<QString> notes) {
  auto* card = new ControlCard(title, parent);
  card->add(new ControlLabel(title, symbol, ControlFont::headline(), card), Qt::AlignLeft);
  for (const QString& note : notes) card->add(new ControlFootnote(note, card));
  return card;
}

ControlText* monospaced(const std::string& value, QWidget* parent) {
  return new ControlText(shown(value), ControlFont::system(11, QFont::Normal, ControlFont::Design::monospaced),
                         ControlText::Tone::primary, parent);
}

// Reparents the buttons, so callers may create them without a parent. The stretch at the end takes
// the spare width and keeps them together at the leading edge.
QWidget* buttonRow(QWidget* parent, const QString& name, std::initializer_list<QWidget*> buttons) {
  auto* row = new QWidget(parent);
  row->setAccessibleName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* button : buttons) {
    button->setParent(row);
    layout->addWidget(button);
  }
  layout->addStretch(1);
  return row;
}

}  // namespace

// Sets the advanced diagnostics revealed whenever Alt goes down while it exists. It looks at
// every key event of the application and passes each one on unchanged.
class OptionKeyMonitor : public QObject {
 public:
  explicit OptionKeyMonitor(std::function<void()> altPressed) : altPressed_(std::move(altPressed)) {
    // Filtering on the application object is what shows this monitor events meant for other
    // widgets. It needs an existing application, and Qt drops the filter when the monitor is
    // destroyed, so no destructor is needed.
    QCoreApplication::instance()->installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    // The cast holds because only the two key event types get past the line above.
    auto* key = static_cast<QKeyEvent*>(event);
    // Releasing Alt itself reveals nothing; any other key event with Alt held does.
    bool altKey = key->key() == Qt::Key_Alt;
    // Alt's own press is recognised by its key, since the modifiers of that event need not include
    // Alt yet. Pressing Shift while Alt is down is caught by the modifiers instead, which also
    // covers an Alt press that happened before the monitor existed.
    if ((altKey && event->type() == QEvent::KeyPress) || (!altKey && (key->modifiers() & Qt::AltModifier))) {
      altPressed_();
    }
    // False lets the event travel on to its receiver, also after a reveal.
    return false;
  }

 private:
  std::function<void()> altPressed_;
};

// The order of the tests is the priority. A picture wins over everything, so hasPicture with
// gpuFailed still reads "Connected"; a failure wins over readiness; and connecting counts only
// once gpuReady is set, so connecting alone still reads "Checking display".
ViewerControls::StatusRow ViewerControls::statusRow(bool hasPicture, bool gpuFailed, bool gpuReady, bool connecting) {
  const std::string open = L("Open Olvani on your other Mac and connect the cable.");
  if (hasPicture) {
    return {L("Connected"), "checkmark.circle.fill", L("Showing your Mac’s screen."),
            L("Use your Mac’s keyboard and mouse as usual.")};
  }
  if (gpuFailed) {
    return {L("Display needs attention"), "exclamationmark.triangle", L("The display check didn’t pass."),
            L("Open Help to see the display check and copy it for support.")};
  }
  if (gpuReady && connecting) return {L("Connecting"), "display", L("Your Mac is connecting…"), open};
  if (gpuReady) return {L("No signal"), "display", L("Waiting for your Mac."), open};
  return {L("Checking display"), "display", L("Getting your screen ready."), open};
}

// Reads the model at the moment of the call. The labels are fixed text, not looked up: a status of
// "Idle" with listening false gives the lines "Status: Idle" and "Cable service: false". Nothing
// is redacted here; that is left to the copy callback the Help page hands the result to.
std::string ViewerControls::diagnosticsText(ControlsModel& model) {
  return model.discoveryDiagnostic().get() + "\nStatus: " + model.status().get() +
         "\nCable service: " + (model.listening().get() ? "true" : "false") + "\n" + model.powerDiagnostic().get() +
         "\n" + model.focusDiagnostic().get() + "\n" + model.displayEventsReport();
}

// The connection state with its drawing, "Show display", and the no-signal setting.
class ViewerControls::DisplayPage : public QWidget {
 public:
  // The page keeps a reference to the model, also in its button handlers, so the model must
  // outlive it.
  DisplayPage(ControlsModel& model, std::function<void()> openLockScreenSettings, QWidget* parent)
      : QWidget(parent), model_(model), openLockScreenSettings_(std::move(openLockScreenSettings)) {
    setAccessibleName(text("Display"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(2, 0, 2, 8);
    page->setSpacing(18);

    auto* block = column(this, text("Display"), 13, QMargins(0, 0, 0, 5));
    illustration_ = new DisplayIllustration(false, block);
    status_ = new ControlStatus(QString(), "display", false, block);
    headline_ = new ControlText(QString(), ControlFont::system(27, QFont::DemiBold, ControlFont::Design::rounded),
                                ControlText::Tone::primary, block);
    headline_->setAlignment(Qt::AlignHCenter);
    detail_ = new ControlText(QString(), ControlFont::system(14), ControlText::Tone::secondary, block);
    detail_->setAlignment(Qt::AlignHCenter);
    auto* show = new ControlPrimaryAction(
        text("Show display"), "arrow.up.left.and.arrow.down.right", [&model] { model.showDisplay(); }, block);
    stackOf(block)->addWidget(illustration_);
    stackOf(block)->addWidget(status_, 0, Qt::AlignHCenter);
    stackOf(block)->addWidget(headline_);
    stackOf(block)->addWidget(detail_);
    stackOf(block)->addWidget(show, 0, Qt::AlignHCenter);
    page->addWidget(block);

    auto* card = new ControlCard(text("When there’s no signal"), this);
    card->add(new ControlLabel(text("When there’s no signal"), "moon", ControlFont::system(13, QFont::DemiBold), card),
              Qt::AlignLeft);
    keepAwake_ = new ControlSwitch(text("Keep iMac awake"), model.keepAwake().get(), card);
    // Setting the switch from showKeepAwake() emits toggled as well. The comparison stops that
    // echo: when the model turns true, the switch follows, on equals the model's value and nothing
    // is stored again. A click makes the two differ and goes through.
    connect(keepAwake_, &QAbstractButton::toggled, this, [this](bool on) {
      if (on != model_.keepAwake().get()) model_.setKeepAwake(on);
    });
    card->add(keepAwake_);
    keepAwakeNote_ = new ControlFootnote(QString(), card);
    card->add(keepAwakeNote_);
    lockScreen_ = new ControlActionButton(text("Open Lock Screen settings"), false, card);
    // The callback is read at the click, so one replaced through setLockScreenSettings() takes
    // effect without a new connection.
    connect(lockScreen_, &QAbstractButton::clicked, this, [this] {
      if (openLockScreenSettings_) openLockScreenSettings_();
    });
    card->add(lockScreen_, Qt::AlignLeft);
    card->add(new ControlFootnote(
        text("These controls keep the screen on. Choose Show display to return to monitor mode."), card));
    page->addWidget(card);

    statusLine_ = new ControlFootnote(QString(), this);
    page->addWidget(statusLine_);
    page->addStretch(1);

    // One observer serves all four flags: showStatus() reads them all again, so the row follows
    // from their combination, whichever of them changed.
    for (Observable<bool>* flag : {&model.hasPicture(), &model.gpuFailed(), &model.gpuReady(), &model.connecting()}) {
      subscriptions_.observe(*flag, [this](bool) { showStatus(); });
    }
    subscriptions_.observe(model.keepAwake(), [this](bool) { showKeepAwake(); });
    subscriptions_.observe(model.status(), [this](const std::string& status) { statusLine_->setText(shown(status)); });
  }

  void setLockScreenSettings(std::function<void()> open) {
    openLockScreenSettings_ = std::move(open);
    // Whether the button shows depends on the callback too, so the setting's part of the page is
    // refreshed here.
    showKeepAwake();
  }

 private:
  void showStatus() {
    // Read once, so that the row, the drawing and the status mark agree with each other.
    bool hasPicture = model_.hasPicture().get();
    StatusRow row = statusRow(hasPicture, model_.gpuFailed().get(), model_.gpuReady().get(), model_.connecting().get());
    illustration_->setConnected(hasPicture);
    status_->set(shown(row.title), row.symbol, hasPicture);
    headline_->setText(shown(row.headline));
    detail_->setText(shown(row.detail));
  }

  void showKeepAwake() {
    bool on = model_.keepAwake().get();
    keepAwake_->setChecked(on);
    keepAwakeNote_->setText(
        on ? text("Recommended. Without a signal the screen goes dark after one minute, but the iMac never locks, so "
                  "your Mac’s picture appears the moment you plug in. If the screen still glows faintly, this iMac "
                  "asks for a password after its display turns off. Set that to Never in Lock Screen settings and "
                  "the screen switches off fully.")
           : text("Without a signal the display sleeps after one minute. If this iMac asks for a password after "
                  "sleep, you may see its login window instead of your Mac’s picture."));
    // Needs both the setting on and a way to open the panel: on a desktop without a known panel
    // the callback is empty and the button stays hidden, even with keep-awake on.
    lockScreen_->setVisible(on && openLockScreenSettings_);
  }

  ControlsModel& model_;
  std::function<void()> openLockScreenSettings_;
  DisplayIllustration* illustration_;
  ControlStatus* status_;
  ControlText* headline_;
  ControlText* detail_;
  ControlSwitch* keepAwake_;
  ControlFootnote* keepAwakeNote_;
  ControlActionButton* lockScreen_;
  ControlFootnote* statusLine_;
  // Declared last and so destroyed first: the observers end before the callback above and the
  // child widgets they write to, which go later with the QWidget base.
  Subscriptions subscriptions_;
};

// Everyday use, unattended start and privacy; the support report; the display check; and,
// while revealed, the advanced diagnostics.
class ViewerControls::HelpPage : public QWidget {
 public:
  // The flag is taken over as it is at construction; later changes arrive through
  // setSupportTools(). The copy callback is called without a check for empty, so it must be set.
  HelpPage(ControlsModel& model, std::shared_ptr<SupportReport> support, bool showsSupportTools,
           std::function<void(const std::string&)> copy, QWidget* parent)
      : QWidget(parent), model_(model), copy_(std::move(copy)), showsSupportTools_(showsSupportTools) {
    setAccessibleName(text("Help"));
    page_ = new QVBoxLayout(this);
    page_->setContentsMargins(2, 5, 2, 8);
    page_->setSpacing(18);

    page_->addWidget(new ControlText(text("Good to know."),
                                     ControlFont::system(25, QFont::DemiBold, ControlFont::Design::rounded),
                                     ControlText::Tone::primary, this));
    page_->addWidget(noteCard(this, text("Everyday use"), "keyboard",
                              {text("Use the keyboard and mouse connected to your other Mac. Brightness is set from "
                                    "Olvani on that Mac."),
                               text("To use this iMac on its own, connect a keyboard and press Esc to open these "
                                    "controls. Press ⌘Q to quit Olvani and restore normal sleep.")}));
    page_->addWidget(noteCard(
        this, text("After a restart or power cut"), "power",
        {text("Olvani can only start once someone is logged in. To make the iMac come back as a monitor by itself, "
              "turn on automatic login in System Preferences → Users & Groups → Login Options, and keep Launch at "
              "Login on in Olvani’s menu bar icon. Automatic login isn’t available while FileVault is on.")}));
    page_->addWidget(noteCard(this, text("Private by design"), "lock.shield",
                              {text("The picture comes straight from your Mac over the cable, encrypted with fresh "
                                    "keys every time you connect. It never goes to the internet, and Olvani never "
                                    "records or saves it."),
                               text("No account, no analytics, no tracking. Diagnostic reports are made only when you "
                                    "ask and stay on this iMac unless you send them.")}));

    auto* supportCard = new ControlCard(text("Support report"), this);
    supportCard->add(new SupportDiagnosticControls(
        support,
        [&model, report = std::weak_ptr<SupportReport>(support)] {
          // The details are collected at the click, not when the page is built. The report is held
          // weakly here, and a click after it has gone does nothing.
          if (auto target = report.lock()) target->create("Viewer", model.supportDetails());
        },
        supportCard));
    page_->addWidget(supportCard);

    // Left without a title or content here; showDisplayCheck() puts in both.
    displayCheck_ = new ControlCard(QString(), this);
    page_->addWidget(displayCheck_);
    page_->addWidget(new ControlFootnote(text("The picture travels over your wired connection. Olvani on the iMac "
                                              "doesn’t need an internet connection or an account."),
                                         this));
    page_->addStretch(1);

    // Has to wait until the page is filled, because the card is inserted at a fixed index among
    // the items added above.
    if (showsSupportTools_) addAdvancedDiagnostics();
    for (Observable<bool>* flag : {&model.gpuReady(), &model.gpuFailed()}) {
      subscriptions_.observe(*flag, [this](bool) { showDisplayCheck(); });
    }
    // The text widgets of this and the next three subscriptions exist only while their card is
    // revealed, hence the null checks. A value that changes in the meantime is not lost: the
    // widgets read the model again when they are built.
    subscriptions_.observe(model.gpuCheck(), [this](const std::string& check) {
      if (checkText_) checkText_->setText(shown(check));
    });
    subscriptions_.observe(model.discoveryDiagnostic(), [this](const std::string& value) {
      if (discovery_) discovery_->setText(shown(value));
    });
    subscriptions_.observe(model.powerDiagnostic(), [this](const std::string& value) {
      if (power_) power_->setText(shown(value));
    });
    subscriptions_.observe(model.focusDiagnostic(), [this](const std::string& value) {
      if (focus_) focus_->setText(shown(value));
    });
  }

  void setSupportTools(bool shows) {
    if (shows == showsSupportTools_) return;
    // Stored before showDisplayCheck() runs, which reads it to choose between disclosure and
    // label.
    showsSupportTools_ = shows;
    if (shows) {
      addAdvancedDiagnostics();
    } else {
      removeAdvancedDiagnostics();
    }
    // The check card depends on the flag as well: with a check that has not failed, revealing the
    // tools turns its label into a disclosure, and hiding them turns it back.
    showDisplayCheck();
  }

 private:
  static constexpr int advancedIndex = 4;  // after the heading and the three cards

  void addAdvancedDiagnostics() {
    const QString title = text("Advanced diagnostics");
    advanced_ = new ControlCard(title, this);
    auto* content = column(nullptr, title, 12, QMargins(0, 12, 0, 0));
    discovery_ = monospaced(model_.discoveryDiagnostic().get(), content);
    power_ = new ControlFootnote(shown(model_.powerDiagnostic().get()), content);
    focus_ = new ControlFootnote(shown(model_.focusDiagnostic().get()), content);
    // Made without a parent; buttonRow() below adopts both buttons.
    auto* refresh = new ControlActionButton(text("Refresh connection"), false);
    connect(refresh, &QAbstractButton::clicked, this, [this] { model_.refresh(); });
    auto* copy = new ControlActionButton(text("Copy diagnostics"), false);
    connect(copy, &QAbstractButton::clicked, this, [this] { copy_(diagnosticsText(model_)); });
    // The casts give the braced list a single element type, without which the loop would not
    // compile.
    for (QWidget* item : {static_cast<QWidget*>(discovery_), static_cast<QWidget*>(power_),
                          static_cast<QWidget*>(focus_), buttonRow(content, title, {refresh, copy})}) {
      stackOf(content)->addWidget(item);
    }
    advanced_->add(new ControlDisclosure(title, content, advanced_));
    // The heading is item 0 and the three cards are 1 to 3, so the support card, until now at 4,
    // moves to 5.
    page_->insertWidget(advancedIndex, advanced_);
    // The page may already be on screen when Alt reveals the tools, so the new card is shown
    // explicitly.
    advanced_->show();
  }

  void removeAdvancedDiagnostics() {
    if (!advanced_) return;
    page_->removeWidget(advanced_);
    // Deletion waits for the event loop, so the card is hidden at once. The pointers are cleared
    // below for the same reason: the subscriptions then skip widgets that are about to go.
    advanced_->hide();
    advanced_->deleteLater();
    advanced_ = nullptr;
    discovery_ = power_ = focus_ = nullptr;
  }

  // The card is a disclosure with the check's text while the tools are revealed or the check
  // failed, else a label; a new disclosure starts collapsed.
  void showDisplayCheck() {
    bool ready = model_.gpuReady().get();
    bool failed = model_.gpuFailed().get();
    QString title = text(ready    ? "Display check passed"
                         : failed ? "Display check needs attention"
                                  : "Checking this display…");
    displayCheck_->setAccessibleName(title);
    bool disclosed = showsSupportTools_ || failed;
    // Updating the title in place keeps a disclosure the person has opened open; building a new
    // one would collapse it on each change of a flag.
    if (disclosed && checkDisclosure_) {
      checkDisclosure_->setTitle(title);
      return;
    }
    if (!disclosed && checkLabel_) {
      checkLabel_->setTitle(title);
      // A failed check is always disclosed and cannot get here, so the hourglass means that the
      // check is still under way.
      checkLabel_->setSymbol(ready ? "checkmark.circle" : "hourglass");
      return;
    }
    // Reached on the first call and when the form changes. With the check passed and the tools
    // hidden there is a label; once Alt reveals the tools, neither early return applies, the label
    // is taken out and a disclosure is built in its place.
    for (QWidget* old : {static_cast<QWidget*>(checkDisclosure_), static_cast<QWidget*>(checkLabel_)}) {
      if (!old) continue;
      displayCheck_->content()->removeWidget(old);
      old->hide();
      old->deleteLater();
    }
    checkDisclosure_ = nullptr;
    checkLabel_ = nullptr;
    // The text lived inside the old disclosure; cleared, it makes the gpuCheck subscription pass
    // over it until a new one exists.
    checkText_ = nullptr;
    if (disclosed) {
      auto* content = column(nullptr, title, 12, QMargins(0, 12, 0, 0));
      checkText_ = monospaced(model_.gpuCheck().get(), content);
      auto* copy = new ControlActionButton(text("Copy display check"), false, content);
      // Copies the model's text as it is at the click, not the text shown when the card was built.
      connect(copy, &QAbstractButton::clicked, this, [this] { copy_(model_.gpuCheck().get()); });
      stackOf(content)->addWidget(checkText_);
      stackOf(content)->addWidget(copy, 0, Qt::AlignLeft);
      checkDisclosure_ = new ControlDisclosure(title, content, displayCheck_);
      displayCheck_->add(checkDisclosure_);
      checkDisclosure_->show();
    } else {
      checkLabel_ =
          new ControlLabel(title, ready ? "checkmark.circle" : "hourglass", ControlFont::headline(), displayCheck_);
      displayCheck_->add(checkLabel_, Qt::AlignLeft);
      checkLabel_->show();
    }
  }

  ControlsModel& model_;
  // Puts a text on the clipboard through the report's redaction.
  std::function<void(const std::string&)> copy_;
  // The page's copy of the window's flag.
  bool showsSupportTools_;
  QVBoxLayout* page_;
  ControlCard* advanced_ = nullptr;
  ControlText* discovery_ = nullptr;
  ControlFootnote* power_ = nullptr;
  ControlFootnote* focus_ = nullptr;
  ControlCard* displayCheck_;
  ControlDisclosure* checkDisclosure_ = nullptr;
  ControlLabel* checkLabel_ = nullptr;
  ControlText* checkText_ = nullptr;
  Subscriptions subscriptions_;
};

// The model is kept by reference and must outlive the window. The report must not be null: the
// Help page and copyRedacted() call it without a check.
ViewerControls::ViewerControls(ControlsModel& model, std::shared_ptr<SupportReport> support, int page, QWidget* parent)
    : QWidget(parent), model_(model), support_(std::move(support)), page_(page) {
  ControlAccessibility::install();
  setAccessibleName(QStringLiteral("Olvani"));
  setFixedWidth(contentWidth);
  if (auto panel = LockScreenSettings::forThisDesktop()) {
    // The panel is copied into the callback, as the optional ends with this if. Without a known
    // panel the callback stays empty, which hides the button on the Display page.
    openLockScreenSettings_ = [panel = *panel] { LockScreenSettings::open(panel); };
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* background = new ControlBackground(this);
  background->setAccessibleName(QStringLiteral("Olvani"));
  outer->addWidget(background);

  auto* content = new QVBoxLayout(background);
  content->setContentsMargins(28, 24, 28, 18);
  content->setSpacing(20);
  content->addWidget(new ControlHeader(text("ON YOUR IMAC"), background));
  tabs_ = new ControlTabs({text("Display"), text("Help")}, {"display", "questionmark.circle"}, background);
  connect(tabs_, &ControlTabs::selectionChanged, this, &ViewerControls::setPage);
  content->addWidget(tabs_);

  scroll_ = new QScrollArea(background);
  scroll_->setAccessibleName(QStringLiteral("Page"));
  scroll_->viewport()->setAccessibleName(QStringLiteral("Page"));
  // The scroll bars and the frames Qt keeps them in.
  for (QWidget* part : scroll_->findChildren<QWidget*>()) {
    // The viewport was named above and keeps its "Page"; only parts still without a name get this
    // one.
    if (part->accessibleName().isEmpty()) part->setAccessibleName(QStringLiteral("Scroll"));
  }
  scroll_->setFrameShape(QFrame::NoFrame);
  // Makes the page follow the viewport's width, which matters because the horizontal scroll bar is
  // switched off below and could not reach anything cut off.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  content->addWidget(scroll_, 1);

  // Must come after the tabs and the scroll area exist. page_ already equals page here; the first
  // page is built because neither page object exists yet.
  setPage(page);
}

// Defined here, where OptionKeyMonitor is a complete type, because destroying optionMonitor_ needs
// it.
ViewerControls::~ViewerControls() = default;

void ViewerControls::setLockScreenSettings(std::function<void()> open) {
  // Kept for Display pages built later as well as given to the one now shown, if there is one.
  openLockScreenSettings_ = std::move(open);
  if (displayPage_) displayPage_->setLockScreenSettings(openLockScreenSettings_);
}

void ViewerControls::setPage(int page) {
  // Every value but 0 is the Help page: moving between two of them keeps the page as it is.
  bool samePage = (displayPage_ || helpPage_) && (page == 0) == (page_ == 0);
  // Set after samePage, which compares with the old value, and before the calls below, which read
  // the new one.
  page_ = page;
  tabs_->setSelection(page);
  if (samePage) return;
  // Before buildPage(), so that a new Help page is constructed with the flag as Alt stands now;
  // when Help is left, this ends the monitor.
  followHelpVisibility();
  buildPage();
}

void ViewerControls::buildPage() {
  QWidget* pageWidget;
  if (page_ == 0) {
    displayPage_ = new DisplayPage(model_, openLockScreenSettings_, nullptr);
    // The old page is deleted by setWidget() below; with its pointer cleared, later calls cannot
    // reach it.
    helpPage_ = nullptr;
    pageWidget = displayPage_;
  } else {
    // Capturing this is sound because the scroll area owns the page and is itself a descendant of
    // the window.
    helpPage_ = new HelpPage(
        model_, support_, showsSupportTools_, [this](const std::string& value) { copyRedacted(value); }, nullptr);
    displayPage_ = nullptr;
    pageWidget = helpPage_;
  }
  // The scroll view deletes the page it showed; a page is never replaced from inside its own
  // event handlers (the tabs sit outside it).
  scroll_->setWidget(pageWidget);
  // setWidget() turns the background fill on, so it has to be switched off afterwards for the
  // window's own background to show through.
  pageWidget->setAutoFillBackground(false);
}

void ViewerControls::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followHelpVisibility();
}

void ViewerControls::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Qt also sends hide events for a minimised window, which still counts as visible; the monitor
  // then stays as it is.
  followHelpVisibility();
}

// While the Help page is on screen the Alt monitor exists; when the page comes into view the
// tools are revealed exactly when Alt is held at that moment.
void ViewerControls::followHelpVisibility() {
  bool inView = page_ != 0 && isVisible();
  // Acts only on the change into or out of view, with the monitor's existence as the memory of the
  // last state. A repeated call while Help is in view therefore does not sample Alt again and hide
  // tools already revealed.
  if (inView && !optionMonitor_) {
    // Sets the flag either way, so tools revealed on an earlier visit are gone again unless Alt is
    // held now.
    setShowsSupportTools(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier));
    // Passes only true: letting go of Alt leaves the tools revealed for as long as Help stays in
    // view.
    optionMonitor_ = std::make_unique<OptionKeyMonitor>([this] { setShowsSupportTools(true); });
  } else if (!inView && optionMonitor_) {
    optionMonitor_.reset();
  }
}

void ViewerControls::setShowsSupportTools(bool shows) {
  // Key events keep coming while Alt is held; after the first one they end here.
  if (shows == showsSupportTools_) return;
  showsSupportTools_ = shows;
  // Without a Help page the stored flag is enough, since buildPage() passes it to the next one.
  if (helpPage_) helpPage_->setSupportTools(shows);
}

// Whatever is copied for support carries no more than the report would.
void ViewerControls::copyRedacted(const std::string& value) {
  putOnClipboard(support_->redact(value));
}

}  // namespace olvani
