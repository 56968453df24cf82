/*
 * Drives a MonitorPresentation through a fake desktop: a test sets the desktop's state, calls the
 * handlers in its events as the system would, then reads window levels, menu bar options, timers
 * and noted texts. The presentation covers the screen while fullscreen is wanted and a registered
 * window is displayed in the foreground. Losing the focus starts a hold with a release timer: a
 * return before it fires cancels it, and a fired timer lifts the cover. Timers fire only when a
 * test calls fireTimers, so no test waits out a hold. The last test exercises the display window
 * without a presentation.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/monitor/FakePresentationPort.h"
#include "tests/monitor/MonitorTestSupport.h"
#include "viewer/monitor/MonitorPresentation.h"

namespace olvani::testing {
namespace {

using Presentation = MonitorPresentation;

class PresentationTest : public ::testing::Test {
 protected:
  // Builds a full set of desktop, presentation and windows, so a test can call it again for a
  // fresh start with the loss counts at zero. Only reports carries over, as it isn't cleared here.
  // The fixture keeps its own share of the desktop, which lets tests go on reading and firing it
  // after the presentation is dropped.
  void SetUp() override {
    desktop = std::make_shared<FakeDesktop>();
    presentation = Presentation::create(std::make_unique<FakePresentationPort>(desktop));
    presentation->onReport = [this](const std::string& report) { reports.push_back(report); };
    picture = std::make_unique<MonitorDisplayWindow>(nullptr, "Olvani Display");
    waiting = std::make_unique<MonitorDisplayWindow>(nullptr, "Olvani — No signal");
    presentation->registerWindow(picture.get());
    presentation->registerWindow(waiting.get());
  }

  // The picture window shown with the focus while the owner wants the cover.
  void cover() {
    // The hide and space handlers read this flag later, so it is set back to true on each call.
    // Loops that switch it off rely on that to start their next pass covered.
    desktop->active = true;
    presentation->setFullscreen(true);
    presentation->show(picture.get(), true);
    // A failed ASSERT returns only from this helper, so the calling test still runs on and reports
    // its own failures too.
    ASSERT_TRUE(presentation->covering());
  }

  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<Presentation> presentation;
  // The fixture owns the windows and the presentation gets plain pointers, so destroying one here
  // must be noticed by the presentation itself.
  std::unique_ptr<MonitorDisplayWindow> picture, waiting;
  std::vector<std::string> reports;
};

// setFullscreen alone only stores the wish. With no window shown, neither the levels nor the
// options are touched, and the next test shows the stored wish taking effect at show.
TEST_F(PresentationTest, FullscreenWhileNotInFrontChangesNothing) {
  NewDisplayEvents events;
  presentation->setFullscreen(true);
  EXPECT_FALSE(presentation->covering());
  EXPECT_EQ(picture->level(), 0);
  EXPECT_EQ(waiting->level(), 0);
  EXPECT_EQ(desktop->options, 0u);
  EXPECT_TRUE(desktop->optionWrites.empty());
  EXPECT_TRUE(events.texts().empty());
}

// The wish comes first and the show triggers the cover. The second argument of show claims the
// focus, which is what makes the presentation count as being in front.
TEST_F(PresentationTest, ShowingWithTheFocusRaisesTheWindowAndHidesThePanels) {
  NewDisplayEvents events;
  presentation->setFullscreen(true);
  presentation->show(picture.get(), true);
  EXPECT_TRUE(presentation->covering());
  EXPECT_EQ(presentation->displayedWindow(), picture.get());
  EXPECT_EQ(picture->level(), Presentation::monitorLevel);
  EXPECT_EQ(waiting->level(), 0);
  EXPECT_EQ(desktop->options, 4106u);
  EXPECT_TRUE(picture->flags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(picture->isVisible());
  // The order matters: the window is raised before the menu bar is hidden, and the hiding is then
  // applied once more. Level 103 in the text is monitorLevel, as the level check above confirms.
  const std::vector<std::string> expected = {
      "Window level 0 → 103",
      "Menu bar hidden (options 0 → 4106)",
      "Menu bar hiding re-applied (covering)",
  };
  EXPECT_EQ(events.texts(), expected);
}

TEST_F(PresentationTest, BriefFocusLossKeepsTheCoverAndCountsAsBrief) {
  cover();
  NewDisplayEvents events;
  // Starts the hold: one timer is set and the cover stays exactly as it was.
  desktop->events.resignedActive();
  EXPECT_TRUE(presentation->holding());
  EXPECT_TRUE(presentation->covering());
  EXPECT_EQ(desktop->pendingTimers(), 1);
  EXPECT_DOUBLE_EQ(desktop->timers.back().seconds, Presentation::releaseDelay);
  // Returning before the timer fires cancels it and turns the loss into a brief one, so both
  // counters read 1.
  desktop->events.becameActive();
  EXPECT_FALSE(presentation->holding());
  EXPECT_EQ(desktop->pendingTimers(), 0);
  desktop->fireTimers();  // a cancelled release does nothing
  EXPECT_EQ(presentation->focusLosses(), 1);
  EXPECT_EQ(presentation->briefLosses(), 1);
  EXPECT_EQ(desktop->options, 4106u);
  EXPECT_EQ(picture->level(), Presentation::monitorLevel);
  auto texts = events.texts();
  // Only the first two lines are fixed, since further lines may follow them.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Focus lost: Viewer resigned active");
  EXPECT_EQ(texts[1], "Focus back within the hold");
  // The options never went back to 0 during the hold, so no new hiding may be noted.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](auto& t) { return t.starts_with("Menu bar hidden"); }), 0);
  // One report comes with the loss and a second with the return. Only the second can count the
  // loss as brief.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].starts_with("Focus taken from the display: 1 (1 under 0.5 s, held covered). Last: "))
      << reports[1];
}

// The owner lets go of the presentation, or replaces its report callback, while it hears a
// report: the presentation finishes its work on a live object and the callback runs to its end
// on what it captured.
TEST_F(PresentationTest, OwnerMayLetGoWhileItHearsAReport) {
  struct Case {
    const char* name;
    bool onRegain;  // the report of a focus back within the hold, else of the loss
    bool drop;      // drops the presentation, else replaces the callback
  };
  const Case cases[] = {
      {"loss, drop", false, true},
      {"loss, replace", false, false},
      {"back within the hold, drop", true, true},
      {"back within the hold, replace", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh presentation for each case, since the previous one may be gone or silenced. It also
    // resets the loss count, which is why every report below can start with 1.
    SetUp();
    cover();
    std::vector<std::string> heard;
    auto owner = std::make_shared<std::string>("owner");
    // Capturing owner by value ties the string's life to the callback's. If the callback were
    // destroyed while running, the last line would read a freed string.
    presentation->onReport = [this, &heard, &c, owner](const std::string& report) {
      // With onRegain, the loss's report is heard and the one after the focus came back acted on.
      const bool act = !c.onRegain || report.find("(1 under") != std::string::npos;
      if (act && c.drop) presentation.reset();
      if (act && !c.drop) presentation->onReport = nullptr;
      // Runs after the drop or replacement on purpose, to prove that the captures outlive both.
      heard.push_back(*owner + ": " + report);
    };
    // A weak pointer can tell whether the presentation is gone without keeping it alive itself.
    std::weak_ptr<Presentation> watched = presentation;
    desktop->events.resignedActive();
    if (c.onRegain) desktop->events.becameActive();
    EXPECT_EQ(heard.size(), c.onRegain ? 2u : 1u);
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(heard.back().starts_with("owner: Focus taken from the display: 1 ("));
    // After a drop nothing may still hold the presentation once the event has returned. After a
    // replacement it must still exist.
    EXPECT_EQ(watched.expired(), c.drop);
    // Nothing the presentation scheduled reaches a dropped or silenced owner.
    desktop->fireTimers();
    EXPECT_EQ(heard.size(), c.onRegain ? 2u : 1u);
  }
}

// Firing the timer stands for the delay running out with no return. The release is noted first,
// then the level drops, then the menu bar comes back, and the loss never counts as brief.
TEST_F(PresentationTest, LastingFocusLossReleasesTheCover) {
  cover();
  NewDisplayEvents events;
  desktop->events.resignedActive();
  desktop->fireTimers();
  EXPECT_FALSE(presentation->foreground());
  EXPECT_FALSE(presentation->covering());
  EXPECT_EQ(picture->level(), 0);
  EXPECT_FALSE(picture->flags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(desktop->options, 0u);
  const std::vector<std::string> expected = {
      "Focus lost: Viewer resigned active",
      "Focus loss lasted; menu bar cover released",
      "Window level 103 → 0",
      "Menu bar shown (options 4106 → 0)",
  };
  EXPECT_EQ(events.texts(), expected);
  EXPECT_EQ(presentation->briefLosses(), 0);
}

TEST_F(PresentationTest, SecondLossDuringTheHoldIsNotCounted) {
  cover();
  // A space change while the application is active with its display on the current desktop counts
  // as a regain, which would end the hold. Switching this off makes all three events below plain
  // losses.
  desktop->active = false;
  desktop->events.resignedActive();
  desktop->events.applicationActivated({false, "Terminal", "xterm"});
  desktop->events.activeSpaceChanged();
  EXPECT_EQ(presentation->focusLosses(), 1);
  EXPECT_EQ(desktop->timers.size(), 1u);
  EXPECT_EQ(desktop->pendingTimers(), 1);
  EXPECT_EQ(reports.size(), 1u);
}

// The reason is the application's name, else its second text, else a general phrase. The cases
// share one presentation, so the counters add up to 3 at the end.
TEST_F(PresentationTest, LossReasonsNameTheApplicationThatTookTheFocus) {
  struct Case {
    PresentationPort::Activation activation;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{false, "Firefox", "firefox-esr"}, "Focus lost: Firefox"},
      {{false, "", "xterm"}, "Focus lost: xterm"},
      {{false, "", ""}, "Focus lost: another app"},
  };
  for (const auto& c : cases) {
    cover();
    NewDisplayEvents events;
    desktop->events.applicationActivated(c.activation);
    auto texts = events.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], c.line);
    // The leading true marks the activation as the Viewer's own, which ends the hold as
    // becameActive does.
    desktop->events.applicationActivated({true, "", ""});  // back to the Viewer within the hold
    EXPECT_FALSE(presentation->holding());
  }
  EXPECT_EQ(presentation->focusLosses(), 3);
  EXPECT_EQ(presentation->briefLosses(), 3);
}

TEST_F(PresentationTest, LastLossNamesTheFrontmostApplicationAndTheTime) {
  cover();
  desktop->frontmost = "Files";
  desktop->events.resignedActive();
  // The frontmost application gives the name here, although the noted event text says only that
  // the Viewer resigned. The pattern asks for just two digits in a row, which leaves the time
  // format open.
  EXPECT_TRUE(std::regex_match(presentation->lastLoss(), std::regex(R"(Files at .*\d\d.*)")))
      << presentation->lastLoss();
  // Lets the first loss last, so the report below reads 2 losses with 0 brief. Without it the
  // second activation would fall into the same hold and not be counted.
  desktop->fireTimers();
  // With no frontmost application known, the name has to come from the activation itself.
  desktop->frontmost.reset();
  presentation->show(picture.get(), true);
  desktop->events.applicationActivated({false, "Mail", ""});
  EXPECT_TRUE(presentation->lastLoss().starts_with("Mail at ")) << presentation->lastLoss();
  EXPECT_TRUE(std::regex_match(presentation->report(),
                               std::regex(R"(Focus taken from the display: 2 \(0 under 0\.5 s, held covered\)\. )"
                                          R"(Last: Mail at .+\.)")))
      << presentation->report();
}

// Focus moving to another window of the same application needs no hold: the cover goes at once,
// and keying a registered window brings it back on that window. The waiting window becomes the
// displayed one without a call to show.
TEST_F(PresentationTest, AnotherWindowOfTheViewerTakingTheFocusLiftsTheCoverAtOnce) {
  cover();
  QWindow controls;
  controls.setTitle("Olvani Controls");
  NewDisplayEvents events;
  desktop->events.keyWindowChanged(&controls);
  EXPECT_FALSE(presentation->displayHasFocus());
  EXPECT_FALSE(presentation->holding());
  EXPECT_EQ(picture->level(), 0);
  EXPECT_EQ(desktop->options, 0u);
  auto texts = events.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "Key window: Olvani Controls");
  desktop->events.keyWindowChanged(waiting.get());
  EXPECT_TRUE(presentation->displayHasFocus());
  EXPECT_EQ(presentation->displayedWindow(), waiting.get());
  EXPECT_EQ(waiting->level(), Presentation::monitorLevel);
}

TEST_F(PresentationTest, EmbeddedWindowWithTheFocusCountsAsItsDisplayWindow) {
  cover();
  QWindow controls;
  // Takes the focus away first, so the level checked at the end comes from a regain and isn't left
  // over from cover().
  desktop->events.keyWindowChanged(&controls);
  // A child on the stack is destroyed before its parent in the fixture and unlinks itself, so the
  // parent doesn't delete it again.
  QWindow surface(picture.get());
  desktop->events.keyWindowChanged(&surface);
  EXPECT_TRUE(presentation->displayHasFocus());
  EXPECT_EQ(picture->level(), Presentation::monitorLevel);
}

TEST_F(PresentationTest, HidingAnotherWindowOnlyTakesItOffTheScreen) {
  cover();
  // Puts the waiting window on screen, then hands the display to the picture. The waiting window
  // stays visible at level 0, so hiding it has no level to lower and nothing to note.
  presentation->show(waiting.get(), false);
  presentation->show(picture.get(), true);
  NewDisplayEvents events;
  presentation->hide(waiting.get());
  EXPECT_FALSE(waiting->isVisible());
  EXPECT_EQ(waiting->level(), 0);
  EXPECT_EQ(presentation->displayedWindow(), picture.get());
  EXPECT_TRUE(presentation->covering());
  EXPECT_TRUE(events.texts().empty());
}

TEST_F(PresentationTest, HidingTheDisplayedWindowLiftsTheCover) {
  cover();
  presentation->hide(picture.get());
  EXPECT_EQ(presentation->displayedWindow(), nullptr);
  EXPECT_FALSE(picture->isVisible());
  EXPECT_EQ(desktop->options, 0u);
}

// A hide cancels the hold's release; the application's real state then decides, so a window
// shown afterwards never covers another application that took the focus meanwhile.
TEST_F(PresentationTest, HideDuringTheHoldTakesTheForegroundFromTheApplicationsState) {
  for (bool stillActive : {false, true}) {
    cover();
    desktop->events.resignedActive();
    ASSERT_TRUE(presentation->holding());
    desktop->active = stillActive;
    // Hides the window that isn't displayed, which shows that hiding either one ends the hold.
    presentation->hide(waiting.get());
    EXPECT_FALSE(presentation->holding());
    EXPECT_EQ(presentation->foreground(), stillActive);
    // Shown without claiming the focus, so only the foreground state settled by the hide decides
    // between monitorLevel and 0.
    presentation->show(picture.get(), false);
    EXPECT_EQ(picture->level(), stillActive ? Presentation::monitorLevel : 0) << stillActive;
    EXPECT_EQ(desktop->options, stillActive ? 4106u : 0u) << stillActive;
    desktop->events.becameActive();
  }
}

TEST_F(PresentationTest, SpaceChangeRegainsOnlyWhenTheDisplayIsOnTheActiveDesktop) {
  struct Case {
    bool active, onSpace, holding;
  };
  // A regain needs both conditions. Active but on another desktop, or on the right desktop but
  // inactive, each starts a hold.
  const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}};
  for (const auto& c : cases) {
    cover();
    desktop->active = c.active;
    desktop->onActiveSpace = c.onSpace;
    NewDisplayEvents events;
    desktop->events.activeSpaceChanged();
    EXPECT_EQ(presentation->holding(), c.holding) << c.active << c.onSpace;
    if (c.holding) {
      EXPECT_TRUE(events.contains("Focus lost: Space changed"));
    }
    // Ends the hold left by the last two cases, so the next pass doesn't begin inside one.
    desktop->active = true;
    desktop->events.becameActive();
  }
}

TEST_F(PresentationTest, ScreenChangeRefitsEveryWindowAndNotesOnlyRealChanges) {
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Only the picture is moved away. The waiting window already fills the screen from its
  // construction, so its refit changes nothing and adds no line.
  picture->setGeometry(QRect(10, 20, 300, 200));
  NewDisplayEvents events;
  desktop->events.screensChanged();
  EXPECT_EQ(picture->geometry(), screen);
  EXPECT_EQ(waiting->geometry(), screen);
  const std::vector<std::string> expected = {
      "Screen parameters changed",
      "Window frame {{10, 20}, {300, 200}} → " + MonitorDisplayWindow::frameText(screen),
  };
  EXPECT_EQ(events.texts(), expected);
}

TEST_F(PresentationTest, RegisteredWindowsNoteWhenTheyAreUncoveredOrCovered) {
  NewDisplayEvents events;
  presentation->show(waiting.get(), false);
  // Exposure arrives through the event loop, so the test must wait for it here and again after the
  // hide. The 10 seconds are an upper limit, not a fixed delay.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(waiting.get()));
  presentation->hide(waiting.get());
  EXPECT_TRUE(QTest::qWaitFor([&] { return events.contains("Display window covered"); }, 10'000));
  EXPECT_TRUE(events.contains("Display window visible"));
  MonitorDisplayWindow unregistered(nullptr, "Other");
  // A second recorder starts empty, so the registered window's lines can't be mistaken for the
  // unregistered one's.
  NewDisplayEvents later;
  unregistered.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&unregistered));
  EXPECT_TRUE(later.texts().empty());
}

TEST_F(PresentationTest, ReleasedWindowsDropOutOfThePresentation) {
  cover();
  // Destroys the window while it is displayed and covering, so the presentation must forget its
  // pointer and lift the cover in the same step.
  picture.reset();
  EXPECT_EQ(presentation->displayedWindow(), nullptr);
  EXPECT_FALSE(presentation->covering());
  presentation->setFullscreen(true);  // must not touch the released window
  EXPECT_EQ(desktop->options, 0u);
}

// Dropped in the middle of a hold, with a timer pending and the desktop still holding its
// handlers. Getting through the calls without a crash is the whole check.
TEST_F(PresentationTest, EventsAfterThePresentationIsGoneDoNothing) {
  cover();
  desktop->events.resignedActive();
  presentation.reset();
  desktop->fireTimers();
  desktop->events.becameActive();
  desktop->events.screensChanged();
  SUCCEED();
}

TEST(MonitorDisplayWindow, StartsBlackOnItsScreenAndTurnsEscapeIntoTheCallback) {
  NewDisplayEvents events;
  MonitorDisplayWindow window(nullptr, "Olvani Display");
  EXPECT_EQ(window.geometry(), QGuiApplication::primaryScreen()->geometry());
  EXPECT_TRUE(window.flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(window.title(), "Olvani Display");
  EXPECT_TRUE(events.texts().empty());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::keyClick(&window, Qt::Key_Escape);  // swallowed without a callback
  int escapes = 0;
  window.onEscape = [&escapes] { ++escapes; };
  QTest::keyClick(&window, Qt::Key_Escape);
  QTest::keyClick(&window, Qt::Key_A);
  EXPECT_EQ(escapes, 1);
  // Counts only the Escape presses that reach the child's own handler, which tells whether the
  // parent took them first.
  struct Embedded : QWindow {
    using QWindow::QWindow;
    int escapes = 0;
    void keyPressEvent(QKeyEvent* event) override { escapes += event->key() == Qt::Key_Escape ? 1 : 0; }
  } child(&window);
  child.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&child));
  QTest::keyClick(&child, Qt::Key_Escape);
  EXPECT_EQ(escapes, 2);
  EXPECT_EQ(child.escapes, 0);
  window.onEscape = nullptr;  // an embedded window then handles Escape itself
  QTest::keyClick(&child, Qt::Key_Escape);
  EXPECT_EQ(child.escapes, 1);
  // The child was never given a geometry, so filling its parent from the origin is the display
  // window's doing.
  EXPECT_EQ(child.geometry(), QRect(QPoint(0, 0), window.size()));
}

}  // namespace
}  // namespace olvani::testing
