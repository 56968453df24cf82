// Which arrangement the product's display takes by default on the other computer: an extended
// desktop, the arrangement that follows the other monitors, or mirroring. Pure rules for the
// sending side; the Viewer never calls them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace olvani {

struct DisplayModeDefault {
  // One display attached to the sending computer.
  struct Screen {
    bool builtIn = false;      // the computer's own panel
    std::uint32_t vendor = 0;  // the display's vendor number as the system reports it
  };

  enum class Rule { extended, followsMonitors, mirror };

  // The vendor number of the product's own display.
  static constexpr std::uint32_t ownVendor = 0x5751;
  // Vendor numbers that name no real vendor (0x756E6B6E is the four characters "unkn").
  static constexpr std::array<std::uint32_t, 3> unknownVendors = {0, 0xFFFFFFFF, 0x756E6B6E};
  static bool isUnknownVendor(std::uint32_t vendor);

  // Whether at least one screen is a real external monitor: neither built in, nor the product's
  // own display, nor of an unknown vendor.
  static bool extended(std::span<const Screen> screens);
  static Rule rule(bool extendedByDefault, std::optional<bool> followsMonitors, bool usedBefore);
};

}  // namespace olvani
