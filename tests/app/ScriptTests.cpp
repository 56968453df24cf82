// The README's commands, run as a person runs them, on the Viewer this build made.
#include <gtest/gtest.h>

#include <QImage>
#include <QLocalSocket>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/AppTestSupport.h"

#ifndef OLVANI_SOURCE_DIR
#error "the source folder is a build setting"
#endif

namespace olvani {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::eventually;

const fs::path sourceFolder = OLVANI_SOURCE_DIR;

TEST(ViewerScript, WithoutADisplayItRunsOnAPrivateServerUntilInterrupted) {
  Child child("viewer-script");
  child.unset("DISPLAY");
  QProcess* script = child.start(sourceFolder / "scripts" / "viewer",
                                 {"--build-dir", QString::fromStdString(testing::buildFolder().string())});
  // It says where it runs; the Viewer is up once it listens for a second start.
  std::smatch found;
  const std::regex said("private X server \\(:([0-9]+)");
  ASSERT_TRUE(eventually([&] {
    const std::string output = child.output();
    return std::regex_search(output, found, said) || script->state() == QProcess::NotRunning;
  })) << child.output();
  const std::string output = child.output();
  ASSERT_TRUE(std::regex_search(output, found, said)) << output;
  const fs::path xSocket = fs::path("/tmp/.X11-unix") / std::string("X").append(found[1].str());  // GCC bug 105329
  const QString instance = QString::fromStdString((child.runtime() / "app.olvani.Olvani.instance").string());
  ASSERT_TRUE(eventually([&] {
    QLocalSocket socket;
    socket.connectToServer(instance);
    return socket.waitForConnected(1000) || script->state() == QProcess::NotRunning;
  })) << child.output();
  ASSERT_EQ(script->state(), QProcess::Running) << child.output();
  EXPECT_TRUE(fs::exists(xSocket));

  Child::signal(script, SIGINT);
  EXPECT_EQ(Child::finish(script), 0) << child.output();
  EXPECT_FALSE(fs::exists(child.runtime() / "app.olvani.Olvani.instance")) << "the Viewer did not close down";
  EXPECT_TRUE(eventually([&] { return !fs::exists(xSocket); })) << "the private X server is still there";
}

// How much of a picture looks like the Host's synthetic desktop (its blue-green backdrop and
// light windows) rather than the waiting screen's near-black.
double desktopShare(const QImage& image) {
  std::size_t desktop = 0, all = 0;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      const QRgb pixel = image.pixel(x, y);
      ++all;
      if (qGreen(pixel) >= 60 && qBlue(pixel) >= 60) ++desktop;
    }
  }
  return all ? static_cast<double>(desktop) / static_cast<double>(all) : 0;
}

TEST(DemoScript, TheViewerShowsTheHostsDesktopAcrossTheNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "the demo's network namespaces need root";
  Child child("demo-script");
  child.unset("DISPLAY");
  const fs::path screenshot = child.home() / "demo.png";
  QProcess* demo = child.start(sourceFolder / "scripts" / "demo",
                               {"--build-dir", QString::fromStdString(testing::buildFolder().string()), "--seconds",
                                "10", "--screenshot", QString::fromStdString(screenshot.string())});
  ASSERT_EQ(Child::finish(demo, std::chrono::minutes(4)), 0) << child.output();
  const std::string output = child.output();
  // The Host's figures, once a second.
  const std::regex figure("frames/s");
  const auto figures =
      std::distance(std::sregex_iterator(output.begin(), output.end(), figure), std::sregex_iterator());
  EXPECT_GE(figures, 5) << output;

  QImage picture(QString::fromStdString(screenshot.string()));
  ASSERT_FALSE(picture.isNull()) << output;
  // Without a display the Viewer runs on a private X server of 1920 x 1080, scaling the Host's
  // 4096 x 2304 picture onto it.
  EXPECT_EQ(picture.size(), QSize(1920, 1080));
  EXPECT_NE(output.find("it announces the panel 4096 x 2304"), std::string::npos) << output;
  EXPECT_GT(desktopShare(picture), 0.5) << "the screenshot shows the waiting screen, not the Host's desktop";
  // Nothing of the demo is left behind.
  QProcess list;
  list.start("ip", {"netns", "list"});
  list.waitForFinished();
  EXPECT_EQ(list.readAll().toStdString().find("olvani-demo-"), std::string::npos);
}

}  // namespace
}  // namespace olvani
