/*
 * Checks the waiting screen at three depths: the texts derived from its state, the pixels painted
 * from them, and the window a controller shows through a MonitorPresentation. The state feeds
 * describe, which yields the labels or an empty description for a black screen, and paint draws
 * the result at a given size. The string table is shared by the whole program, so tests that load
 * it clear it again, because others expect the plain English texts.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/foundation/TextLookup.h"
#include "tests/monitor/FakePresentationPort.h"
#include "viewer/monitor/MonitorScreen.h"
#include "viewer/monitor/MonitorScreenController.h"

#ifndef OLV_VIEWER_STRINGS
#error "OLV_VIEWER_STRINGS names the Viewer's string table"
#endif
#ifndef OLV_MONITOR_TEST_DATA
#error "OLV_MONITOR_TEST_DATA names the folder of the reference pictures"
#endif

namespace olvani::testing {
namespace {

using Phase = MonitorStandby::Phase;
using Description = MonitorScreen::Description;

// The wording while no string table is loaded. With the Viewer's table the same sentence ends in
// "on this computer".
const std::string noCable =
    "Connect your Mac with one cable: USB-C on your Mac, USB-A or USB-C (Thunderbolt) on the back of this iMac.";

// Fills in what all lit screens share, so a case names only the title, detail and countdown. The
// dark counterpart is a default Description{}.
Description lit(std::string title, std::optional<std::string> detail, std::optional<std::string> countdown) {
  return {true, "OLVANI", std::move(title), std::move(detail), std::move(countdown), "esc", "Controls"};
}

TEST(MonitorScreen, DescribesEachStateAsTheUserSeesIt) {
  struct Case {
    std::string name;
    std::function<void(MonitorScreenState&)> set;
    Description shown;
  };
  // Standby and stopped win over everything, even a set problem. After them a problem replaces
  // title and detail in any phase. Connecting ignores the cable, and streaming reads like waiting.
  // The countdown is separate: it shows whenever seconds are set, also at 0, and a fresh state
  // starts at 60.
  const std::vector<Case> cases = {
      {"fresh state", [](MonitorScreenState&) {}, lit("No signal", noCable, "Sleep in 01:00")},
      {"cable present", [](MonitorScreenState& s) { s.cable.set(true); },
       lit("No signal", "Cable connected. Open Olvani on your Mac.", "Sleep in 01:00")},
      {"streaming shows the waiting texts", [](MonitorScreenState& s) { s.phase.set(Phase::streaming); },
       lit("No signal", noCable, "Sleep in 01:00")},
      {"connecting has no second line",
       [](MonitorScreenState& s) {
         s.phase.set(Phase::connecting);
         s.cable.set(true);
       },
       lit("Connecting", std::nullopt, "Sleep in 01:00")},
      {"problem wins over the phase",
       [](MonitorScreenState& s) {
         s.phase.set(Phase::connecting);
         s.problem.set("Open Controls with Escape to check this display’s GPU.");
       },
       lit("Check display", "Open Controls with Escape to check this display’s GPU.", "Sleep in 01:00")},
      {"no seconds, no countdown", [](MonitorScreenState& s) { s.seconds.set(std::nullopt); },
       lit("No signal", noCable, std::nullopt)},
      {"zero seconds", [](MonitorScreenState& s) { s.seconds.set(0); }, lit("No signal", noCable, "Sleep in 00:00")},
      {"standby is black",
       [](MonitorScreenState& s) {
         s.phase.set(Phase::standby);
         s.problem.set("anything");
       },
       Description{}},
      {"stopped is black", [](MonitorScreenState& s) { s.phase.set(Phase::stopped); }, Description{}},
  };
  for (const auto& c : cases) {
    MonitorScreenState state;
    c.set(state);
    EXPECT_EQ(MonitorScreen::describe(state), c.shown) << c.name;
  }
}

// This computer's own words where the English key names another kind of computer or system.
TEST(MonitorScreen, StringTableGivesThisComputersWording) {
  TextLookup::loadTable(OLV_VIEWER_STRINGS);
  MonitorScreenState state;
  // Taken while the table is loaded. The result is checked only after the table has been cleared,
  // so it must hold finished text.
  auto shown = MonitorScreen::describe(state);
  const char* powerSentences[] = {
      "Could not keep the Mac or display awake (power error %d).",
      "Could not turn down the iMac's backlight. The waiting screen stays black.",
      "macOS could not put the display to sleep. The waiting screen is black; listening continues.",
      "The iMac asks for a password after its display sleeps, so the waiting screen is only dimmed and still glows "
      "slightly. Turn off that password in Lock Screen settings to let the screen switch off fully.",
  };
  for (const char* key : powerSentences) {
    std::string text = L(key);
    // Text equal to its key would mean that the table has no entry for the sentence.
    EXPECT_NE(text, key);
    EXPECT_EQ(text.find("iMac"), std::string::npos) << text;
    EXPECT_EQ(text.find("macOS"), std::string::npos) << text;
  }
  TextLookup::clearTable();
  EXPECT_EQ(shown.detail,
            "Connect your Mac with one cable: USB-C on your Mac, USB-A or USB-C (Thunderbolt) on this computer.");
  EXPECT_EQ(shown.title, "No signal");
}

TEST(MonitorScreen, CountdownReadsMinutesAndSeconds) {
  // Minutes aren't folded into hours, so 6000 seconds give 100:00, and negative values stop at
  // 00:00. For 125 the two parts are 2 and 5, each padded to two digits.
  const std::pair<int, std::string> cases[] = {{60, "01:00"},   {125, "02:05"},   {5, "00:05"}, {0, "00:00"},
                                               {3599, "59:59"}, {6000, "100:00"}, {-3, "00:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(MonitorScreen::countdownText(seconds), text) << seconds;
}

TEST(MonitorScreen, BackdropFillsAndLabelsFit) {
  struct Case {
    QSizeF size;
    double fill, fit;
  };
  // The design size is 1440 by 900. Fill is the larger of the two ratios, so the backdrop leaves
  // no gap, and fit is the smaller, so the labels stay inside. At 2560 by 1440 the ratios are
  // about 1.78 and 1.6, giving fill 1.78 and fit 1.6.
  const Case cases[] = {{{1440, 900}, 1, 1},
                        {{2560, 1600}, 2560.0 / 1440, 2560.0 / 1440},
                        {{2560, 1440}, 2560.0 / 1440, 1440.0 / 900},
                        {{1000, 900}, 1, 1000.0 / 1440},
                        {{2880, 900}, 2, 1}};
  for (const auto& c : cases) {
    auto scales = MonitorScreen::scales(c.size);
    EXPECT_DOUBLE_EQ(scales.fill, c.fill) << c.size.width();
    EXPECT_DOUBLE_EQ(scales.fit, c.fit) << c.size.width();
  }
}

QImage render(const MonitorScreenState& state, QSize size) {
  // A new QImage holds undefined pixels, so paint has to cover the whole area, also in the dark
  // phases.
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  MonitorScreen(state).paint(painter, size);
  return image;
}

// Mean absolute difference per channel (0-255) between two pictures of one size, and the share
// of pixels off by more than a quarter of the range in any channel.
std::pair<double, double> difference(const QImage& a, const QImage& b) {
  double total = 0;
  long far = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      int dr = std::abs(qRed(p) - qRed(q)), dg = std::abs(qGreen(p) - qGreen(q)), db = std::abs(qBlue(p) - qBlue(q));
      total += dr + dg + db;
      if (std::max({dr, dg, db}) > 64) ++far;
    }
  }
  double pixels = double(a.width()) * a.height();
  return {total / (3 * pixels), far / pixels};
}

// The picture is compared at a quarter of its size, so the font's hinting and antialiasing make
// no difference while a missing or moved label, a wrong backdrop or scaling does.
TEST(MonitorScreen, WaitingScreenLooksLikeItsReference) {
  TextLookup::loadTable(OLV_VIEWER_STRINGS);  // in the Viewer's own words, as the bundle shows it
  MonitorScreenState state;
  // Fixes the countdown at 00:45 to match the reference, instead of the 60 seconds of a fresh
  // state.
  state.seconds.set(45);
  QImage picture = render(state, QSize(960, 600));
  // Both sizes are saved before any check, so they are there to look at when the comparison fails.
  picture.save("waiting-screen.png");
  QImage small = picture.scaled(240, 150, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  small.save("waiting-screen-small.png");
  QImage reference(QString(OLV_MONITOR_TEST_DATA) + "/waiting-screen-small.png");
  ASSERT_FALSE(reference.isNull()) << "reference picture missing";
  ASSERT_EQ(reference.size(), small.size());
  auto [mean, far] = difference(small, reference.convertToFormat(QImage::Format_RGB32));
  EXPECT_LT(mean, 4.0) << "written to waiting-screen.png in the test's build folder";
  // The small picture has 36000 pixels, so fewer than 360 may be far off.
  EXPECT_LT(far, 0.01);

  // The same state with another title differs clearly from the reference.
  state.phase.set(Phase::connecting);
  QImage other = render(state, QSize(960, 600)).scaled(240, 150, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Guards the comparison itself: if a changed title moved the mean by no more than 0.5, the
  // limits above would prove little.
  EXPECT_GT(difference(other, reference.convertToFormat(QImage::Format_RGB32)).first, mean + 0.5);
  TextLookup::clearTable();
}

TEST(MonitorScreen, DarkPhasesPaintPlainBlack) {
  for (Phase phase : {Phase::standby, Phase::stopped}) {
    MonitorScreenState state;
    state.phase.set(phase);
    QImage picture = render(state, QSize(320, 200));
    bool black = true;
    for (int y = 0; y < picture.height() && black; ++y) {
      // The mask drops the alpha byte, which reads as opaque for this format and would make black
      // nonzero. Both loops stop at the first pixel that isn't black.
      for (int x = 0; x < picture.width() && black; ++x) black = (picture.pixel(x, y) & 0xFFFFFF) == 0;
    }
    EXPECT_TRUE(black) << int(phase);
  }
}

class ScreenControllerTest : public ::testing::Test {
 protected:
  // The order of these members matters, as each initializer uses the one before it. Destruction
  // runs backwards, so the controller goes first.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<MonitorPresentation> presentation =
      MonitorPresentation::create(std::make_unique<FakePresentationPort>(desktop));
  std::shared_ptr<MonitorScreenController> controller = MonitorScreenController::create(presentation);
};

TEST_F(ScreenControllerTest, FirstShowMakesTheWindowLaterShowsReuseIt) {
  EXPECT_EQ(controller->window(), nullptr);
  // Both calls must accept that no window exists and must not create one, which the next check
  // confirms.
  controller->hide();  // nothing to hide yet
  controller->close();
  EXPECT_EQ(controller->window(), nullptr);
  desktop->active = true;
  presentation->setFullscreen(true);
  controller->show(true);
  MonitorDisplayWindow* window = controller->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title().toStdString(), "Olvani — No signal");
  EXPECT_EQ(window->geometry(), QGuiApplication::primaryScreen()->geometry());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(presentation->displayedWindow(), window);
  EXPECT_EQ(window->level(), MonitorPresentation::monitorLevel);
  EXPECT_TRUE(window->pointerHidden());
  controller->hide();
  EXPECT_FALSE(window->isVisible());
  // The pointer stays hidden across a hide, and only close brings it back. The window object
  // outlives both, so the raw pointer remains valid here.
  EXPECT_TRUE(window->pointerHidden());
  controller->show(false);
  // The same address shows that the second show reused the window.
  EXPECT_EQ(controller->window(), window);
  EXPECT_TRUE(window->isVisible());
  controller->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->pointerHidden());
}

TEST_F(ScreenControllerTest, EscapeReachesTheOwnerAndAMouseMoveShowsThePointer) {
  int escapes = 0;
  // Set before the first show, when there is no window yet, so the controller has to pass it on to
  // the window it makes later.
  controller->onEscape = [&escapes] { ++escapes; };
  controller->show(true);
  MonitorDisplayWindow* window = controller->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(escapes, 1);
  ASSERT_TRUE(window->pointerHidden());
  // Two different points ensure a real movement even if the pointer already rests on the first.
  QTest::mouseMove(window, QPoint(40, 30));
  QTest::mouseMove(window, QPoint(50, 40));
  EXPECT_TRUE(QTest::qWaitFor([window] { return !window->pointerHidden(); }, 10'000));
  // The raw window pointer dangles from here on and must not be used again.
  controller.reset();  // the window goes with its controller
}

TEST_F(ScreenControllerTest, StateChangesRepaintTheWindow) {
  controller->show(false);
  MonitorDisplayWindow* window = controller->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // The test asks for no repaint and runs no event loop before it grabs, so setting the state has
  // to bring the new picture to the screen by itself.
  controller->state().phase.set(Phase::standby);
  QImage dark = window->screen()->grabWindow(window->winId()).toImage();
  controller->state().phase.set(Phase::waiting);
  QImage lit = window->screen()->grabWindow(window->winId()).toImage();
  // A failed grab gives a null image, which would differ from a good one and let the last check
  // pass for the wrong reason.
  ASSERT_FALSE(dark.isNull());
  ASSERT_FALSE(lit.isNull());
  EXPECT_NE(dark, lit);
}

}  // namespace
}  // namespace olvani::testing
