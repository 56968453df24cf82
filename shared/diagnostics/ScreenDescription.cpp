/*
 * Gathers what Qt knows of the application's screens and what the X server's RandR extension knows
 * of its active outputs, then turns both into text. The two queries are independent and fill plain
 * records, and describe works from those records alone, without asking the system. A failed X
 * query travels as an absent list, which leaves out the display part, whereas a successful query
 * with no active output gives an empty list.
 */
#include "shared/diagnostics/ScreenDescription.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace olvani {
namespace {

// The kinds of connector a computer's own panel sits on.
bool isBuiltInOutput(std::string_view name) {
  // Matches a prefix without regard to case, so "eDP-1" and "EDP1" count as built in and "DP-1"
  // does not.
  for (std::string_view prefix : {"eDP", "LVDS", "DSI"}) {
    if (name.size() >= prefix.size()) {
      bool same = true;
      for (std::size_t i = 0; i < prefix.size() && same; ++i) {
        // The casts keep toupper defined for bytes above 127, which are negative where char is
        // signed.
        same = std::toupper(static_cast<unsigned char>(name[i])) == std::toupper(static_cast<unsigned char>(prefix[i]));
      }
      if (same) return true;
    }
  }
  return false;
}

template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

// Takes ownership of an xcb reply, which the caller must release with free. A failed request gives
// null, so callers test the pointer before using it.
template <typename Reply>
ReplyPointer<Reply> own(Reply* reply) {
  return ReplyPointer<Reply>(reply, &std::free);
}

}  // namespace

std::string ScreenDescription::decimal(double value) {
  char buffer[64];
  // Without a precision argument to_chars writes the shortest text that reads back exactly,
  // independent of the locale: 59.94 stays "59.94" and 60 gives "60", which the suffix below makes
  // "60.0".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "0.0";
  std::string text(buffer, end);
  // Text that has a point or an exponent is left alone, as are infinity and NaN, which would make
  // no sense with a suffix.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string ScreenDescription::describe(const std::vector<Screen>& screens,
                                        const std::optional<std::vector<Display>>& displays) {
  std::string text;
  int number = 0;
  for (const Screen& screen : screens) {
    const Mode mode = screen.mode.value_or(Mode{});
    // Separators go before every line but the first, so the text does not end in a line feed when
    // the display part is absent.
    if (number > 0) text += '\n';
    text += "Display " + std::to_string(++number) + ": " + std::to_string(mode.pixelWidth) + " × " +
            std::to_string(mode.pixelHeight) + " pixels; " + std::to_string(mode.logicalWidth) + " × " +
            std::to_string(mode.logicalHeight) + " logical; " + decimal(mode.refreshRate) + " Hz; backing scale " +
            decimal(screen.scale);
  }
  if (!displays) return text;
  text += '\n';
  std::size_t listed = 0;
  for (const Display& display : *displays) {
    // The limit is applied here as well, since the list may come from a caller other than
    // activeDisplays.
    if (listed == displayListRoom) break;
    if (listed++ > 0) text += '\n';
    text += "Display ID " + std::to_string(display.id) + ": built-in " + (display.builtIn ? "1" : "0") + "; mirrors " +
            std::to_string(display.mirrors) + "; bounds (" + decimal(display.x) + ", " + decimal(display.y) + ", " +
            decimal(display.width) + ", " + decimal(display.height) + ")";
  }
  return text;
}

std::vector<ScreenDescription::Screen> ScreenDescription::applicationScreens() {
  std::vector<Screen> screens;
  if (!qGuiApp) return screens;
  for (QScreen* screen : QGuiApplication::screens()) {
    Screen entry;
    entry.scale = screen->devicePixelRatio();
    const QSize logical = screen->geometry().size();
    if (!logical.isEmpty()) {
      // Qt gives the geometry in logical units, so pixels are derived with the scale: 1280 at 1.5
      // gives 1920. Rounding covers fractional products, such as 1707 at 1.5, where 2560.5 becomes
      // 2561.
      entry.mode = Mode{static_cast<int>(std::lround(logical.width() * entry.scale)),
                        static_cast<int>(std::lround(logical.height() * entry.scale)), logical.width(),
                        logical.height(), screen->refreshRate()};
    }
    screens.push_back(entry);
  }
  return screens;
}

std::optional<std::vector<ScreenDescription::Display>> ScreenDescription::activeDisplays() {
  if (!std::getenv("DISPLAY")) return std::nullopt;
  int screenNumber = 0;
  // xcb_connect returns an object even on failure, and that object must be disconnected too, so it
  // gets its owner before the error test.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, &screenNumber),
                                                                          &xcb_disconnect);
  if (xcb_connection_has_error(connection.get())) return std::nullopt;
  xcb_connection_t* c = connection.get();
  // This reply belongs to the connection's cache and must not be freed, hence no own() here.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
  if (!extension || !extension->present) return std::nullopt;
  auto version = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  // The request for the current resources, used below, arrived with RandR 1.3.
  if (!version || (version->major_version == 1 && version->minor_version < 3)) return std::nullopt;

  xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen that the display name selects: for ":0.1" the number is 1, so the iterator
  // advances once.
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) return std::nullopt;
  auto resources = own(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, roots.data->root), nullptr));
  if (!resources) return std::nullopt;

  struct Active {
    Display display;
    xcb_randr_crtc_t crtc;
  };
  std::vector<Active> active;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  // The limit counts active outputs, not those examined, and also ends the round trips to the
  // server once the list is full.
  for (int i = 0; i < outputCount && active.size() < displayListRoom; ++i) {
    auto output = own(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
    // An output without a controller shows nothing, so it is passed over, as is one whose query
    // failed.
    if (!output || output->crtc == XCB_NONE) continue;
    auto crtc = own(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), nullptr));
    if (!crtc || crtc->mode == XCB_NONE) continue;
    // The name is not zero-terminated and lies inside the reply, so the view needs the length and
    // is valid only while output lives.
    std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                          static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
    Display display{outputs[i],          isBuiltInOutput(name), 0, double(crtc->x), double(crtc->y),
                    double(crtc->width), double(crtc->height)};
    // Outputs that show one picture share a controller, or have controllers on the same area;
    // the first of them is the one the others mirror.
    for (const Active& earlier : active) {
      const Display& e = earlier.display;
      if (earlier.crtc == output->crtc ||
          (e.x == display.x && e.y == display.y && e.width == display.width && e.height == display.height)) {
        // Copying an earlier display's own target avoids chains, so a group names one id: with 66,
        // 67 and 68 on the same area, both 67 and 68 name 66.
        display.mirrors = e.mirrors != 0 ? e.mirrors : e.id;
        break;
      }
    }
    active.push_back({display, output->crtc});
  }
  std::vector<Display> displays;
  for (const Active& entry : active) displays.push_back(entry.display);
  return displays;
}

std::string ScreenDescription::current() {
  return describe(applicationScreens(), activeDisplays());
}

}  // namespace olvani
