// The Viewer's bundle started as a person starts it, on the test's private X server.
#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/AppTestSupport.h"
#include "tests/app/XSession.h"
#include "tests/support/GuiTest.h"

namespace olvani {
namespace {

using testing::Child;
using testing::eventually;
using testing::XSession;

const std::string waitingTitle = "Olvani \u2014 No signal";

class ViewerBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::guiDisplay(), nullptr);
    x_ = XSession::open(testing::guiDisplay()->name());
    ASSERT_TRUE(x_);
    child_.set("DISPLAY", testing::guiDisplay()->name());
    child_.set("QT_QPA_PLATFORM", "xcb");
  }

  // Starts the Viewer and waits until its waiting screen and its controls show: this X server
  // has no tray, so the controls are the way in.
  QProcess* startViewer() {
    QProcess* viewer = child_.start(testing::bundleExecutable());
    eventually([&] {
      return viewer->state() == QProcess::NotRunning || (x_->shownWindow(waitingTitle) && x_->shownWindow("Olvani"));
    });
    const bool shown =
        viewer->state() == QProcess::Running && x_->shownWindow(waitingTitle) && x_->shownWindow("Olvani");
    EXPECT_TRUE(shown) << "the Viewer " << (viewer->state() == QProcess::Running ? "runs" : "ended with status ")
                       << (viewer->state() == QProcess::Running ? "" : std::to_string(viewer->exitCode())) << ": "
                       << child_.output();
    return shown ? viewer : nullptr;
  }

  Child child_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::unique_ptr<XSession> x_;
};

TEST_F(ViewerBundleTest, StartsOnTheWaitingScreenWithTheControlsAndCtrlQEndsIt) {
  QProcess* viewer = startViewer();
  ASSERT_NE(viewer, nullptr);
  const auto waiting = *x_->shownWindow(waitingTitle);
  EXPECT_EQ(waiting.x, 0);
  EXPECT_EQ(waiting.y, 0);
  EXPECT_EQ(waiting.width, x_->screenWidth());
  EXPECT_EQ(waiting.height, x_->screenHeight());
  const auto controls = *x_->shownWindow("Olvani");
  EXPECT_EQ(controls.width, 560);
  EXPECT_LE(controls.height, 700);

  // Run from its bundle in the build tree, the Viewer stays out of the logins until asked.
  EXPECT_FALSE(std::filesystem::exists(child_.home() / ".config" / "autostart" / "app.olvani.Olvani.login.desktop"));

  ASSERT_TRUE(x_->type('q', true));
  EXPECT_EQ(Child::finish(viewer), 0) << child_.output();
}

TEST_F(ViewerBundleTest, ASecondStartHandsOverAndEndsAndATerminationStopsTheFirst) {
  QProcess* first = startViewer();
  ASSERT_NE(first, nullptr);
  QProcess* second = child_.start(testing::bundleExecutable());
  EXPECT_EQ(Child::finish(second), 0) << child_.output(1);
  EXPECT_EQ(first->state(), QProcess::Running);
  // The running copy shows its display: the waiting screen, with the controls put away.
  EXPECT_TRUE(eventually([&] { return x_->shownWindow(waitingTitle) && !x_->shownWindow("Olvani"); }))
      << child_.output();

  Child::signal(first, SIGTERM);
  EXPECT_EQ(Child::finish(first), 0) << child_.output();
  EXPECT_TRUE(eventually([&] { return !x_->shownWindow(waitingTitle); }));
}

TEST_F(ViewerBundleTest, ACopyTooBusyToAnswerAtOnceIsWaitedForAndNoSecondViewerStarts) {
  // The running copy, played by the test: it takes a request and answers only the second one.
  QLocalServer running;
  ASSERT_TRUE(running.listen(QString::fromStdString((child_.runtime() / "app.olvani.Olvani.instance").string())));
  std::vector<std::string> requests;
  std::vector<QLocalSocket*> held;
  QObject::connect(&running, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* socket = running.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::readyRead, [&, socket] {
        if (!socket->canReadLine()) return;
        requests.push_back(socket->readLine().toStdString());
        if (requests.size() == 1) {
          held.push_back(socket);
        } else {
          socket->write("ok\n");
          socket->flush();
        }
      });
    }
  });

  QProcess* second = child_.start(testing::bundleExecutable());
  EXPECT_EQ(Child::finish(second), 0) << child_.output();
  EXPECT_EQ(requests, (std::vector<std::string>{"reopen\n", "reopen\n"}));
  EXPECT_FALSE(x_->shownWindow(waitingTitle)) << "a second Viewer started";
}

}  // namespace
}  // namespace olvani
