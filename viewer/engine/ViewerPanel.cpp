/*
 * Picks one supported panel size from the application's screens and shares it between threads.
 * Qt's screen signals queue a measurement on the GUI thread, which measures the screens, chooses a
 * panel, publishes its size under a lock and logs the choice if it differs from the last one.
 * Readers take a copy under the same lock, so they never touch Qt's screen objects.
 */
#include "viewer/engine/ViewerPanel.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/dispatch/DispatchQueue.h"
#include "viewer/monitor/DisplayEvents.h"

namespace olvani {
namespace {

std::mutex gLock;  // guards gPanel
PanelSize gPanel = PanelSize::fiveK;

// The last choice noted in the display event log; GUI thread only.
std::optional<PanelChoice> gNoted;

// Widening the width first makes the product a long long, so large sizes do not overflow int.
long long area(const PanelSize& size) {
  return static_cast<long long>(size.width) * size.height;
}

void measure() {
  const PanelChoice choice = ViewerPanel::choose(ViewerScreen::measure());
  ViewerPanel::publish(choice.announced);
  if (gNoted != choice) {
    gNoted = choice;
    DisplayEvents::shared().note(choice.description());
  }
}

// Queued, so that the screen list has settled when a screen goes away.
void measureLater() {
  QMetaObject::invokeMethod(
      qGuiApp, [] { measure(); }, Qt::QueuedConnection);
}

// The connection ends with either the screen or the application object, so a removed screen needs
// no explicit disconnect.
void watch(QScreen* screen) {
  QObject::connect(screen, &QScreen::geometryChanged, qGuiApp, [] { measureLater(); });
}

}  // namespace

std::string PanelChoice::description() const {
  // Both tests are needed: a screen without a name but with a measured size still gets the full
  // description.
  if (screenName.empty() && screen.width <= 0) {
    return "No screen measured, announced " + announced.description() + ": " + reason + ".";
  }
  return "Screen " + (screenName.empty() ? std::string() : screenName + " ") + screen.description() + ", announced " +
         announced.description() + ": " + reason + ".";
}

PanelSize ViewerPanel::current() {
  std::lock_guard guard(gLock);
  return gPanel;
}

void ViewerPanel::publish(PanelSize size) {
  std::lock_guard guard(gLock);
  gPanel = size;
}

PanelChoice ViewerPanel::fit(PanelSize screen) {
  const auto& supported = PanelSize::supported();
  if (screen.isSupported()) return {{}, screen, screen, "a supported panel"};
  const PanelSize* covering = nullptr;
  for (const auto& panel : supported) {
    if (panel.width < screen.width || panel.height < screen.height) continue;
    // For a 2560 x 1440 screen, 4096 x 2304 (9,437,184 pixels) wins over 5120 x 2880 (14,745,600).
    // The strict comparison keeps the earlier panel when areas are equal.
    if (covering == nullptr || area(panel) < area(*covering)) covering = &panel;
  }
  if (covering != nullptr) return {{}, screen, *covering, "the smallest supported panel that covers the screen"};
  const auto largest = std::max_element(supported.begin(), supported.end(),
                                        [](const auto& a, const auto& b) { return area(a) < area(b); });
  return {{}, screen, *largest, "no supported panel covers the screen, so the largest"};
}

PanelChoice ViewerPanel::choose(const std::vector<ScreenFacts>& screens) {
  const auto index = ViewerScreen::pick(screens);
  if (!index) return {{}, {}, PanelSize::fiveK, "the default panel"};
  const ScreenFacts& screen = screens[*index];
  PanelChoice choice = fit({screen.size().width(), screen.size().height()});
  choice.screenName = screen.name;
  return choice;
}

void ViewerPanel::track() {
  OLV_REQUIRE_QUEUE(*platform::DispatchQueue::main());
  // The screenAdded signal covers only later arrivals, so screens already present are connected
  // here.
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  QObject::connect(qGuiApp, &QGuiApplication::screenAdded, qGuiApp, [](QScreen* screen) {
    watch(screen);
    measureLater();
  });
  QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, qGuiApp, [] { measureLater(); });
  QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, qGuiApp, [] { measureLater(); });
  // Measured directly rather than queued, so a size is published before this returns.
  measure();
}

}  // namespace olvani
