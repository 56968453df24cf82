/*
 * Opens the real controls window over a fake model and a fake support report, then changes the
 * model or presses controls and checks what the window shows. Widgets are looked up by their
 * displayed text, so most tests clear the lookup table first and compare with the English keys.
 * Presses travel the other way, into counters and lists kept by the fakes, or onto the clipboard.
 * The remaining tests cover the accessibility tree, the wording in the Viewer's string table, and
 * the choice of a desktop's lock settings program, which needs no window.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollArea>
#include <QTest>
#include <QWindow>
#include <memory>

#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlCard.h"
#include "shared/controls/ControlDisclosure.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlStatus.h"
#include "shared/controls/ControlSwitch.h"
#include "shared/controls/ControlTabs.h"
#include "shared/controls/ControlText.h"
#include "shared/controls/DisplayIllustration.h"
#include "shared/foundation/TextLookup.h"
#include "tests/controls/ControlsFakes.h"
#include "viewer/controls/LockScreenSettings.h"
#include "viewer/controls/ViewerControls.h"

namespace olvani::testing {
namespace {

// The model and the report are declared before the window, so they are destroyed after it and the
// window does not outlive what it observes.
class ViewerControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no table loaded a lookup gives back its key, which is what the tests search for. The
    // clipboard is emptied because it is shared by all tests in the process.
    TextLookup::clearTable();
    QGuiApplication::clipboard()->clear();
  }

  // The controls on screen at the given page, with no desktop settings panel unless given.
  ViewerControls& open(int page, std::function<void()> lockScreen = {}) {
    // A second call in the same test replaces the window, which destroys the previous one and its
    // children. Widget pointers found before such a call must not be used after it.
    controls = std::make_unique<ViewerControls>(model, support, page);
    controls->setLockScreenSettings(std::move(lockScreen));
    controls->resize(ViewerControls::contentWidth, 700);
    controls->show();
    // The key events sent by alt() need a native window, so the wait comes before any test acts.
    // EXPECT is used because ASSERT would need a function that returns nothing.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(controls.get()));
    return *controls;
  }

  // The page is recognised by the accessible name of the widget inside the scroll area, so this
  // tells what is really shown, whereas page() tells which number is set.
  QString shownPage() const { return controls->scrollArea()->widget()->accessibleName(); }

  // The tests read a null result as "not shown". The type matters as much as the text: the same
  // title can belong to a label in one state and to a disclosure in another.
  template <typename T = QWidget>
  T* named(const char* name) {
    return findNamed<T>(controls.get(), QString::fromUtf8(name));
  }

  // Alt goes down or up the way the window system reports it.
  void alt(bool down) {
    // The events go to the native window and not to a widget, so they take the same way in as real
    // keys, whichever control has the focus.
    QWindow* window = controls->windowHandle();
    if (down) {
      QTest::keyPress(window, Qt::Key_Alt, Qt::AltModifier);
    } else {
      // The modifiers describe the state after the event: Alt is part of them when it goes down
      // and no longer when it comes up.
      QTest::keyRelease(window, Qt::Key_Alt, Qt::NoModifier);
    }
  }

  // Setting a value here reaches an open window at once. The tests compare right after a set,
  // without running the event loop.
  FakeControlsModel model;
  std::shared_ptr<FakeSupportReport> support = std::make_shared<FakeSupportReport>();
  std::unique_ptr<ViewerControls> controls;
};

// The status block shows the first row of its table whose condition holds, and follows the
// model as it changes.
TEST_F(ViewerControlsTest, DisplayPageShowsTheFirstMatchingStatusRow) {
  // More flags are set in a row than its title needs, which fixes the order of the table. The
  // second row is also ready and connecting, yet failed wins; the first has failed too, yet the
  // picture wins.
  struct Case {
    bool picture, failed, ready, connecting;
    const char* title;
    const char* symbol;
    const char* headline;
    const char* detail;
  } cases[] = {
      {true, true, false, false, "Connected", "checkmark.circle.fill", "Showing your Mac’s screen.",
       "Use your Mac’s keyboard and mouse as usual."},
      {false, true, true, true, "Display needs attention", "exclamationmark.triangle", "The display check didn’t pass.",
       "Open Help to see the display check and copy it for support."},
      {false, false, true, true, "Connecting", "display", "Your Mac is connecting…",
       "Open Olvani on your other Mac and connect the cable."},
      {false, false, true, false, "No signal", "display", "Waiting for your Mac.",
       "Open Olvani on your other Mac and connect the cable."},
      {false, false, false, true, "Checking display", "display", "Getting your screen ready.",
       "Open Olvani on your other Mac and connect the cable."},
  };
  open(0);
  auto* status = controls->findChild<ControlStatus*>();
  auto* illustration = controls->findChild<DisplayIllustration*>();
  ASSERT_TRUE(status && illustration);
  // One window stays open for all rows, so each row also checks the change from the row before.
  // The flags are set one by one, and the combinations passed through on the way are not checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    model.picture.set(c.picture);
    model.failed.set(c.failed);
    model.ready.set(c.ready);
    model.connectingFlag.set(c.connecting);
    // The static function is checked first and the widgets after it, so a wrong table can be told
    // apart from a window that does not follow its model.
    EXPECT_EQ(ViewerControls::statusRow(c.picture, c.failed, c.ready, c.connecting),
              (ViewerControls::StatusRow{c.title, c.symbol, c.headline, c.detail}));
    EXPECT_EQ(status->title(), QString::fromUtf8(c.title));
    EXPECT_EQ(status->symbol(), c.symbol);
    // Both of these depend on the picture alone: in the first row they are on although the display
    // check has failed.
    EXPECT_EQ(status->active(), c.picture);
    EXPECT_EQ(illustration->connected(), c.picture);
    EXPECT_NE(named<ControlText>(c.headline), nullptr);
    EXPECT_NE(named<ControlText>(c.detail), nullptr);
  }
}

TEST_F(ViewerControlsTest, DisplayPageShowsTheStatusLineAndShowDisplayReturnsToMonitorMode) {
  // Set before the window is built, so the first lookup tests the initial text and the later set
  // tests following.
  model.statusText.set("Waiting for the cable from your Mac.");
  open(0);
  EXPECT_NE(named<ControlText>("Waiting for the cable from your Mac."), nullptr);
  model.statusText.set("Connecting automatically…");
  EXPECT_NE(named<ControlText>("Connecting automatically…"), nullptr);
  auto* show = named<ControlPrimaryAction>("Show display");
  ASSERT_NE(show, nullptr);
  ASSERT_TRUE(pressAccessibly(show));
  EXPECT_EQ(model.showDisplayCalls, 1);
}

// The switch writes the setting; the footnote and the Lock Screen button follow the setting at
// once, whoever changed it.
TEST_F(ViewerControlsTest, KeepAwakeCardTogglesTheSetting) {
  // Starts with the setting off, so the first press has to write true.
  model.awake.set(false);
  int lockScreenOpened = 0;
  open(0, [&] { ++lockScreenOpened; });
  auto* toggle = named<ControlSwitch>("Keep iMac awake");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
  const char* asleep =
      "Without a signal the display sleeps after one minute. If this iMac asks for a password after sleep, you may see "
      "its login window instead of your Mac’s picture.";
  EXPECT_NE(named<ControlText>(asleep), nullptr);
  // The window was given a way to open the settings, so it is the setting being off that hides the
  // button here.
  EXPECT_EQ(named<ControlActionButton>("Open Lock Screen settings"), nullptr);

  ASSERT_TRUE(pressAccessibly(toggle));
  // Exactly one write: building the window and taking over the model's initial value must not
  // write the setting back.
  EXPECT_EQ(model.keepAwakeWrites, std::vector<bool>{true});
  EXPECT_EQ(named<ControlText>(asleep), nullptr);
  // The long text is matched by its beginning. findChildren also returns hidden widgets, so
  // visibility has to be part of the condition.
  bool recommended = false;
  for (auto* text : controls->findChildren<ControlText*>()) {
    recommended |= text->isVisibleTo(controls.get()) && text->text().startsWith("Recommended.");
  }
  EXPECT_TRUE(recommended);
  auto* lockScreen = named<ControlActionButton>("Open Lock Screen settings");
  ASSERT_NE(lockScreen, nullptr);
  ASSERT_TRUE(pressAccessibly(lockScreen));
  EXPECT_EQ(lockScreenOpened, 1);

  model.awake.set(false);  // changed elsewhere (the settings store)
  EXPECT_FALSE(toggle->isChecked());
  // Still the single write from the press. Moving the switch to follow the model must not count as
  // the user toggling it, or a change from elsewhere would be written back to its source.
  EXPECT_EQ(model.keepAwakeWrites, std::vector<bool>{true});
  EXPECT_NE(named<ControlText>(asleep), nullptr);
  EXPECT_EQ(named<ControlActionButton>("Open Lock Screen settings"), nullptr);
}

TEST_F(ViewerControlsTest, LockScreenButtonIsHiddenWithoutADesktopPanel) {
  // The setting is on, so the only thing that can hide the button is the empty function passed by
  // open().
  model.awake.set(true);
  open(0);
  EXPECT_NE(named<ControlSwitch>("Keep iMac awake"), nullptr);
  EXPECT_EQ(named<ControlActionButton>("Open Lock Screen settings"), nullptr);
  // Supplying the function after the window is shown must make the button appear without
  // reopening.
  controls->setLockScreenSettings([] {});
  EXPECT_NE(named<ControlActionButton>("Open Lock Screen settings"), nullptr);
}

// Alt down while Help is shown reveals the tools and turns the display check into a
// disclosure; letting go hides nothing; coming back to Help without Alt hides them; coming to
// Help with Alt held reveals them.
TEST_F(ViewerControlsTest, AltRevealsAdvancedDiagnosticsWhileHelpIsShown) {
  // A passed check is what makes the card a plain label at first, so that its change into a
  // disclosure can be seen.
  model.ready.set(true);
  open(1);
  EXPECT_FALSE(controls->showsSupportTools());
  EXPECT_EQ(named<ControlDisclosure>("Advanced diagnostics"), nullptr);
  EXPECT_NE(named<ControlLabel>("Display check passed"), nullptr);

  alt(true);
  EXPECT_TRUE(controls->showsSupportTools());
  auto* advanced = named<ControlDisclosure>("Advanced diagnostics");
  ASSERT_NE(advanced, nullptr);
  // Alt reveals the section but leaves it closed; opening it is a separate press.
  EXPECT_FALSE(advanced->expanded());
  EXPECT_NE(named<ControlDisclosure>("Display check passed"), nullptr);
  // The label must be gone and not just joined by the disclosure, or the same title would be shown
  // twice.
  EXPECT_EQ(named<ControlLabel>("Display check passed"), nullptr);

  alt(false);
  EXPECT_TRUE(controls->showsSupportTools());
  EXPECT_NE(named<ControlDisclosure>("Advanced diagnostics"), nullptr);

  // Leaves Help and comes back with Alt up. The tools are decided anew on entering Help, so they
  // are hidden again.
  ASSERT_TRUE(pressAccessibly(controls->tabs()->tabs()[0]));
  EXPECT_EQ(controls->page(), 0);
  ASSERT_TRUE(pressAccessibly(controls->tabs()->tabs()[1]));
  EXPECT_FALSE(controls->showsSupportTools());
  EXPECT_EQ(named<ControlDisclosure>("Advanced diagnostics"), nullptr);
  EXPECT_NE(named<ControlLabel>("Display check passed"), nullptr);

  ASSERT_TRUE(pressAccessibly(controls->tabs()->tabs()[0]));
  // Alt stays down across the tab press below. Help then has to read the key's present state,
  // since no new key event arrives after the page changes.
  alt(true);  // on the Display page Alt does nothing
  EXPECT_FALSE(controls->showsSupportTools());
  ASSERT_TRUE(pressAccessibly(controls->tabs()->tabs()[1]));
  EXPECT_TRUE(controls->showsSupportTools());
  EXPECT_NE(named<ControlDisclosure>("Advanced diagnostics"), nullptr);
  // Releases the key so that the held state does not carry over into the next test.
  alt(false);
}

// Hiding and showing the same window has to count as coming to Help again: Alt is up by then, so
// the tools go, while the page stays at 1.
TEST_F(ViewerControlsTest, ClosingAndReopeningTheWindowReadsAltAgain) {
  open(1);
  alt(true);
  EXPECT_TRUE(controls->showsSupportTools());
  alt(false);
  controls->hide();
  controls->show();
  EXPECT_FALSE(controls->showsSupportTools());
  EXPECT_EQ(controls->page(), 1);
}

// The copied text is the report's redaction of the diagnostics, so the clipboard never holds
// what the report would hide; with nothing listening the cable line ends in "false" and an
// empty event log still adds its line.
TEST_F(ViewerControlsTest, CopyDiagnosticsPutsTheRedactedTextOnTheClipboard) {
  // The hardware address is the part that redaction must remove. It is looked for again in the
  // copied text below.
  model.discovery.set("Cable interfaces: enp0s31f6 a4:83:e7:12:34:56");
  model.statusText.set("Waiting for the cable from your Mac.");
  model.power.set("Power note");
  model.focus.set("Focus taken from the display: 2.");
  model.events = "Display events: none yet.";
  // The order of the lines is part of what is checked: interfaces, status, cable service, power
  // note, focus note, then events.
  std::string raw =
      "Cable interfaces: enp0s31f6 a4:83:e7:12:34:56\nStatus: Waiting for the cable from your Mac.\n"
      "Cable service: false\nPower note\nFocus taken from the display: 2.\nDisplay events: none yet.";
  EXPECT_EQ(ViewerControls::diagnosticsText(model), raw);
  model.listens.set(true);
  // The line breaks on both sides make this match a whole line in the middle of the text.
  EXPECT_NE(ViewerControls::diagnosticsText(model).find("\nCable service: true\n"), std::string::npos);
  model.listens.set(false);

  open(1);
  QGuiApplication::clipboard()->setText("something else");
  // A press and release is enough, as the tools stay after Alt comes up.
  alt(true);
  alt(false);
  auto* advanced = named<ControlDisclosure>("Advanced diagnostics");
  ASSERT_NE(advanced, nullptr);
  ASSERT_TRUE(pressAccessibly(advanced->header()));
  EXPECT_NE(named<ControlText>("Cable interfaces: enp0s31f6 a4:83:e7:12:34:56"), nullptr);
  EXPECT_NE(named<ControlText>("Power note"), nullptr);
  EXPECT_NE(named<ControlText>("Focus taken from the display: 2."), nullptr);
  auto* copy = named<ControlActionButton>("Copy diagnostics");
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(pressAccessibly(copy));
  // One call with the full raw text shows that redaction happens once, on the assembled text. This
  // is checked before the test itself calls redact on the same fake below.
  ASSERT_EQ(support->redacted, std::vector<std::string>{raw});
  QString copied = QGuiApplication::clipboard()->text();
  EXPECT_EQ(copied.toStdString(), support->redact(raw));
  // Guards against a redact() that changes nothing, with which the comparison above would still
  // pass.
  EXPECT_FALSE(copied.contains("a4:83:e7:12:34:56"));

  auto* refresh = named<ControlActionButton>("Refresh connection");
  ASSERT_NE(refresh, nullptr);
  ASSERT_TRUE(pressAccessibly(refresh));
  EXPECT_EQ(model.refreshCalls, 1);

  // The disclosure is still open, so its text has to follow the model in place.
  model.discovery.set("Cable interfaces: none");
  EXPECT_NE(named<ControlText>("Cable interfaces: none"), nullptr);
}

// The display check card: its title by the check's state; a disclosure with the check's text
// and a copy button when the tools are revealed or the check failed, else a label. The copy
// goes through the report's redaction, as "Copy diagnostics" does.
TEST_F(ViewerControlsTest, DisplayCheckCardFollowsTheCheck) {
  // The last row differs from the first by the revealed tools alone, which separates their effect
  // from that of a failed check.
  struct Case {
    bool ready, failed, tools;
    const char* title;
    const char* symbol;  // the label's, when there is no disclosure
  } cases[] = {
      {true, false, false, "Display check passed", "checkmark.circle"},
      {false, false, false, "Checking this display…", "hourglass"},
      {false, true, false, "Display check needs attention", nullptr},
      {true, false, true, "Display check passed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The model is set before the window opens, so each row tests how the card is first built.
    // Changes while it is shown have a test of their own below.
    model.ready.set(c.ready);
    model.failed.set(c.failed);
    // The check's text names where the bundle lies, which may be under the home folder.
    model.check.set(std::string("Display check: ") + c.title + " in /home/person/Olvani.app");
    // A new window for each row starts without the tools, so the Alt press of one row cannot
    // affect another.
    open(1);
    if (c.tools) {
      alt(true);
      alt(false);
    }
    // A null symbol marks the rows that expect a disclosure. Label rows stop after checking that
    // there is nothing to copy.
    if (c.symbol) {
      auto* label = named<ControlLabel>(c.title);
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->symbol(), c.symbol);
      EXPECT_EQ(named<ControlActionButton>("Copy display check"), nullptr);
      continue;
    }
    auto* disclosure = named<ControlDisclosure>(c.title);
    ASSERT_NE(disclosure, nullptr);
    EXPECT_FALSE(disclosure->expanded());
    ASSERT_TRUE(pressAccessibly(disclosure->header()));
    // The window shows the full path, while the copy further down has ~ in its place: redaction
    // applies to what leaves the window, not to what is displayed.
    EXPECT_NE(named<ControlText>((std::string("Display check: ") + c.title + " in /home/person/Olvani.app").c_str()),
              nullptr);
    auto* copy = named<ControlActionButton>("Copy display check");
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(pressAccessibly(copy));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              std::string("Display check: ") + c.title + " in ~/Olvani.app");
  }
}

// The same open window goes from label to label to disclosure. The tools are not revealed, so the
// failed check alone brings the disclosure.
TEST_F(ViewerControlsTest, DisplayCheckChangingWhileShownSwapsLabelAndDisclosure) {
  open(1);
  EXPECT_NE(named<ControlLabel>("Checking this display…"), nullptr);
  model.ready.set(true);
  EXPECT_NE(named<ControlLabel>("Display check passed"), nullptr);
  // Clearing ready first passes through the "checking" state, so the failure does not arrive with
  // a passed check still set.
  model.ready.set(false);
  model.failed.set(true);
  EXPECT_NE(named<ControlDisclosure>("Display check needs attention"), nullptr);
  EXPECT_EQ(named<ControlLabel>("Display check passed"), nullptr);
}

TEST_F(ViewerControlsTest, CreateReportPassesTheViewerRoleAndTheDetailsOfThatMoment) {
  open(1);
  // Set after the window is open: details collected when the window was built would not contain
  // this text.
  model.details = "details at the press";
  auto* create = named<ControlActionButton>("Create diagnostic report");
  ASSERT_NE(create, nullptr);
  ASSERT_TRUE(pressAccessibly(create));
  ASSERT_EQ(support->creates.size(), 1u);
  EXPECT_EQ(support->creates[0], std::make_pair(std::string("Viewer"), std::string("details at the press")));
  // The fake has not finished the report, so the same button is now found under its collecting
  // title.
  EXPECT_NE(named<ControlActionButton>("Collecting…"), nullptr);
}

TEST_F(ViewerControlsTest, AnyPageButZeroIsHelp) {
  // Page 2 has no tab of its own. The content falls back to Help but no tab is marked as selected,
  // and setPage(1) then selects the tab without changing what is shown.
  open(2);
  EXPECT_EQ(shownPage(), "Help");
  for (ControlTabButton* tab : controls->tabs()->tabs()) EXPECT_FALSE(tab->selected());
  controls->setPage(1);
  EXPECT_EQ(shownPage(), "Help");
  EXPECT_TRUE(controls->tabs()->tabs()[1]->selected());
  open(0);
  EXPECT_EQ(shownPage(), "Display");
  EXPECT_TRUE(controls->tabs()->tabs()[0]->selected());
}

// Hiding keeps both the page number and its content. The window starts on page 0, so a reset on
// showing would be noticed.
TEST_F(ViewerControlsTest, ThePageSurvivesClosingTheWindow) {
  open(0);
  ASSERT_TRUE(pressAccessibly(controls->tabs()->tabs()[1]));
  controls->hide();
  controls->show();
  EXPECT_EQ(controls->page(), 1);
  EXPECT_EQ(shownPage(), "Help");
}

// Everything shown on either page can be found by assistive technology: walking the
// accessibility tree from the window, every element that is not decoration has a role and a
// name.
void expectNamedAndPlaced(QAccessibleInterface* element, int depth) {
  // Bounds the recursion, so a tree that leads back to itself ends in a failure and not in a stack
  // overflow.
  ASSERT_LT(depth, 40);
  for (int i = 0; i < element->childCount(); ++i) {
    QAccessibleInterface* child = element->child(i);
    ASSERT_NE(child, nullptr);
    // Skipping an invisible element skips everything beneath it as well.
    if (child->state().invisible) continue;
    QString where = "?";
    // An accessible element need not have a QObject behind it; for those the failure message shows
    // "?".
    if (QObject* object = child->object()) {
      where = QString(object->metaObject()->className()) + " " + object->objectName() + " in " +
              (object->parent() ? object->parent()->metaObject()->className() : "nothing");
    }
    EXPECT_NE(child->role(), QAccessible::NoRole) << where.toStdString();
    EXPECT_FALSE(child->text(QAccessible::Name).isEmpty()) << where.toStdString();
    expectNamedAndPlaced(child, depth + 1);
  }
}

TEST_F(ViewerControlsTest, EveryWidgetHasAnAccessibleNameAndRole) {
  for (int page : {0, 1}) {
    SCOPED_TRACE(page);
    // Help is walked with a failed check and Display without one, so the failed card's contents
    // are included in the walk.
    model.failed.set(page == 1);
    open(page);
    alt(true);
    alt(false);
    // Contents of a closed disclosure are not shown and would be skipped as invisible, so all are
    // opened before the walk. click() toggles, hence the test for those already open.
    for (auto* disclosure : controls->findChildren<ControlDisclosure*>()) {
      if (!disclosure->expanded()) disclosure->header()->click();
    }
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(controls.get());
    EXPECT_EQ(window->role(), QAccessible::Window);
    // The walk starts below the window: the window's own role is checked here, and the helper
    // looks at children only.
    expectNamedAndPlaced(window, 0);
  }
}

// Equal minimum and maximum widths mean that the window cannot be resized sideways, whatever its
// current width.
TEST_F(ViewerControlsTest, ContentIs560Wide) {
  open(0);
  EXPECT_EQ(controls->width(), 560);
  EXPECT_EQ(controls->minimumWidth(), 560);
  EXPECT_EQ(controls->maximumWidth(), 560);
}

// The Viewer's string table words the texts for this system: keys that name this computer an
// iMac or name another system's keys and settings have Linux wording; texts about the other
// computer keep "Mac".
TEST_F(ViewerControlsTest, StringTableRewordsTheTextsForThisSystem) {
  // Loaded after SetUp has cleared the table and before the window is built, so the window at the
  // end gets its texts from it.
  TextLookup::loadTable(OLV_VIEWER_STRINGS);
  struct Case {
    const char* key;
    const char* shown;
  } cases[] = {
      {"ON YOUR IMAC", "ON THIS COMPUTER"},
      {"Keep iMac awake", "Keep this computer awake"},
      {"Open Lock Screen settings", "Open screen lock settings"},
  };
  for (const Case& c : cases) EXPECT_EQ(L(c.key), c.shown);
  // A lookup needs the exact key, so these must match the texts in the code character for
  // character, including the curly apostrophes. Neighbouring literals join into one string, and a
  // comma starts the next key.
  for (const char* key :
       {"Recommended. Without a signal the screen goes dark after one minute, but the iMac never locks, so your Mac’s "
        "picture appears the moment you plug in. If the screen still glows faintly, this iMac asks for a password "
        "after "
        "its display turns off. Set that to Never in Lock Screen settings and the screen switches off fully.",
        "Without a signal the display sleeps after one minute. If this iMac asks for a password after sleep, you may "
        "see its login window instead of your Mac’s picture.",
        "To use this iMac on its own, connect a keyboard and press Esc to open these controls. Press ⌘Q to quit Olvani "
        "and restore normal sleep.",
        "Olvani can only start once someone is logged in. To make the iMac come back as a monitor by itself, turn on "
        "automatic login in System Preferences → Users & Groups → Login Options, and keep Launch at Login on in "
        "Olvani’s menu bar icon. Automatic login isn’t available while FileVault is on.",
        "No account, no analytics, no tracking. Diagnostic reports are made only when you ask and stay on this iMac "
        "unless you send them.",
        "The picture travels over your wired connection. Olvani on the iMac doesn’t need an internet connection or an "
        "account.",
        "Checks whether this iMac can decode HEVC video at 5K in hardware. Takes up to a few minutes on older iMacs. "
        "Run it while not streaming."}) {
    std::string shown = L(key);
    // A key without an entry comes back unchanged, so this catches an entry that is absent or
    // whose key has drifted from the text in the code.
    EXPECT_NE(shown, key);
    // Words that belong to the other system must not remain anywhere in the new wording. "Mac" is
    // not listed because the other computer is still called that, but "iMac" is.
    for (const char* gone : {"iMac", "⌘", "System Preferences", "FileVault", "menu bar"}) {
      EXPECT_EQ(shown.find(gone), std::string::npos) << gone << " in: " << shown;
    }
  }
  EXPECT_NE(L("Open Lock Screen settings").find("screen lock"), std::string::npos);
  // Names the other computer, so the table must leave it as it is.
  EXPECT_EQ(L("Open Olvani on your other Mac and connect the cable."),
            "Open Olvani on your other Mac and connect the cable.");

  open(0);
  EXPECT_NE(named<ControlSwitch>("Keep this computer awake"), nullptr);
  // The table is shared by the process, so it is emptied for tests that search by key.
  TextLookup::clearTable();
}

// The desktop name may be a list separated by colons: in "ubuntu:GNOME" the first part is unknown
// and the second decides. KDE has two possible programs, and with both installed systemsettings is
// preferred to systemsettings5. A program belonging to another desktop does not count, so KDE with
// just gnome-control-center finds nothing.
TEST(LockScreenSettings, FindsTheFirstKnownDesktopWithItsProgramInstalled) {
  struct Case {
    const char* desktop;
    std::vector<std::string> programs;
    std::optional<DesktopSettingsPanel> panel;
  } cases[] = {
      {"GNOME", {"gnome-control-center"}, DesktopSettingsPanel{"/usr/bin/gnome-control-center", {"privacy"}}},
      {"ubuntu:GNOME", {"gnome-control-center"}, DesktopSettingsPanel{"/usr/bin/gnome-control-center", {"privacy"}}},
      {"KDE", {"systemsettings5"}, DesktopSettingsPanel{"/usr/bin/systemsettings5", {"kcm_screenlocker"}}},
      {"KDE",
       {"systemsettings", "systemsettings5"},
       DesktopSettingsPanel{"/usr/bin/systemsettings", {"kcm_screenlocker"}}},
      {"XFCE", {"xfce4-screensaver-preferences"}, DesktopSettingsPanel{"/usr/bin/xfce4-screensaver-preferences", {}}},
      {"X-Cinnamon", {"cinnamon-settings"}, DesktopSettingsPanel{"/usr/bin/cinnamon-settings", {"screensaver"}}},
      {"MATE", {"mate-screensaver-preferences"}, DesktopSettingsPanel{"/usr/bin/mate-screensaver-preferences", {}}},
      {"GNOME", {}, std::nullopt},
      {"KDE", {"gnome-control-center"}, std::nullopt},
      {"sway", {"gnome-control-center"}, std::nullopt},
      {"", {"gnome-control-center"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    // Stands in for the search of installed programs: a listed name gives its path under /usr/bin,
    // another gives an empty string, which means not installed. Both returns are std::string
    // because a lambda without a stated return type needs them to agree.
    auto find = [&](const std::string& name) {
      for (const std::string& p : c.programs) {
        if (p == name) return "/usr/bin/" + name;
      }
      return std::string();
    };
    // The comparison covers the arguments as well as the program, so opening the right program at
    // the wrong page would fail.
    EXPECT_EQ(LockScreenSettings::find(c.desktop, find), c.panel);
  }
  // A finder that answers with something other than an absolute path finds nothing.
  EXPECT_EQ(LockScreenSettings::find("GNOME", [](const std::string&) { return std::string("gnome-control-center"); }),
            std::nullopt);
}

}  // namespace
}  // namespace olvani::testing
