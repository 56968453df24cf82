// The support report's description of the screens: one line per screen of the application, then
// one line per display the X server has switched on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace olvani {

struct ScreenDescription {
  // A screen's current mode: its size in pixels and in logical units, and its refresh rate.
  struct Mode {
    int pixelWidth = 0;
    int pixelHeight = 0;
    int logicalWidth = 0;
    int logicalHeight = 0;
    double refreshRate = 0;
  };
  // One screen of the application's list; a screen whose mode cannot be read has none.
  struct Screen {
    std::optional<Mode> mode;
    double scale = 1;
  };
  // One display that is switched on: the output's id, whether it is the computer's own panel,
  // the id of the display it shows the same picture as (0 for none), and its place and size.
  struct Display {
    std::uint32_t id = 0;
    bool builtIn = false;
    std::uint32_t mirrors = 0;
    double x = 0, y = 0, width = 0, height = 0;
  };

  // At most this many displays are listed.
  static constexpr std::size_t displayListRoom = 32;

  // "Display N: W × H pixels; w × h logical; R Hz; backing scale S" per screen (zero sizes and
  // 0.0 Hz without a mode), and, when the display list could be read, a line feed and
  // "Display ID I: built-in B; mirrors M; bounds (x, y, w, h)" per display.
  static std::string describe(const std::vector<Screen>& screens, const std::optional<std::vector<Display>>& displays);
  // The shortest decimal text that reads back as the same number, with ".0" on whole numbers.
  static std::string decimal(double value);

  // The application's screens, in its order (main thread, with a GUI application).
  static std::vector<Screen> applicationScreens();
  // The active outputs of the X server named by DISPLAY, in the server's order; absent when no
  // X server with the RandR extension answers.
  static std::optional<std::vector<Display>> activeDisplays();
  // describe() of both.
  static std::string current();
};

}  // namespace olvani
