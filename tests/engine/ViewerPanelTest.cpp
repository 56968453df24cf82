/*
 * Checks how a screen's size becomes the panel size the Viewer announces. One table drives
 * ViewerPanel::fit, which maps a single size to a supported panel with a reason; a second drives
 * ViewerPanel::choose, which first picks one screen from a list and then announces a panel for it.
 * The remaining tests cover the descriptive text, the recognition of built-in output names and the
 * published size, which is shared by the whole process and so has to be put back after a test
 * changes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "viewer/engine/ViewerPanel.h"

namespace olvani {
namespace {

// The screen a person has, and what the Viewer announces for it: always a panel the Host streams
// to, and the closest one.
struct FitCase {
  const char* name;
  PanelSize screen;
  PanelSize announced;
  const char* reason;
};

class PanelFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(PanelFit, AnnouncesTheSupportedPanelThatBestFitsTheScreen) {
  const PanelChoice choice = ViewerPanel::fit(GetParam().screen);
  EXPECT_EQ(choice.screen, GetParam().screen);
  EXPECT_EQ(choice.announced, GetParam().announced);
  EXPECT_TRUE(choice.announced.isSupported());
  EXPECT_EQ(choice.reason, GetParam().reason);
}

const char* const supported = "a supported panel";
const char* const covers = "the smallest supported panel that covers the screen";
const char* const largest = "no supported panel covers the screen, so the largest";

// A panel covers a screen only if both sides fit, without rotation. TallerThan4K is 4000 wide,
// within 4096, but 2500 high, above 2304, so it moves up to 5120 × 2880. Portrait4K is 4096 high,
// above even 2880, so nothing covers it and the largest panel is used.
const FitCase fitCases[] = {
    {"FiveK", {5120, 2880}, PanelSize::fiveK, supported},
    {"Retina4K", {4096, 2304}, PanelSize::retina4K, supported},
    {"FullHD", {1920, 1080}, PanelSize::retina4K, covers},
    {"QHD", {2560, 1440}, PanelSize::retina4K, covers},
    {"WQXGA", {2560, 1600}, PanelSize::retina4K, covers},
    {"UHD", {3840, 2160}, PanelSize::retina4K, covers},
    {"UltraWide5K", {5120, 2160}, PanelSize::fiveK, covers},
    {"SixK", {6016, 3384}, PanelSize::fiveK, largest},
    {"EightK", {7680, 4320}, PanelSize::fiveK, largest},
    {"WXGA", {1280, 800}, PanelSize::retina4K, covers},
    {"PortraitFullHD", {1080, 1920}, PanelSize::retina4K, covers},
    {"Portrait4K", {2304, 4096}, PanelSize::fiveK, largest},
    {"TallerThan4K", {4000, 2500}, PanelSize::fiveK, covers},
};

// GoogleTest builds test names from these strings, so each must be unique within its table and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Screens, PanelFit, ::testing::ValuesIn(fitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Which of the screens is the Viewer's (the same rule places its windows), and what it announces.
struct ChoiceCase {
  const char* name;
  std::vector<ScreenFacts> screens;
  const char* screenName;
  PanelSize screen;
  PanelSize announced;
};

class PanelChoiceOfScreens : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PanelChoiceOfScreens, MeasuresTheViewersScreen) {
  const PanelChoice choice = ViewerPanel::choose(GetParam().screens);
  EXPECT_EQ(choice.screenName, GetParam().screenName);
  EXPECT_EQ(choice.screen, GetParam().screen);
  EXPECT_EQ(choice.announced, GetParam().announced);
}

const QSize fhd(1920, 1080), wuxga(1920, 1200), uhd(3840, 2160), fiveK(5120, 2880), threeK(2880, 1800);

// Each screen lists its name, pixels, optional native size, built-in flag and primary flag. A
// built-in screen wins over the primary, the primary over a larger one, and otherwise the largest
// area wins, with the first kept on a tie: 1080 × 1920 and 1920 × 1080 are both 2,073,600 pixels.
// An empty size rules a screen out even if it is built-in and primary. The native size counts only
// for a built-in screen: 1920 × 1080 with native 2880 × 1800 measures as 2880 × 1800.
const ChoiceCase choiceCases[] = {
    {"NoScreens", {}, "", {}, PanelSize::fiveK},
    {"OneFullHDScreen", {{"HDMI-1", fhd, fhd, false, true}}, "HDMI-1", {1920, 1080}, PanelSize::retina4K},
    {"BuiltInBesideALargerExternal",
     {{"DP-1", fiveK, fiveK, false, true}, {"eDP-1", wuxga, wuxga, true, false}},
     "eDP-1",
     {1920, 1200},
     PanelSize::retina4K},
    {"BuiltInNativeModeIsItsSize",
     {{"HDMI-1", uhd, uhd, false, true}, {"eDP-1", fhd, threeK, true, false}},
     "eDP-1",
     {2880, 1800},
     PanelSize::retina4K},
    {"BuiltInWithoutNativeModeUsesItsPixels",
     {{"eDP-1", fhd, std::nullopt, true, false}, {"DP-2", uhd, uhd, false, true}},
     "eDP-1",
     {1920, 1080},
     PanelSize::retina4K},
    {"PrimaryBeforeALargerScreen",
     {{"DP-2", {6016, 3384}, std::nullopt, false, false}, {"DP-1", fhd, std::nullopt, false, true}},
     "DP-1",
     {1920, 1080},
     PanelSize::retina4K},
    {"ExternalNativeModeIsNotItsSize",
     {{"HDMI-1", fhd, uhd, false, true}},
     "HDMI-1",
     {1920, 1080},
     PanelSize::retina4K},
    {"LargestWithoutPrimary",
     {{"DP-1", fhd, std::nullopt, false, false}, {"DP-2", {6016, 3384}, std::nullopt, false, false}},
     "DP-2",
     {6016, 3384},
     PanelSize::fiveK},
    {"FirstOfEqualAreas",
     {{"DP-1", {1080, 1920}, std::nullopt, false, false}, {"DP-2", fhd, std::nullopt, false, false}},
     "DP-1",
     {1080, 1920},
     PanelSize::retina4K},
    {"EmptySizesIgnored",
     {{"eDP-1", {0, 0}, std::nullopt, true, true}, {"DP-1", fhd, std::nullopt, false, false}},
     "DP-1",
     {1920, 1080},
     PanelSize::retina4K},
};

INSTANTIATE_TEST_SUITE_P(Screens, PanelChoiceOfScreens, ::testing::ValuesIn(choiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerPanel, TheChoiceSaysWhatWasMeasuredAndWhy) {
  // The whole sentence is compared, including the × sign, so any change to the wording or
  // punctuation of description() has to be made here too.
  EXPECT_EQ(ViewerPanel::choose({{"HDMI-1", {2560, 1440}, std::nullopt, false, true}}).description(),
            "Screen HDMI-1 2560 × 1440, announced 4096 × 2304: the smallest supported panel that covers the screen.");
  EXPECT_EQ(ViewerPanel::choose({}).description(), "No screen measured, announced 5120 × 2880: the default panel.");
}

TEST(ViewerPanel, BuiltInOutputNames) {
  // Case does not matter and the dash is optional. DP-1 must stay external although it is also the
  // tail of eDP-1.
  for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "lvds", "DSI-1"}) EXPECT_TRUE(ViewerScreen::isBuiltInName(name));
  for (const char* name : {"HDMI-1", "DP-1", "VGA-1", "screen", ""}) EXPECT_FALSE(ViewerScreen::isBuiltInName(name));
}

TEST(ViewerPanel, PublishedSizeIsReadFromAnyThread) {
  // The earlier size is saved because other tests in the process read the same value. The check
  // below is an EXPECT, which lets the test continue after a failure, so the restore still runs.
  const PanelSize before = ViewerPanel::current();
  ViewerPanel::publish(PanelSize::retina4K);
  PanelSize seen;
  std::thread([&] { seen = ViewerPanel::current(); }).join();
  EXPECT_EQ(seen, PanelSize::retina4K);
  ViewerPanel::publish(before);
}

}  // namespace
}  // namespace olvani
