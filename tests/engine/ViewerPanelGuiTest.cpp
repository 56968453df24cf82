// The panel size measured from the application's screens on the GUI thread.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <thread>

#include "viewer/engine/ViewerPanel.h"

namespace olvani {
namespace {

TEST(ViewerPanelScreens, TrackingPublishesTheLargestScreenForOtherThreads) {
  ViewerPanel::publish(PanelSize::fiveK);
  const auto screens = ViewerPanel::screens();
  ASSERT_EQ(screens.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
  QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(screens[0].name, primary->name().toStdString());
  const PanelSize pixels{static_cast<int>(primary->geometry().width() * primary->devicePixelRatio()),
                         static_cast<int>(primary->geometry().height() * primary->devicePixelRatio())};
  EXPECT_EQ(screens[0].pixels, pixels);

  ViewerPanel::track();
  PanelSize seen;
  std::thread([&] { seen = ViewerPanel::current(); }).join();
  EXPECT_EQ(seen, ViewerPanel::choose(screens));
  EXPECT_EQ(seen, pixels) << "one screen, not a built-in panel";
}

}  // namespace
}  // namespace olvani
