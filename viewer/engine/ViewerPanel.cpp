#include "viewer/engine/ViewerPanel.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"

namespace olvani {
namespace {

std::mutex gLock;  // guards gPanel
PanelSize gPanel = PanelSize::fiveK;

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Output name to preferred mode size, from RandR on the application's own X connection.
std::map<std::string, PanelSize> preferredModes() {
  std::map<std::string, PanelSize> modes;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return modes;
  xcb_connection_t* connection = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(connection);
  for (auto root = xcb_setup_roots_iterator(setup); root.rem > 0; xcb_screen_next(&root)) {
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
      if (!output || output->num_preferred == 0 || xcb_randr_get_output_info_modes_length(output.get()) == 0) continue;
      const xcb_randr_mode_t preferred = xcb_randr_get_output_info_modes(output.get())[0];
      const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                             static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
      for (int m = 0; m < infoCount; ++m) {
        if (infos[m].id == preferred) modes[name] = PanelSize{infos[m].width, infos[m].height};
      }
    }
  }
  return modes;
}

void measure() {
  ViewerPanel::publish(ViewerPanel::choose(ViewerPanel::screens()));
}

// Queued, so that the screen list has settled when a screen goes away.
void measureLater() {
  QMetaObject::invokeMethod(
      qGuiApp, [] { measure(); }, Qt::QueuedConnection);
}

void watch(QScreen* screen) {
  QObject::connect(screen, &QScreen::geometryChanged, qGuiApp, [] { measureLater(); });
}

}  // namespace

PanelSize ViewerPanel::current() {
  std::lock_guard guard(gLock);
  return gPanel;
}

void ViewerPanel::publish(PanelSize size) {
  std::lock_guard guard(gLock);
  gPanel = size;
}

PanelSize ViewerPanel::choose(const std::vector<PanelScreen>& screens) {
  for (const auto& screen : screens) {
    if (screen.builtIn && screen.native && screen.native->width > 0 && screen.native->height > 0) {
      return *screen.native;
    }
  }
  const PanelScreen* largest = nullptr;
  auto area = [](const PanelSize& size) { return static_cast<long long>(size.width) * size.height; };
  for (const auto& screen : screens) {
    if (screen.pixels.width <= 0 || screen.pixels.height <= 0) continue;
    if (largest == nullptr || area(screen.pixels) > area(largest->pixels)) largest = &screen;
  }
  return largest != nullptr ? largest->pixels : PanelSize::fiveK;
}

bool ViewerPanel::isBuiltInName(std::string_view name) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.starts_with("EDP") || upper.starts_with("LVDS") || upper.starts_with("DSI");
}

std::vector<PanelScreen> ViewerPanel::screens() {
  OLV_REQUIRE_QUEUE(*platform::DispatchQueue::main());
  const auto modes = preferredModes();
  std::vector<PanelScreen> screens;
  for (QScreen* screen : QGuiApplication::screens()) {
    PanelScreen entry;
    entry.name = screen->name().toStdString();
    const QSize points = screen->geometry().size();
    const double ratio = screen->devicePixelRatio();
    entry.pixels = {static_cast<int>(points.width() * ratio + 0.5), static_cast<int>(points.height() * ratio + 0.5)};
    if (auto mode = modes.find(entry.name); mode != modes.end()) entry.native = mode->second;
    entry.builtIn = isBuiltInName(entry.name);
    screens.push_back(std::move(entry));
  }
  return screens;
}

void ViewerPanel::track() {
  OLV_REQUIRE_QUEUE(*platform::DispatchQueue::main());
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  QObject::connect(qGuiApp, &QGuiApplication::screenAdded, qGuiApp, [](QScreen* screen) {
    watch(screen);
    measureLater();
  });
  QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, qGuiApp, [] { measureLater(); });
  measure();
}

}  // namespace olvani
