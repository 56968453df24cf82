/*
 * Chooses the one screen used for both measuring and drawing. Measuring lists Qt's screens as
 * plain facts and adds native modes from RandR, matched by output name; picking works on those
 * facts alone and returns an index, which is then turned back into a QScreen. That last step
 * relies on the facts keeping Qt's screen order.
 */
#include "viewer/monitor/ViewerScreen.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>

namespace olvani {
namespace {

// xcb replies are malloc'd, so they are released with free rather than delete.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Output name to preferred mode size, from RandR on the application's own X connection.
std::map<std::string, QSize> preferredModes() {
  std::map<std::string, QSize> modes;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Where Qt does not run on X11 the map stays empty, and measure() then leaves each native size
  // absent.
  if (x11 == nullptr || x11->connection() == nullptr) return modes;
  xcb_connection_t* connection = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(connection);
  for (auto root = xcb_setup_roots_iterator(setup); root.rem > 0; xcb_screen_next(&root)) {
    // The "current" request returns what the server already knows instead of probing the outputs
    // again, which can be slow.
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            connection, xcb_randr_get_screen_resources_current(connection, root.data->root), nullptr),
        &std::free);
    if (!resources) continue;
    const xcb_randr_mode_info_t* infos = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int infoCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < outputCount; ++i) {
      XcbReply<xcb_randr_get_output_info_reply_t> output(
          xcb_randr_get_output_info_reply(
              connection, xcb_randr_get_output_info(connection, outputs[i], resources->config_timestamp), nullptr),
          &std::free);
      // RandR lists an output's preferred modes first, so with at least one of them entry 0 is a
      // preferred mode. Outputs without modes, such as unplugged ones, are skipped.
      if (!output || output->num_preferred == 0 || xcb_randr_get_output_info_modes_length(output.get()) == 0) continue;
      const xcb_randr_mode_t preferred = xcb_randr_get_output_info_modes(output.get())[0];
      // The name in the reply has no terminating NUL, so its length must be passed along.
      const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                             static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
      // The output gives only a mode's id; its width and height stand in the mode table shared by
      // the root's outputs.
      for (int m = 0; m < infoCount; ++m) {
        if (infos[m].id == preferred) modes[name] = QSize(infos[m].width, infos[m].height);
      }
    }
  }
  return modes;
}

long long area(const QSize& size) {
  // Widening one factor first makes the product 64-bit: 65536 x 65536 is 4294967296, too large for
  // a 32-bit int.
  return static_cast<long long>(size.width()) * size.height();
}

}  // namespace

QSize ScreenFacts::size() const {
  // A built-in panel with native 2880x1800 that now shows 1920x1200 measures 2880x1800. An
  // external screen with the same facts measures 1920x1200.
  if (builtIn && native && !native->isEmpty()) return *native;
  return pixels;
}

std::optional<std::size_t> ViewerScreen::pick(const std::vector<ScreenFacts>& screens) {
  // Finds the first screen that has a size and meets the condition, so an empty screen cannot win
  // even when it is built in or primary.
  const auto first = [&](auto wanted) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < screens.size(); ++i) {
      if (!screens[i].size().isEmpty() && wanted(screens[i])) return i;
    }
    return std::nullopt;
  };
  if (auto builtIn = first([](const ScreenFacts& screen) { return screen.builtIn; })) return builtIn;
  if (auto primary = first([](const ScreenFacts& screen) { return screen.primary; })) return primary;
  std::optional<std::size_t> largest;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (screens[i].size().isEmpty()) continue;
    // The strict comparison keeps the earlier of two equals: among 1920x1080, 2560x1440 and
    // 2560x1440, index 1 wins.
    if (!largest || area(screens[i].size()) > area(screens[*largest].size())) largest = i;
  }
  return largest;
}

bool ViewerScreen::isBuiltInName(std::string_view name) {
  std::string upper;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the start of the name counts: "eDP-1" becomes "EDP-1" and matches, while "DP-1" and
  // "HDMI-1" do not.
  return upper.starts_with("EDP") || upper.starts_with("LVDS") || upper.starts_with("DSI");
}

std::vector<ScreenFacts> ViewerScreen::measure() {
  const auto modes = preferredModes();
  const QScreen* primary = QGuiApplication::primaryScreen();
  std::vector<ScreenFacts> screens;
  for (QScreen* screen : QGuiApplication::screens()) {
    ScreenFacts facts;
    facts.name = screen->name().toStdString();
    const QSize points = screen->geometry().size();
    const double ratio = screen->devicePixelRatio();
    // Qt's geometry is in scaled units, so it is multiplied back to device pixels: 1536x864 at
    // ratio 1.25 gives 1920x1080. Adding 0.5 rounds to the nearest pixel where the cast alone
    // would cut off.
    facts.pixels =
        QSize(static_cast<int>(points.width() * ratio + 0.5), static_cast<int>(points.height() * ratio + 0.5));
    if (auto mode = modes.find(facts.name); mode != modes.end()) facts.native = mode->second;
    facts.builtIn = isBuiltInName(facts.name);
    facts.primary = screen == primary;
    screens.push_back(std::move(facts));
  }
  return screens;
}

QScreen* ViewerScreen::current() {
  const auto index = pick(measure());
  const auto screens = QGuiApplication::screens();
  // The list is fetched anew after measuring, so the index is checked against its present length
  // before use.
  if (index && *index < static_cast<std::size_t>(screens.size())) return screens[static_cast<qsizetype>(*index)];
  return QGuiApplication::primaryScreen();
}

}  // namespace olvani
