/*
 * Tables of cases for two static decisions: whether the connected screens call for the extended
 * mode, and which rule follows from such a default, the person's own choice and earlier use.
 * Neither needs a real screen.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/monitor/DisplayModeDefault.h"

namespace olvani {
namespace {

using Screen = DisplayModeDefault::Screen;
using Rule = DisplayModeDefault::Rule;

TEST(DisplayModeDefault, ExtendedOnlyWithARealExternalMonitor) {
  struct Case {
    std::string name;
    std::vector<Screen> screens;
    bool extended;
  };
  // One external screen of a real vendor is enough, wherever it stands in the list. Built-in
  // screens, the product's own and the vendors 0, 0xFFFFFFFF and 0x756E6B6E do not count.
  const std::vector<Case> cases = {
      {"no screens", {}, false},
      {"built-in and the product's own", {{true, 0x610}, {false, DisplayModeDefault::ownVendor}}, false},
      {"external of vendor 0", {{false, 0}}, false},
      {"external of vendor 0xFFFFFFFF", {{false, 0xFFFFFFFF}}, false},
      {"external of vendor unkn", {{false, 0x756E6B6E}}, false},
      {"built-in of a foreign vendor", {{true, 0x4C2D}}, false},
      {"external of a real vendor", {{false, 0x4C2D}}, true},
      {"real external after skipped ones", {{true, 0x610}, {false, 0}, {false, 0x10AC}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayModeDefault::extended(c.screens), c.extended) << c.name;
}

TEST(DisplayModeDefault, RuleFollowsTheChoicesInOrder) {
  struct Case {
    bool extendedByDefault;
    std::optional<bool> followsMonitors;
    bool usedBefore;
    Rule rule;
  };
  // An extended default wins over both other inputs. Otherwise a choice of true follows the
  // monitors, false mirrors even without earlier use, and no choice mirrors after earlier use but
  // extends without it.
  const Case cases[] = {
      {true, std::nullopt, true, Rule::extended}, {true, false, true, Rule::extended},
      {true, true, false, Rule::extended},        {false, std::nullopt, false, Rule::extended},
      {false, std::nullopt, true, Rule::mirror},  {false, true, false, Rule::followsMonitors},
      {false, true, true, Rule::followsMonitors}, {false, false, false, Rule::mirror},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayModeDefault::rule(c.extendedByDefault, c.followsMonitors, c.usedBefore), c.rule)
        << c.extendedByDefault << " " << (c.followsMonitors ? int(*c.followsMonitors) : -1) << " " << c.usedBefore;
  }
}

}  // namespace
}  // namespace olvani
