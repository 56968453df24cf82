#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "viewer/engine/ViewerPanel.h"

namespace olvani {
namespace {

struct ChoiceCase {
  const char* name;
  std::vector<PanelScreen> screens;
  PanelSize expected;
};

class PanelChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PanelChoice, PicksTheBuiltInPanelElseTheLargestScreen) {
  EXPECT_EQ(ViewerPanel::choose(GetParam().screens), GetParam().expected);
}

const PanelSize uhd{3840, 2160};
const PanelSize fhd{1920, 1080};
const PanelSize retina{4096, 2304};

const ChoiceCase choiceCases[] = {
    {"NoScreens", {}, PanelSize::fiveK},
    {"BuiltInNativeModeWins", {{"HDMI-1", uhd, uhd, false}, {"eDP-1", fhd, retina, true}}, retina},
    {"BuiltInWithoutNativeModeFallsBackToLargest",
     {{"eDP-1", fhd, std::nullopt, true}, {"DP-2", uhd, uhd, false}},
     uhd},
    {"ExternalNativeModeIsNotThePanel", {{"HDMI-1", fhd, uhd, false}}, fhd},
    {"LargestOfSeveral", {{"DP-1", fhd, std::nullopt, false}, {"DP-2", uhd, std::nullopt, false}}, uhd},
    {"FirstOfEqualAreas",
     {{"DP-1", {1080, 1920}, std::nullopt, false}, {"DP-2", fhd, std::nullopt, false}},
     {1080, 1920}},
    {"EmptySizesIgnored", {{"DP-1", {0, 0}, std::nullopt, false}}, PanelSize::fiveK},
};

INSTANTIATE_TEST_SUITE_P(Screens, PanelChoice, ::testing::ValuesIn(choiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerPanel, BuiltInOutputNames) {
  for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "lvds", "DSI-1"}) EXPECT_TRUE(ViewerPanel::isBuiltInName(name));
  for (const char* name : {"HDMI-1", "DP-1", "VGA-1", "screen", ""}) EXPECT_FALSE(ViewerPanel::isBuiltInName(name));
}

TEST(ViewerPanel, PublishedSizeIsReadFromAnyThread) {
  const PanelSize before = ViewerPanel::current();
  ViewerPanel::publish(retina);
  PanelSize seen;
  std::thread([&] { seen = ViewerPanel::current(); }).join();
  EXPECT_EQ(seen, retina);
  ViewerPanel::publish(before);
}

}  // namespace
}  // namespace olvani
