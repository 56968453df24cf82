/*
 * Drives MenuBarApplication through a whole life: launch, menu, login entry, controls window and
 * quit. The fixture supplies its two inputs: options, the application's own callbacks, and system,
 * the surroundings such as settings, alerts and the end of the process. Both mostly record what
 * they were asked, so a test acts on the shell and then reads the records. The stop callback keeps
 * its completion instead of calling it, which lets a test choose when the service has finished.
 * Signals, shortcuts and some quits need the Qt event loop, which spinUntil turns while it waits.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle/AppBundle.h"
#include "platform/settings/Defaults.h"
#include "shared/shell/MenuBarApplication.h"
#include "shared/shell/StatusLine.h"
#include "shared/shell/TerminationSignals.h"
#include "tests/shell/ShellTestSupport.h"

namespace olvani {
namespace {

namespace fs = std::filesystem;
using testing::spinUntil;
using testing::TemporaryFolder;

// Counts pieces, not bytes: a piece may be several bytes long and still stand for one visible
// character.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// What the application's callbacks were asked to do.
struct Calls {
  int makeContent = 0;
  int start = 0;
  // The completions handed to the stop callback, kept uncalled. The size tells how often a stop
  // was asked for, and calling an element plays the service reporting that it has stopped.
  std::vector<std::function<void()>> stops;
  int toggles = 0;
  int refreshes = 0;
  int reopens = 0;
  // One element per report, in order, so repeated reports of the same state show up too.
  std::vector<bool> visibility;
  int controlsAtLaunchAsked = 0;
  // One element per request to end the process, holding its forced flag: false after the service
  // reported, true when the patience ran out.
  std::vector<bool> terminations;
};

class ShellTest : public ::testing::Test {
 protected:
  // The folder has to exist before the bundle is looked up by its executable path. No executable
  // is put there; the tests need only the folder and its Resources.
  void SetUp() override {
    defaults_ = std::make_unique<platform::Defaults>(folder_.path() / "defaults.conf");
    bundleFolder_ = folder_.path() / "Applications" / "Olvani.app";
    fs::create_directories(bundleFolder_ / "Resources");
    bundle_ = platform::AppBundle::forExecutable(bundleFolder_ / "Olvani");
  }

  // Has to match the label and folder given in login below. If they drift apart, the checks that
  // no entry exists would pass for the wrong reason.
  fs::path autostartFile() const { return folder_.path() / "autostart" / "app.olvani.test.login.desktop"; }

  std::shared_ptr<LoginLaunch> login(const fs::path& application) const {
    return std::make_shared<LoginLaunch>("app.olvani.test.login", application, "Olvani", "app.olvani.test",
                                         folder_.path() / "autostart");
  }

  // The callbacks capture the fixture and read its fields when called, so a test may change
  // status_ or automatic_ after launch. The connection title, extra items, reopen and
  // controlsAtLaunch are left out, and tests that need them add them before building the shell.
  MenuBarApplication::Options options() {
    MenuBarApplication::Options o;
    o.title = "Olvani";
    o.symbol = "display";
    o.makeContent = [this] {
      ++calls_.makeContent;
      auto* content = new QLabel("controls");
      // The window takes its size from the content, and a later test expects exactly these
      // numbers.
      content->setFixedSize(560, 520);
      return content;
    };
    o.start = [this] { ++calls_.start; };
    o.stop = [this](std::function<void()> completion) { calls_.stops.push_back(std::move(completion)); };
    o.status = [this] { return status_; };
    o.automatic = [this] { return automatic_; };
    o.toggleConnection = [this] { ++calls_.toggles; };
    o.refresh = [this] { ++calls_.refreshes; };
    o.controlsVisibility = [this](bool visible) { calls_.visibility.push_back(visible); };
    return o;
  }

  // Nothing here reaches the real desktop session: alerts are stored and answered with 0, the
  // offer to move is declined, and terminate only notes its flag, so the test process lives on.
  // The settings and the bundle are passed as pointers to fixture members, so a shell must be gone
  // before the fixture is.
  MenuBarApplication::System system() {
    MenuBarApplication::System s;
    s.defaults = defaults_.get();
    s.bundle = &bundle_;
    s.login = login(bundleFolder_);
    s.alert = [this](const ShellAlert& alert) {
      alerts_.push_back(alert);
      return 0;
    };
    s.trayAvailable = [this] { return trayAvailable_; };
    s.offerMove = [](const std::string&) { return false; };
    s.terminate = [this](bool forced) { calls_.terminations.push_back(forced); };
    return s;
  }

  // A refused launch is recorded as a failure but the shell is still returned, so the calling test
  // goes on. Tests that expect a refusal build the shell themselves.
  std::unique_ptr<MenuBarApplication> launched(MenuBarApplication::Options o) {
    auto shell = std::make_unique<MenuBarApplication>(std::move(o), system());
    EXPECT_TRUE(shell->launch());
    return shell;
  }

  std::vector<std::string> menuTexts(QMenu* menu) {
    std::vector<std::string> texts;
    for (QAction* action : menu->actions())
      texts.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    return texts;
  }

  // Declared first and therefore destroyed last, after the settings object whose file lies inside
  // it.
  TemporaryFolder folder_;
  std::unique_ptr<platform::Defaults> defaults_;
  fs::path bundleFolder_;
  platform::AppBundle bundle_;
  Calls calls_;
  std::vector<ShellAlert> alerts_;
  // The shell asks for this through a callback and does not hold a reference, so a new value
  // appears only once the menu is refreshed.
  std::string status_ = "Waiting for the cable.";
  bool automatic_ = true;
  bool trayAvailable_ = true;
};

TEST_F(ShellTest, StatusMenuHoldsTheItemsInOrder) {
  QAction update("Check for Updates…");
  auto o = options();
  o.connectionTitle = "Show Display";
  o.extraItems = {&update};
  auto shell = std::make_unique<MenuBarApplication>(std::move(o), system());
  // Nothing shows before launch; the items carry their first titles.
  EXPECT_EQ(shell->trayIcon(), nullptr);
  EXPECT_EQ(shell->statusLine()->text().toStdString(), "Starting…");
  EXPECT_EQ(shell->connectionItem()->text().toStdString(), "Disconnect");
  ASSERT_TRUE(shell->launch());

  // Launching alone does not refresh the texts: the first titles are still there. The extra item
  // comes after the second separator, before the login item.
  EXPECT_EQ(menuTexts(shell->statusMenu()),
            (std::vector<std::string>{"Starting…", "---", "Open Controls…", "Disconnect", "Refresh Cable Connection",
                                      "---", "Check for Updates…", "Launch at Login", "Quit Olvani"}));
  EXPECT_FALSE(shell->statusLine()->isEnabled());
  EXPECT_EQ(shell->statusMenu()->actions().back()->shortcut(), QKeySequence("Ctrl+Q"));

  // Opening the menu refreshes it.
  shell->statusMenu()->popup(QPoint(10, 10));
  ASSERT_TRUE(spinUntil([&] { return shell->statusMenu()->isVisible(); }));
  shell->statusMenu()->hide();
  EXPECT_EQ(shell->statusLine()->text().toStdString(), status_);
  EXPECT_EQ(shell->connectionItem()->text().toStdString(), "Show Display");
  // Checked without any toggle, because launch turned the login entry on when it found no stored
  // wish.
  EXPECT_TRUE(shell->loginItem()->isChecked());

  // The application's shortcuts.
  const auto items = shell->applicationMenu()->actions();
  // An assertion that stops the test, since the indexed lookups below would run past the end of a
  // shorter list.
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text().toStdString(), "Open Controls…");
  EXPECT_EQ(items[0]->shortcut(), QKeySequence("Ctrl+,"));
  EXPECT_EQ(items[1]->text().toStdString(), "Quit Olvani");
  EXPECT_EQ(items[1]->shortcut(), QKeySequence("Ctrl+Q"));
  EXPECT_EQ(shell->trayIcon()->toolTip().toStdString(), "Olvani");
}

TEST_F(ShellTest, MenuItemsRunTheirCallbacks) {
  auto shell = launched(options());
  QMenu* menu = shell->statusMenu();
  // Positions count separators: 0 is the status line, 1 a separator, 2 the controls, 3 the
  // connection and 4 the refresh. Extra items come later, so these positions do not depend on
  // them.
  menu->actions()[3]->trigger();
  menu->actions()[4]->trigger();
  EXPECT_EQ(calls_.toggles, 1);
  EXPECT_EQ(calls_.refreshes, 1);
  menu->actions()[2]->trigger();
  EXPECT_EQ(calls_.makeContent, 1);
  // Quitting only asks the service to stop. Its completion is never called here, so the shell
  // stays alive for the check.
  menu->actions().back()->trigger();
  EXPECT_EQ(calls_.stops.size(), 1u);
}

TEST_F(ShellTest, WithoutAConnectionTitleTheItemFollowsAutomatic) {
  auto shell = launched(options());
  // Ends on true again, so the title is seen changing in both directions.
  for (bool automatic : {true, false, true}) {
    automatic_ = automatic;
    shell->menuWillOpen();
    EXPECT_EQ(shell->connectionItem()->text().toStdString(), automatic ? "Pause Connection" : "Resume Connection");
  }
}

TEST_F(ShellTest, StatusLineIsCutAtOneHundredUserPerceivedCharacters) {
  // Three samples of many bytes per visible character: this one takes 18 bytes and must count as
  // one. A cut by bytes or code points would split it or come too early.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one
  const std::string accented = "e\xCC\x81\xCC\xA3";             // e with two combining marks: one character
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one
  struct Case {
    const char* what;
    std::string status;
    std::string title;
  };
  // The limit and the cut are different numbers. Up to 100 characters pass whole; from 101 on, the
  // first 97 are kept and an ellipsis is added, 98 in all. With 96 letters before it, the emoji
  // sequence is the 97th character and stays; with 97 before it, it is the 98th and goes as a
  // whole.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"exactly 100", repeat("a", 100), repeat("a", 100)},
      {"101", repeat("a", 101), repeat("a", 97) + "…"},
      {"100 accented letters", repeat(accented, 100), repeat(accented, 100)},
      {"101 accented letters", repeat(accented, 101), repeat(accented, 97) + "…"},
      {"emoji sequence at the 97th place", repeat("a", 96) + family + repeat("b", 10), repeat("a", 96) + family + "…"},
      {"emoji sequence at the 98th place", repeat("a", 97) + family + repeat("b", 10), repeat("a", 97) + "…"},
      {"100 flags", repeat(flag, 100), repeat(flag, 100)},
      {"101 flags", repeat(flag, 101), repeat(flag, 97) + "…"},
  };
  auto shell = launched(options());
  for (const auto& c : cases) {
    // Checked twice: the function by itself, then the same result through a menu refresh. The
    // tooltip carries the status uncut, so the lost part can still be read.
    EXPECT_EQ(StatusLine::title(c.status), c.title) << c.what;
    status_ = c.status;
    shell->menuWillOpen();
    EXPECT_EQ(shell->statusLine()->text().toStdString(), c.title) << c.what;
    EXPECT_EQ(shell->statusLine()->toolTip().toStdString(), c.status) << c.what;
  }
  EXPECT_EQ(StatusLine::length(repeat(accented, 97) + "…"), 98);
  // An ampersand is shown as itself, not as a shortcut mark.
  status_ = "Cable & link";
  shell->menuWillOpen();
  // Qt takes a single ampersand in an action's text as a shortcut mark and shows a doubled one as
  // one. The icon text, which Qt derives by stripping the marks, confirms what is displayed.
  EXPECT_EQ(shell->statusLine()->text().toStdString(), "Cable && link");
  EXPECT_EQ(shell->statusLine()->iconText().toStdString(), "Cable & link");
}

TEST_F(ShellTest, LaunchWritesTheLoginEntryWhenNothingIsStored) {
  auto shell = launched(options());
  EXPECT_TRUE(fs::exists(autostartFile()));
  shell->menuWillOpen();
  EXPECT_TRUE(shell->loginItem()->isChecked());

  shell->toggleLogin();
  EXPECT_FALSE(fs::exists(autostartFile()));
  // The refusal is stored as an explicit false, not by removing the key: a missing key means on,
  // and the next launch would bring the entry back.
  EXPECT_EQ(defaults_->boolValue(MenuBarApplication::loginEnabledKey), false);
  shell->menuWillOpen();
  EXPECT_FALSE(shell->loginItem()->isChecked());

  shell->toggleLogin();
  EXPECT_TRUE(fs::exists(autostartFile()));
  EXPECT_EQ(defaults_->boolValue(MenuBarApplication::loginEnabledKey), true);
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(ShellTest, AStoredNoKeepsLaunchAtLoginOffAndAnyOtherValueMeansOn) {
  defaults_->setBool(MenuBarApplication::loginEnabledKey, false);
  {
    auto shell = launched(options());
    EXPECT_FALSE(fs::exists(autostartFile()));
  }
  // The first shell left no entry behind, so the file checked below can only come from this second
  // launch.
  defaults_->setString(MenuBarApplication::loginEnabledKey, "maybe");
  auto shell = launched(options());
  EXPECT_TRUE(fs::exists(autostartFile()));
}

// A bundle inside a build tree (as "build/release/Olvani.app" is) is a development run: with no
// stored wish launch at login is off for it, and its launch leaves the entry as it finds it,
// which may be an installed copy's. Asked for, it is written like any other.
TEST_F(ShellTest, ABundleInsideABuildTreeStaysOutOfTheLoginsUnlessAsked) {
  const fs::path tree = folder_.path() / "build" / "release";
  fs::create_directories(tree / "Olvani.app");
  // The cache file beside the bundle is what makes this folder a build tree. The fixture's own
  // bundle has none around it and serves as the counterexample below.
  testing::writeWhole(tree / "CMakeCache.txt", "# This is the CMakeCache file.\n");
  testing::writeWhole(autostartFile(), "an installed copy's entry");
  // Passed by copy to both shells, so they share the login object and the settings, and the second
  // launch sees what the first one stored.
  auto s = system();
  s.login = login(tree / "Olvani.app");
  EXPECT_TRUE(s.login->insideBuildTree());
  EXPECT_FALSE(login(bundleFolder_)->insideBuildTree());
  {
    MenuBarApplication shell(options(), s);
    ASSERT_TRUE(shell.launch());
    EXPECT_EQ(testing::readWhole(autostartFile()), "an installed copy's entry");
    shell.menuWillOpen();
    // The entry file exists, yet the item is unchecked, so the mark cannot rest on the file's
    // presence alone.
    EXPECT_FALSE(shell.loginItem()->isChecked());
    shell.toggleLogin();
    EXPECT_EQ(defaults_->boolValue(MenuBarApplication::loginEnabledKey), true);
    // Both copies use the same label and thus the same file, so asking for the build's entry
    // replaces the installed copy's.
    EXPECT_NE(testing::readWhole(autostartFile()).find("/build/release/Olvani.app/Olvani"), std::string::npos);
  }
  // A stored wish is kept at the next launch, also from the build tree.
  fs::remove(autostartFile());
  // With the file removed first, its return shows that this launch wrote it on the strength of the
  // stored true.
  MenuBarApplication shell(options(), s);
  ASSERT_TRUE(shell.launch());
  EXPECT_TRUE(fs::exists(autostartFile()));
}

TEST_F(ShellTest, AFailedToggleShowsTheAlertAndKeepsTheStoredWish) {
  // The real alert, answered by a click as a person would.
  auto s = system();
  s.login = login(folder_.path() / "build" / "viewer");  // not a bundle: every enable fails
  s.alert = qtAlertPresenter();
  // With a stored no, launch leaves the entry off, so the toggle below is the attempt that fails.
  defaults_->setBool(MenuBarApplication::loginEnabledKey, false);
  MenuBarApplication shell(options(), std::move(s));
  ASSERT_TRUE(shell.launch());

  std::string text, informative;
  QTimer clicker;
  // toggleLogin does not return until the box is answered, so the click has to come from a timer
  // running in the box's own event loop. A tick that finds no visible box does nothing and the
  // next one, 20 ms later, looks again.
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    text = box->text().toStdString();
    informative = box->informativeText().toStdString();
    box->buttons().front()->click();
  });
  clicker.start(20);
  shell.toggleLogin();
  clicker.stop();

  EXPECT_EQ(text, "Could not update Launch at Login");
  EXPECT_EQ(informative, "Launch at login needs the packaged .app. Open the app from its installed location.");
  // The toggle asked for true, but the wish must still be the false from before. Storing it
  // despite the failure would leave the settings claiming something that was never done.
  EXPECT_EQ(defaults_->boolValue(MenuBarApplication::loginEnabledKey), false);
  shell.menuWillOpen();
  EXPECT_FALSE(shell.loginItem()->isChecked());
}

TEST_F(ShellTest, TheControlsWindowIsMadeOnceAndReportsItsVisibility) {
  auto shell = launched(options());
  EXPECT_EQ(shell->controlsWindow(), nullptr);
  shell->showControls();
  QWidget* window = shell->controlsWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle().toStdString(), "Olvani");
  // The size of the label made in options.
  EXPECT_EQ(window->size(), QSize(560, 520));
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);

  shell->showControls();  // already in front: reported again
  // Closing hides the window without destroying it. The pointer is used again below, and the next
  // showControls must bring back the same window.
  window->close();
  EXPECT_FALSE(window->isVisible());
  shell->showControls();
  shell->hideControls();
  EXPECT_FALSE(window->isVisible());
  shell->reopen();  // no reopen action: the controls

  EXPECT_EQ(shell->controlsWindow(), window);
  EXPECT_EQ(calls_.makeContent, 1);
  // In order: shown, shown again while in front, closed, shown, hidden, reopened. The second true
  // shows that a repeated request is reported although nothing changed.
  EXPECT_EQ(calls_.visibility, (std::vector<bool>{true, true, false, true, false, true}));
}

TEST_F(ShellTest, ReopenRunsTheApplicationsActionAndMakesNoWindow) {
  auto o = options();
  o.reopen = [this] { ++calls_.reopens; };
  auto shell = launched(std::move(o));
  shell->reopen();
  shell->reopen();
  EXPECT_EQ(calls_.reopens, 2);
  // The application's own action replaces the default of opening the controls, so the content is
  // never built.
  EXPECT_EQ(calls_.makeContent, 0);
}

TEST_F(ShellTest, FirstLaunchRuleDecidesWhetherTheControlsOpen) {
  struct Case {
    const char* what;
    bool showAtLaunch;
    std::optional<bool> atLaunch;  // absent: no callback
    bool openedBefore;
    bool opens;
  };
  // The controls open when showControlsAtLaunch is set and either the callback says yes or they
  // were never opened before. A no from the callback therefore does not hold back the first
  // launch, and a yes does not override showControlsAtLaunch being off.
  const std::vector<Case> cases = {
      {"never at launch", false, std::nullopt, false, false},
      {"never, even when the callback says so", false, true, false, false},
      {"first launch", true, std::nullopt, false, true},
      {"later launch", true, std::nullopt, true, false},
      {"callback says always", true, true, true, true},
      {"callback says no, first launch", true, false, false, true},
      {"callback says no, later launch", true, false, true, false},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so both the records and the stored mark are cleared. Otherwise a
    // row that opened the controls would make the next look like a later launch.
    calls_ = {};
    defaults_->remove(MenuBarApplication::openedControlsKey);
    if (c.openedBefore) defaults_->setBool(MenuBarApplication::openedControlsKey, true);
    auto o = options();
    o.showControlsAtLaunch = c.showAtLaunch;
    if (c.atLaunch) {
      const bool answer = *c.atLaunch;
      o.controlsAtLaunch = [this, answer] {
        ++calls_.controlsAtLaunchAsked;
        return answer;
      };
    }
    auto shell = launched(std::move(o));
    EXPECT_EQ(calls_.makeContent, c.opens ? 1 : 0) << c.what;
    // The callback is asked once wherever it is given, even in the row where showControlsAtLaunch
    // is off and its answer changes nothing.
    EXPECT_EQ(calls_.controlsAtLaunchAsked, c.atLaunch ? 1 : 0) << c.what;
    EXPECT_EQ(calls_.start, 1) << c.what;
    // The mark is set by an opening and stays set if it was there; a launch that opens nothing
    // must not set it, or the first opening would be lost.
    EXPECT_EQ(defaults_->boolValue(MenuBarApplication::openedControlsKey).value_or(false), c.opens || c.openedBefore)
        << c.what;
  }
}

TEST_F(ShellTest, WithoutATrayHostTheControlsOpenAtLaunch) {
  // Set before launch. Without a tray icon to click, the controls window is the way to reach the
  // application, so it opens although options() does not ask for it.
  trayAvailable_ = false;
  auto shell = launched(options());
  ASSERT_NE(shell->controlsWindow(), nullptr);
  EXPECT_TRUE(shell->controlsWindow()->isVisible());
  // Tests that the key is absent, not that it holds false: this forced opening does not use up the
  // first-launch opening.
  EXPECT_FALSE(defaults_->boolValue(MenuBarApplication::openedControlsKey));
}

TEST_F(ShellTest, AMoveThatSucceededEndsTheLaunchBeforeAnythingShows) {
  auto s = system();
  // Agrees to the move only for the expected title, so the refused launch below also proves that
  // the right title was passed.
  s.offerMove = [](const std::string& title) { return title == "Olvani"; };
  MenuBarApplication shell(options(), std::move(s));
  EXPECT_FALSE(shell.launch());
  EXPECT_EQ(shell.trayIcon(), nullptr);
  EXPECT_EQ(calls_.start, 0);
  // No login entry either: it would point at the place the application has just been moved from.
  EXPECT_FALSE(fs::exists(autostartFile()));
}

TEST_F(ShellTest, TheBundlesStatusMarkIsTheTrayIcon) {
  QImage mark(40, 40, QImage::Format_ARGB32);
  mark.fill(Qt::black);
  ASSERT_TRUE(mark.save(QString::fromStdString((bundleFolder_ / "Resources" / "StatusMark.png").string())));
  auto withMark = launched(options());
  // A mask icon gives only its shape, and the desktop picks the colour to suit a light or dark
  // panel.
  EXPECT_TRUE(withMark->trayIcon()->icon().isMask());
  EXPECT_FALSE(withMark->trayIcon()->icon().pixmap(20, 20).isNull());

  fs::remove(bundleFolder_ / "Resources" / "StatusMark.png");
  auto withoutMark = launched(options());
  // Without the file there must still be an icon, since an empty one would leave nothing to see in
  // the tray.
  EXPECT_FALSE(withoutMark->trayIcon()->icon().isNull());
}

TEST_F(ShellTest, QuitStopsTheServiceFirstAndOnlyOnce) {
  auto shell = launched(options());
  shell->quit();
  ASSERT_EQ(calls_.stops.size(), 1u);
  EXPECT_TRUE(shell->terminating());
  EXPECT_TRUE(calls_.terminations.empty()) << "the process must wait for the service";
  // The second and third requests, one by call and one through the menu, come while the first is
  // still waiting for the service and must not ask it to stop again.
  shell->quit();
  shell->statusMenu()->actions().back()->trigger();
  EXPECT_EQ(calls_.stops.size(), 1u);

  calls_.stops.front()();
  // The one element is false: the service reported in time, so the end is not forced.
  EXPECT_EQ(calls_.terminations, std::vector<bool>{false});
  calls_.stops.front()();  // a second report changes nothing
  EXPECT_EQ(calls_.terminations, std::vector<bool>{false});
  EXPECT_FALSE(shell->quitForced());
}

TEST_F(ShellTest, AServiceThatReportsFromAnotherThreadEndsTheLoopOnTheMainThread) {
  auto s = system();
  std::atomic<bool> mainThread{false};
  // Notes whether it was called on the thread that owns the application object. The flag is atomic
  // because a call from the wrong thread would write it from there.
  s.terminate = [&](bool) { mainThread = QThread::currentThread() == QCoreApplication::instance()->thread(); };
  auto o = options();
  std::thread reporter;
  // The completion runs as the new thread's whole body, so the shell receives the report away from
  // the main thread.
  o.stop = [&](std::function<void()> completion) { reporter = std::thread(std::move(completion)); };
  MenuBarApplication shell(std::move(o), std::move(s));
  ASSERT_TRUE(shell.launch());
  shell.quit();
  // Joining does not turn the event loop, so the report passed to the main thread is delivered
  // only in the wait below. The thread also has to be joined before its object is destroyed, or
  // the program would be ended.
  reporter.join();
  EXPECT_TRUE(spinUntil([&] { return mainThread.load(); }));
}

TEST_F(ShellTest, AServiceThatNeverStopsIsLeftAfterThePatience) {
  EXPECT_EQ(MenuBarApplication::System::live().quitPatience, std::chrono::seconds(5));
  auto s = system();
  // The real patience of five seconds is checked above; this short one keeps the test quick. It
  // has to be set before the shell is built, as the shell takes its own copy of these values.
  s.quitPatience = std::chrono::milliseconds(50);
  MenuBarApplication shell(options(), std::move(s));
  ASSERT_TRUE(shell.launch());
  shell.quit();
  ASSERT_TRUE(spinUntil([&] { return !calls_.terminations.empty(); }));
  // Forced, because the stop callback only stored its completion and nobody reported within 50 ms.
  EXPECT_EQ(calls_.terminations, std::vector<bool>{true});
  EXPECT_TRUE(shell.quitForced());
  calls_.stops.front()();  // the late report changes nothing
  EXPECT_EQ(calls_.terminations, std::vector<bool>{true});
}

TEST_F(ShellTest, TerminationSignalsTakeTheSameQuit) {
  auto shell = launched(options());
  std::vector<int> received;
  // Declared after the shell and so destroyed before it, which keeps the shell alive as long as
  // the handler may call it.
  TerminationSignals catcher([&](int signal) {
    received.push_back(signal);
    shell->quit();
  });
  ::raise(SIGTERM);
  // The handler does not run inside raise but once the event loop turns, so each check has to wait
  // for it.
  ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(calls_.stops.size(), 1u);
  ::raise(SIGINT);
  ::raise(SIGHUP);
  ASSERT_TRUE(spinUntil([&] { return received.size() == 3; }));
  EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  // Three signals arrived and each called quit, but only the first led to a stop request.
  EXPECT_EQ(calls_.stops.size(), 1u);
  calls_.stops.front()();
  EXPECT_EQ(calls_.terminations, std::vector<bool>{false});
}

TEST_F(ShellTest, ALastResortEndsWhatAStuckEventLoopCannot) {
  std::vector<int> received;
  std::promise<int> lastResort;
  auto called = lastResort.get_future();
  {
    // Two handlers on two paths: the first needs the event loop, the second is called from another
    // thread once 200 ms pass without the loop taking the signal. The promise stands outside this
    // block so that it outlives the catcher. It can be fulfilled only once, which fits the single
    // signal raised here.
    TerminationSignals catcher([&](int signal) { received.push_back(signal); }, std::chrono::milliseconds(200),
                               [&](int signal) { lastResort.set_value(signal); });
    ::raise(SIGHUP);
    // The event loop does not turn meanwhile, as when a call on the main thread never returns.
    ASSERT_EQ(called.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(called.get(), SIGHUP);
    // The ordinary handler has not run, since the main thread was blocked in the wait. This also
    // shows that the last resort did not go through the loop.
    EXPECT_TRUE(received.empty());
    // Once the loop turns again, the signal still reaches it.
    ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
  }
  // Gone before its patience is out, the object takes its reading thread with it at once, and
  // the last resort never comes.
  std::atomic<int> lastResorts = 0;
  {
    // With a patience of one hour, leaving this block quickly proves that the destructor wakes the
    // waiting thread instead of sitting the time out. The list still holds the SIGHUP from before,
    // so the new signal makes it two.
    TerminationSignals catcher([&](int signal) { received.push_back(signal); }, std::chrono::hours(1),
                               [&](int) { ++lastResorts; });
    ::raise(SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
  }
  EXPECT_EQ(received, (std::vector<int>{SIGHUP, SIGTERM}));
  EXPECT_EQ(lastResorts, 0);
}

TEST_F(ShellTest, ShortcutsWorkInEveryWindowOfTheApplication) {
  auto shell = launched(options());
  QWidget other;  // some other window of the application, such as the display
  other.show();
  // The key goes to a window the shell did not make, so the shortcut must be noticed for the
  // application as a whole and not by the shell's own windows.
  QKeyEvent comma(QEvent::KeyPress, Qt::Key_Comma, Qt::ControlModifier, ",");
  QApplication::sendEvent(&other, &comma);
  ASSERT_NE(shell->controlsWindow(), nullptr);
  EXPECT_TRUE(shell->controlsWindow()->isVisible());

  QKeyEvent plainQ(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "q");
  QApplication::sendEvent(shell->controlsWindow(), &plainQ);
  EXPECT_TRUE(calls_.stops.empty());
  // Same key and same text as the event before; only the modifier differs, so that alone must
  // decide between typing a letter and quitting.
  QKeyEvent quit(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, "q");
  QApplication::sendEvent(shell->controlsWindow(), &quit);
  EXPECT_EQ(calls_.stops.size(), 1u);
}

}  // namespace
}  // namespace olvani
