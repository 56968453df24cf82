/*
 * Holds no state: the answers depend only on the arguments and the fixed vendor numbers, and an
 * empty screen list counts as not extended.
 */
#include "shared/monitor/DisplayModeDefault.h"

#include <algorithm>

namespace olvani {

bool DisplayModeDefault::isUnknownVendor(std::uint32_t vendor) {
  return std::find(unknownVendors.begin(), unknownVendors.end(), vendor) != unknownVendors.end();
}

bool DisplayModeDefault::extended(std::span<const Screen> screens) {
  return std::any_of(screens.begin(), screens.end(), [](const Screen& screen) {
    return !screen.builtIn && screen.vendor != ownVendor && !isUnknownVendor(screen.vendor);
  });
}

DisplayModeDefault::Rule DisplayModeDefault::rule(bool extendedByDefault, std::optional<bool> followsMonitors,
                                                  bool usedBefore) {
  if (extendedByDefault) return Rule::extended;
  // An absent followsMonitors differs from false: absent with usedBefore false gives extended,
  // while false gives mirror whatever usedBefore says.
  if (!followsMonitors) return usedBefore ? Rule::mirror : Rule::extended;
  return *followsMonitors ? Rule::followsMonitors : Rule::mirror;
}

}  // namespace olvani
