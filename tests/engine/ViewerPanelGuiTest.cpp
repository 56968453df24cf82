// The panel size measured from the application's screens on the GUI thread.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <thread>

#include "viewer/engine/ViewerPanel.h"
#include "viewer/monitor/DisplayEvents.h"

namespace olvani {
namespace {

TEST(ViewerPanelScreens, TrackingPublishesTheSupportedPanelForTheScreenToOtherThreads) {
  // A placeholder size goes in first, so a value left over from before track() would fail the
  // comparison with the chosen panel.
  ViewerPanel::publish({1, 1});
  const auto screens = ViewerScreen::measure();
  ASSERT_EQ(screens.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
  QScreen* primary = QGuiApplication::primaryScreen();
  // A non-null primary also means the list has at least one screen, which makes the screens[0]
  // reads below valid.
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(screens[0].name, primary->name().toStdString());
  EXPECT_TRUE(screens[0].primary);
  // Qt geometry is in device-independent units, so it is scaled to pixels: 1280 × 800 at a ratio
  // of 1.5 gives 1920 × 1200. The casts drop any fraction.
  const QSize pixels(static_cast<int>(primary->geometry().width() * primary->devicePixelRatio()),
                     static_cast<int>(primary->geometry().height() * primary->devicePixelRatio()));
  EXPECT_EQ(screens[0].pixels, pixels);
  EXPECT_EQ(ViewerScreen::current(), primary) << "one screen, not a built-in panel";

  ViewerPanel::track();
  PanelSize seen;
  // join() finishes the write to seen before this thread reads it.
  std::thread([&] { seen = ViewerPanel::current(); }).join();
  const PanelChoice choice = ViewerPanel::choose(screens);
  EXPECT_EQ(choice.screen, (PanelSize{pixels.width(), pixels.height()}));
  EXPECT_EQ(seen, choice.announced);
  EXPECT_TRUE(seen.isSupported());
  EXPECT_NE(DisplayEvents::shared().report().find(choice.description()), std::string::npos)
      << DisplayEvents::shared().report();
}

}  // namespace
}  // namespace olvani
