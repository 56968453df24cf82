/*
 * Pins the exact wording of the diagnostics text about screens, lid and session lock. Two
 * parameterised suites pass literal facts to the describe functions and compare whole strings, so
 * changed spacing or punctuation fails them. The fixture tests cover the step before that,
 * gathering the facts: they write lid state files into a temporary folder, serve D-Bus properties
 * on a private bus, and then query ScreenState through one shared sources_ value. SetUp points
 * sources_ at both places, and whatever a test leaves unwritten or unserved exercises the
 * fallbacks.
 */
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusVariant>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "shared/diagnostics/ScreenDescription.h"
#include "shared/diagnostics/ScreenState.h"
#include "tests/diagnostics/DiagnosticsTestSupport.h"
#include "tests/support/PrivateBus.h"

namespace olvani::testing {
namespace {

namespace fs = std::filesystem;

// Facts are given in the order screen count, main asleep, lid closed, locked. The last three may
// be unset: {3, nullopt, false, true} reads as main awake, lid open, locked.
struct StateCase {
  const char* name;
  ScreenState::Facts facts;
  const char* line;
};

class StateLines : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateLines, Describe) {
  EXPECT_EQ(ScreenState::describe(GetParam().facts), GetParam().line);
}

// An unset value is not worded alike for each fact: sleep falls back to "awake" and lock to
// "unlocked", but the lid gets its own word, "none", distinct from "open". The noun is singular
// for 1 and plural for 0 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateLines,
    ::testing::Values(
        StateCase{"NothingAnswers",
                  {0, std::nullopt, std::nullopt, std::nullopt},
                  "0 screens attached, main awake, lid none, unlocked"},
        StateCase{"OneScreenIsSingular", {1, false, false, false}, "1 screen attached, main awake, lid open, unlocked"},
        StateCase{"AsleepClosedLocked", {1, true, true, true}, "1 screen attached, main asleep, lid closed, locked"},
        StateCase{
            "SeveralScreens", {3, std::nullopt, false, true}, "3 screens attached, main awake, lid open, locked"}),
    [](const auto& info) { return std::string(info.param.name); });

using Screen = ScreenDescription::Screen;
using Mode = ScreenDescription::Mode;
using Display = ScreenDescription::Display;

// An unset display list and an empty one differ: unset adds nothing after the screen lines, while
// empty still adds the separating line feed.
struct DescriptionCase {
  const char* name;
  std::vector<Screen> screens;
  std::optional<std::vector<Display>> displays;
  std::string text;
};

class ScreenLines : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ScreenLines, Describe) {
  EXPECT_EQ(ScreenDescription::describe(GetParam().screens, GetParam().displays), GetParam().text);
}

// Mode holds pixel width and height, logical width and height, then the refresh rate; Screen adds
// the backing scale. A screen without a mode keeps its line, with zeros and its real scale.
// Display holds ID, built-in flag, mirrored ID and bounds, so {67, false, 66, 0, 0, 2560, 1440}
// prints "built-in 0; mirrors 66".
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenLines,
    ::testing::Values(
        DescriptionCase{"ScreensWithoutList",
                        {Screen{Mode{5120, 2880, 2560, 1440, 60}, 2}, Screen{Mode{1920, 1080, 1920, 1080, 59.94}, 1}},
                        std::nullopt,
                        "Display 1: 5120 × 2880 pixels; 2560 × 1440 logical; 60.0 Hz; backing scale 2.0\n"
                        "Display 2: 1920 × 1080 pixels; 1920 × 1080 logical; 59.94 Hz; backing scale 1.0"},
        DescriptionCase{"ScreenWithoutMode",
                        {Screen{std::nullopt, 1.5}},
                        std::nullopt,
                        "Display 1: 0 × 0 pixels; 0 × 0 logical; 0.0 Hz; backing scale 1.5"},
        DescriptionCase{"WithDisplayList",
                        {Screen{Mode{2560, 1440, 2560, 1440, 75}, 1}},
                        std::vector<Display>{{66, true, 0, 0, 0, 2560, 1440}, {67, false, 66, 0, 0, 2560, 1440}},
                        "Display 1: 2560 × 1440 pixels; 2560 × 1440 logical; 75.0 Hz; backing scale 1.0\n"
                        "Display ID 66: built-in 1; mirrors 0; bounds (0.0, 0.0, 2560.0, 1440.0)\n"
                        "Display ID 67: built-in 0; mirrors 66; bounds (0.0, 0.0, 2560.0, 1440.0)"},
        DescriptionCase{"EmptyListEndsInALineFeed",
                        {Screen{Mode{800, 600, 800, 600, 0}, 1}},
                        std::vector<Display>{},
                        "Display 1: 800 × 600 pixels; 800 × 600 logical; 0.0 Hz; backing scale 1.0\n"},
        DescriptionCase{"NothingAtAll", {}, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no screens the text starts with the separating line feed, and 32 entries have 31 more
// between them, which makes 32. A 33rd entry would make it 33.
TEST(ScreenDescription, ListsAtMost32Displays) {
  std::vector<Display> many(40, Display{1, false, 0, 0, 0, 10, 10});
  std::string text = ScreenDescription::describe({}, many);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32);
}

// Whole numbers keep a ".0", and others get as many digits as reading back needs. The sum 0.1 +
// 0.2 is a different double from 0.3, so a fixed or shortened precision would fail here.
TEST(ScreenDescription, DecimalsReadBackAsTheSameNumber) {
  EXPECT_EQ(ScreenDescription::decimal(60), "60.0");
  EXPECT_EQ(ScreenDescription::decimal(59.94), "59.94");
  EXPECT_EQ(ScreenDescription::decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(ScreenDescription::decimal(-120), "-120.0");
  EXPECT_EQ(ScreenDescription::decimal(1.25), "1.25");
}

// Lid state files and the power and login services on a private bus.
class ScreenStateSources : public ::testing::Test {
 protected:
  // The bus has to run first, because the services are built from its address. If it fails to
  // start, the fatal assertion skips the test body, but TearDown still runs and its resets do
  // nothing on empty pointers. The lid folder is only named here; writeLid creates it.
  void SetUp() override {
    std::string why;
    bus_ = PrivateBus::start(why);
    ASSERT_TRUE(bus_) << why;
    services_ = std::make_unique<BusServices>(bus_->address());
    sources_.lidFolder = folder_ / "lid";
    sources_.systemBus = services_->client("system");
  }
  void TearDown() override {
    services_.reset();
    bus_.reset();
  }

  // The temporary stream closes at the end of its statement, so the contents are on disk before
  // the test reads them. Writing the same name again replaces the earlier contents.
  void writeLid(const std::string& name, const std::string& contents) {
    fs::create_directories(folder_ / "lid" / name);
    std::ofstream(folder_ / "lid" / name / "state") << contents;
  }

  // A service object whose properties are the given booleans; anything else is an error.
  void serveProperties(const char* service, const char* path, std::map<std::string, bool> properties) {
    // The map is captured by value because the handler runs on later calls, after this function
    // has returned.
    services_->serve(QLatin1String(service), QLatin1String(path), [properties](const QDBusMessage& call) {
      // A D-Bus property Get carries the interface name and then the property name, so argument 1
      // is looked up and the interface is not compared. The reply wraps the boolean in
      // QDBusVariant because Get returns a variant.
      if (call.member() == "Get" && call.arguments().size() == 2) {
        auto found = properties.find(call.arguments()[1].toString().toStdString());
        if (found != properties.end()) return call.createReply(QVariant::fromValue(QDBusVariant(found->second)));
      }
      return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"), "no");
    });
  }

  TemporaryFolder folder_{"olvani-lid"};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<BusServices> services_;
  ScreenState::Sources sources_;
};

// Rewriting the file between the two queries also shows that the state is read afresh for each
// call.
TEST_F(ScreenStateSources, LidFromItsStateFile) {
  writeLid("LID0", "state:      closed\n");
  EXPECT_EQ(ScreenState::lid(sources_), "closed");
  writeLid("LID0", "state:      open\n");
  EXPECT_EQ(ScreenState::lid(sources_), "open");
}

// The file exists but holds no known state, so the answer must come from the power service.
TEST_F(ScreenStateSources, UnreadableStateFileFallsBackToThePowerService) {
  writeLid("LID0", "nonsense\n");
  serveProperties("org.freedesktop.UPower", "/org/freedesktop/UPower", {{"LidIsPresent", true}, {"LidIsClosed", true}});
  EXPECT_EQ(ScreenState::lid(sources_), "closed");
}

// LidIsClosed is deliberately true: absence has to win over the closed flag, or the result would
// be "closed".
TEST_F(ScreenStateSources, PowerServiceWithoutALidMeansNone) {
  serveProperties("org.freedesktop.UPower", "/org/freedesktop/UPower",
                  {{"LidIsPresent", false}, {"LidIsClosed", true}});
  EXPECT_EQ(ScreenState::lid(sources_), "none");
}

// sessionLocked keeps "unknown" apart from "unlocked" by returning nothing; only the summary
// merges the two.
TEST_F(ScreenStateSources, NobodyAnsweringMeansNoLidAndUnlocked) {
  EXPECT_EQ(ScreenState::lid(sources_), "none");
  EXPECT_EQ(ScreenState::sessionLocked(sources_), std::nullopt);
  EXPECT_EQ(ScreenState::summary(sources_), "1 screen attached, main awake, lid none, unlocked");
}

TEST_F(ScreenStateSources, LockFromTheSessionsHintAndSleepFromTheProbe) {
  serveProperties("org.freedesktop.login1", "/org/freedesktop/login1/session/auto", {{"LockedHint", true}});
  writeLid("LID0", "state:      open\n");
  // Replaces the sleep probe for this test only, since the fixture builds new sources for each
  // one.
  sources_.mainAsleep = [] { return std::optional<bool>(true); };
  // The offscreen platform has one screen.
  EXPECT_EQ(ScreenState::summary(sources_), "1 screen attached, main asleep, lid open, locked");
}

}  // namespace
}  // namespace olvani::testing
