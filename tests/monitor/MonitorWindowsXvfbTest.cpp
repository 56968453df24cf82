// The display windows and the presentation on a real X server (a private Xvfb), with the
// desktop port of the application itself. No window manager runs there: the test plays its part
// where one would publish the active window and the current desktop.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/settings/Defaults.h"
#include "tests/monitor/FakePowerParts.h"
#include "tests/monitor/MonitorTestSupport.h"
#include "tests/support/GuiTest.h"
#include "viewer/monitor/DisplaySleepProbe.h"
#include "viewer/monitor/DisplaySleeper.h"
#include "viewer/monitor/MonitorPower.h"
#include "viewer/monitor/MonitorPresentation.h"
#include "viewer/monitor/X11Connection.h"
#include "viewer/monitor/X11Dpms.h"

namespace olvani::testing {
namespace {

// Upper limit in milliseconds for each wait on the X server or the event loop. A wait ends as soon
// as its condition holds, so the generous limit costs time only when a test fails.
constexpr int waitMs = 30'000;

// What a window manager would do on the root window, through a connection of the test's own.
class WindowManagerStandIn {
 public:
  // open() can yield null, and the other methods use the connection unchecked, so ready() has to
  // be asked first; the fixture does so in SetUp().
  WindowManagerStandIn() : x11_(X11Connection::open()) {}
  bool ready() const { return x11_ != nullptr; }

  // A window of another program, named by its class and owned by another process.
  xcb_window_t otherApplicationWindow(const std::string& className, std::uint32_t pid) {
    // The window is never mapped: it exists to carry properties that can be looked up once it is
    // named as active.
    xcb_window_t window = xcb_generate_id(x11_->get());
    xcb_create_window(x11_->get(), XCB_COPY_FROM_PARENT, window, x11_->root(), 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    // WM_CLASS is two strings, instance and class, each ended by a zero byte. The zeros are pushed
    // by hand because appending a C string or std::string does not add one: "Other Viewer" gives 5
    // + 1 + 12 + 1 = 19 bytes.
    std::string wmClass = "other";
    wmClass.push_back('\0');
    wmClass += className;
    wmClass.push_back('\0');
    xcb_change_property(x11_->get(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        wmClass.size(), wmClass.data());
    // Comes last because setCardinal() flushes, which also sends the creation and the class queued
    // before it.
    setCardinal(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, pid);
    return window;
  }
  // Changes just the property on the root window; the X input focus stays where it is.
  void activate(xcb_window_t window) { setCardinal(x11_->root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, window); }
  void showDesktop(std::uint32_t desktop) {
    setCardinal(x11_->root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, desktop);
  }
  // Pairs with showDesktop(): a window counts as being on the current desktop when its number
  // matches the one on the root window.
  void placeOnDesktop(xcb_window_t window, std::uint32_t desktop) {
    setCardinal(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, desktop);
  }
  // Asks the server rather than Qt, so a test sees what really took effect. The size comes from
  // the geometry reply and the position from translating the window's origin to the root, since
  // the geometry reply is relative to the parent. If either reply is missing the result is an
  // empty QRect, and free() accepts the null.
  QRect geometry(xcb_window_t window) {
    auto* reply = xcb_get_geometry_reply(x11_->get(), xcb_get_geometry(x11_->get(), window), nullptr);
    auto* place = xcb_translate_coordinates_reply(
        x11_->get(), xcb_translate_coordinates(x11_->get(), window, x11_->root(), 0, 0), nullptr);
    QRect rect = reply && place ? QRect(place->dst_x, place->dst_y, reply->width, reply->height) : QRect();
    std::free(reply);
    std::free(place);
    return rect;
  }

 private:
  void setCardinal(xcb_window_t window, const char* name, xcb_atom_t type, std::uint32_t value) {
    xcb_change_property(x11_->get(), XCB_PROP_MODE_REPLACE, window, x11_->atom(name), type, 32, 1, &value);
    // xcb buffers requests. The tests go on to wait on the other connection, so without the flush
    // the change might never leave this one.
    xcb_flush(x11_->get());
  }
  std::unique_ptr<X11Connection> x11_;
};

class XvfbPresentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(guiDisplay(), nullptr);
    ASSERT_TRUE(wm.ready());
    presentation = MonitorPresentation::create();
    window = std::make_unique<MonitorDisplayWindow>(nullptr, "Olvani Display");
    presentation->registerWindow(window.get());
    presentation->setFullscreen(true);
  }
  void TearDown() override {
    // gtest runs TearDown() even when an assertion in SetUp() failed, so either pointer may still
    // be null.
    if (presentation && window) presentation->hide(window.get());
  }

  // Shows the window with the focus and waits until the X server gave it.
  void showCovering() {
    presentation->show(window.get(), true);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), waitMs));
    // Being active and covering are waited for separately, because the presentation learns of the
    // focus through events that may arrive after Qt has marked the window active.
    ASSERT_TRUE(QTest::qWaitFor([this] { return presentation->covering(); }, waitMs));
  }

  // Members are destroyed in reverse order, so the window goes before the presentation it was
  // registered with.
  WindowManagerStandIn wm;
  std::shared_ptr<MonitorPresentation> presentation;
  std::unique_ptr<MonitorDisplayWindow> window;
};

TEST_F(XvfbPresentationTest, DisplayWindowCoversTheWholeScreenAndTakesTheFocus) {
  showCovering();
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The private server has to run with a screen of this size; the resize and refit tests rely on
  // the same numbers.
  EXPECT_EQ(screen.size(), QSize(1920, 1080));
  // Qt may know the new geometry before the server has applied it, hence the polling.
  EXPECT_TRUE(QTest::qWaitFor([&] { return wm.geometry(window->winId()) == screen; }, waitMs))
      << "the X server has " << wm.geometry(window->winId()).width() << "x" << wm.geometry(window->winId()).height();
  EXPECT_EQ(window->level(), MonitorPresentation::monitorLevel);
  EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
}

TEST_F(XvfbPresentationTest, EscapeReachesTheCallback) {
  showCovering();
  int escapes = 0;
  window->onEscape = [&escapes] { ++escapes; };
  // keyClick() sends a press and a release; the count of 1 shows that the pair triggers the
  // callback once.
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_EQ(escapes, 1);
}

TEST_F(XvfbPresentationTest, AnotherApplicationTakingTheFocusIsHeldThenCountedAsBrief) {
  showCovering();
  // Made after the window covers the screen, so that focus events from showing it are not among
  // those read.
  NewDisplayEvents events;
  xcb_window_t other = wm.otherApplicationWindow("Other Viewer", 1);
  wm.activate(other);
  // Holding and covering are both true at this point: the loss is noticed, but the cover stays up
  // while the focus may still return.
  ASSERT_TRUE(QTest::qWaitFor([&] { return presentation->holding(); }, waitMs));
  EXPECT_TRUE(events.contains("Focus lost: Other Viewer"));
  EXPECT_TRUE(presentation->covering());
  wm.activate(static_cast<xcb_window_t>(window->winId()));  // Qt marks its windows with our process
  ASSERT_TRUE(QTest::qWaitFor([&] { return !presentation->holding(); }, waitMs));
  EXPECT_EQ(presentation->briefLosses(), 1);
  EXPECT_TRUE(events.contains("Focus back within the hold"));
}

TEST_F(XvfbPresentationTest, LastingLossReleasesTheCoverAfterHalfASecond) {
  showCovering();
  xcb_window_t other = wm.otherApplicationWindow("Other Viewer", 1);
  wm.activate(other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return presentation->holding(); }, waitMs));
  // Nothing gives the focus back, so the hold runs out. The wait shows that the cover goes, not
  // how long that took; afterwards the window has the normal level and no stay-on-top flag.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !presentation->covering(); }, waitMs));
  EXPECT_EQ(window->level(), 0);
  EXPECT_FALSE(window->flags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(XvfbPresentationTest, SwitchingToADesktopWithoutTheWindowLosesTheFocus) {
  showCovering();
  // Window and root both start on desktop 0 before the events are watched, so the later switch to
  // 1 is what separates them.
  wm.placeOnDesktop(static_cast<xcb_window_t>(window->winId()), 0);
  wm.showDesktop(0);
  NewDisplayEvents events;
  wm.showDesktop(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return presentation->holding(); }, waitMs));
  EXPECT_TRUE(events.contains("Focus lost: Space changed"));
  wm.showDesktop(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !presentation->holding(); }, waitMs));
}

// Resizing the screen needs a RandR that can change it; the private Xvfb of some X server
// versions cannot, and the test then says so.
TEST_F(XvfbPresentationTest, ScreenResizeRefitsTheWindow) {
  showCovering();
  NewDisplayEvents events;
  int resized = QProcess::execute("xrandr", {"--fb", "1280x720"});
  if (resized != 0) GTEST_SKIP() << "this X server's RandR cannot resize its screen";
  QRect screen(0, 0, 1280, 720);
  // EXPECT rather than ASSERT, because a failure here must still reach the line that restores
  // 1920x1080 for the other tests.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->geometry() == screen; }, waitMs));
  EXPECT_TRUE(events.contains("Screen parameters changed"));
  QProcess::execute("xrandr", {"--fb", "1920x1080"});
}

TEST_F(XvfbPresentationTest, FitScreenBringsBackAMovedWindow) {
  showCovering();
  window->setGeometry(100, 100, 640, 480);
  // Wait until the server has the moved window; otherwise fitScreen() could run before the move
  // arrived and the check below would prove nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return wm.geometry(window->winId()).size() == QSize(640, 480); }, waitMs));
  NewDisplayEvents events;
  window->fitScreen();
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_TRUE(QTest::qWaitFor([&] { return wm.geometry(window->winId()) == screen; }, waitMs));
  EXPECT_TRUE(events.contains("Window frame {{100, 100}, {640, 480}} → {{0, 0}, {1920, 1080}}"));
}

// DPMS where this X server has it; where it has not, the sleep reports its failure and the
// probe cannot tell.
TEST(XvfbDisplayPower, DisplaysSleepAndWakeThroughDpmsWhereTheServerHasIt) {
  ASSERT_NE(guiDisplay(), nullptr);
  auto dpms = std::make_shared<X11Dpms>();
  ASSERT_TRUE(dpms->hasDisplay());
  DisplaySleepProbe probe(dpms);
  auto sleeper = DisplaySleeper::dpms(dpms);
  std::optional<int> status;
  // An error known at once comes back as the return value; the outcome of a started attempt comes
  // later through the callback, with 0 for success.
  auto failure = sleeper->start([&status](int s) { status = s; });
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(QTest::qWaitFor([&] { return status.has_value(); }, waitMs));
  if (*status == X11Dpms::noExtension) {
    EXPECT_EQ(probe.mainDisplayAsleep(), std::nullopt);
    GTEST_SKIP() << "this X server has no DPMS";
  }
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(probe.mainDisplayAsleep(), true);
  // Also wakes the display again, so that the tests after this one do not run with it off.
  EXPECT_EQ(dpms->forceOn(), 0);
  EXPECT_EQ(probe.mainDisplayAsleep(), false);
}

// An X server without DPMS: going dark really tries the sleep and says it could not.
TEST(XvfbDisplayPower, WithoutDpmsGoingDarkReportsThatTheDisplayCouldNotSleep) {
  ASSERT_NE(guiDisplay(), nullptr);
  auto dpms = std::make_shared<X11Dpms>();
  // asleep() has no value where DPMS cannot answer, which is the situation this test needs.
  if (dpms->asleep().has_value()) GTEST_SKIP() << "this X server has DPMS";
  BacklightFolder backlight;
  platform::Defaults defaults(backlight.root() / "defaults.conf");
  defaults.setBool(MonitorPower::keepAwakeKey, false);
  // No connection was opened under this name, so the object is disconnected and the power parts
  // have to manage without D-Bus.
  QDBusConnection noBus(QStringLiteral("no bus"));
  MonitorPower::Facilities facilities{std::make_shared<PowerAssertions>(noBus, noBus, dpms), DisplaySleeper::dpms(dpms),
                                      std::make_shared<FakeLockProbe>(), &defaults};
  auto power = MonitorPower::create(std::make_shared<MonitorBrightness>(backlight.root(), noBus), facilities);
  std::vector<std::string> reports;
  power->report = [&reports](const std::string& sentence) { reports.push_back(sentence); };
  power->start();
  // Awake first, so that the later call is a real change to dark; clearing the reports then leaves
  // just what that change causes.
  power->setDisplayAwake(true, false);
  reports.clear();
  power->setDisplayAwake(false, false);
  // Still true right after the call, because the failed attempt reports back later, while the wait
  // below runs the event loop.
  ASSERT_TRUE(power->sleeping());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !power->sleeping(); }, waitMs));
  EXPECT_EQ(reports, std::vector<std::string>{"macOS could not put the display to sleep. The waiting screen is black; "
                                              "listening continues."});
  power->stop();
}

// The X server's own screen saver, with no bus to ask: a display hold suspends it, so its
// timer runs out without blanking; released, the timer blanks the screen as before.
TEST(XvfbDisplayPower, TheDisplayHoldSuspendsTheXServersScreenSaver) {
  ASSERT_NE(guiDisplay(), nullptr);
  auto desktop = X11Connection::open();  // the test's own connection, for the person's settings
  ASSERT_TRUE(desktop);
  xcb_connection_t* c = desktop->get();
  struct Saver {
    std::uint8_t state;
    std::uint32_t idle;
  };
  // A missing reply gives the state 0xff, which equals neither OFF nor ON, so the checks fail
  // instead of passing by accident.
  auto saver = [&]() -> Saver {
    auto* reply = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, desktop->root()), nullptr);
    Saver now{reply ? reply->state : std::uint8_t(0xff), reply ? reply->ms_since_user_input : 0};
    std::free(reply);
    return now;
  };
  // A screen saver that starts after one second without input.
  xcb_request_check(c, xcb_set_screen_saver_checked(c, 1, 1, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED));
  xcb_request_check(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_RESET));

  QDBusConnection noBus(QStringLiteral("no bus"));
  PowerAssertions assertions(noBus, noBus, std::make_shared<X11Dpms>());
  auto held = assertions.preventDisplaySleep("Olvani display is active");
  EXPECT_EQ(held.code, 0);
  ASSERT_NE(held.id, 0u);
  // The one-second timer may have fired before the hold was taken; the reset makes sure that the
  // saver starts from off.
  xcb_request_check(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_RESET));
  ASSERT_EQ(saver().state, XCB_SCREENSAVER_STATE_OFF);
  // The idle time has to pass first: before the one-second timeout the saver would be off even
  // without a hold.
  ASSERT_TRUE(QTest::qWaitFor([&] { return saver().idle >= 3000; }, waitMs));
  EXPECT_EQ(saver().state, XCB_SCREENSAVER_STATE_OFF) << "three times the timeout without input, held";
  assertions.release(held.id);
  EXPECT_TRUE(QTest::qWaitFor([&] { return saver().state == XCB_SCREENSAVER_STATE_ON; }, waitMs));
}

// Display number 65000 stands for a server that does not exist. Both force calls return noDisplay,
// the probe answers nullopt rather than a guess, and the sleeper refuses at once without calling
// its callback.
TEST(XvfbDisplayPower, WithoutAnXServerNothingCanSleepAndNothingIsKnown) {
  auto dpms = std::make_shared<X11Dpms>(std::string(":65000"));
  EXPECT_FALSE(dpms->hasDisplay());
  EXPECT_EQ(dpms->forceOff(), X11Dpms::noDisplay);
  EXPECT_EQ(dpms->forceOn(), X11Dpms::noDisplay);
  EXPECT_EQ(DisplaySleepProbe(dpms).mainDisplayAsleep(), std::nullopt);
  auto failure = DisplaySleeper::dpms(dpms)->start([](int) { ADD_FAILURE() << "no sleep may finish"; });
  EXPECT_EQ(failure, "no X11 display to put to sleep");
}

}  // namespace
}  // namespace olvani::testing
