// The Viewer's bundle started as a person starts it, on the test's private X server.
#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/app/AppTestSupport.h"
#include "tests/app/XSession.h"
#include "tests/support/GuiTest.h"

namespace olvani {
namespace {

using testing::Child;
using testing::eventually;
using testing::fileText;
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

// A quit at any moment of the Viewer's first seconds, while its display check still compiles its
// GPU pipelines and its windows are still being made, ends it with status 0 and no sanitizer
// report (which would end it with another status and its report in the output).
enum class Quit { controlQ, terminate, interrupt, hangUp };

// Each thread of the process with the system call it waits in (number, then arguments, from
// /proc's syscall), and the main thread's kernel stack.
std::string threadWaits(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::string text = "Where the Viewer's threads waited 7 s after the quit:\n";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name = fileText(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const bool main = task.path().filename() == std::to_string(pid);
    text += "thread " + task.path().filename().string() + " (" + name + "): system call " +
            fileText(task.path() / "syscall") + (main ? fileText(task.path() / "stack") : "");
  }
  return text;
}

struct QuitCase {
  Quit how;
  int afterMilliseconds;  // after the Viewer's instance socket appears, or its controls for Ctrl+Q
};

class ViewerQuitTest : public ViewerBundleTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ViewerQuitTest, AQuitInTheFirstSecondsEndsTheViewerCleanly) {
  const QuitCase quit = GetParam();
  QProcess* viewer = child_.start(testing::bundleExecutable());
  // The instance socket is made just after the termination signals are caught: from then on a
  // signal is the Viewer's to handle, before it nothing could catch it.
  const auto socket = child_.runtime() / "app.olvani.Olvani.instance";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket) || viewer->state() == QProcess::NotRunning; }));
  if (quit.how == Quit::controlQ) {
    ASSERT_TRUE(eventually([&] { return x_->shownWindow("Olvani") || viewer->state() == QProcess::NotRunning; }));
  }
  ASSERT_EQ(viewer->state(), QProcess::Running) << child_.output();
  // The moment of the quit is what the case is about, not a wait for something to happen.
  const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(quit.afterMilliseconds);
  eventually([&] { return std::chrono::steady_clock::now() >= moment; });
  switch (quit.how) {
    case Quit::controlQ:
      ASSERT_TRUE(x_->type('q', true));
      break;
    case Quit::terminate:
      Child::signal(viewer, SIGTERM);
      break;
    case Quit::interrupt:
      Child::signal(viewer, SIGINT);
      break;
    case Quit::hangUp:
      Child::signal(viewer, SIGHUP);
      break;
  }
  // A Viewer still running this long after the quit is stuck: where its threads wait is taken
  // now, while they still wait, and shown below if the last resort has to end it.
  std::string waits;
  if (!eventually([&] { return viewer->state() == QProcess::NotRunning; }, std::chrono::seconds(7))) {
    waits = threadWaits(static_cast<pid_t>(viewer->processId()));
  }
  EXPECT_EQ(Child::finish(viewer), 0) << child_.output() << waits;
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the instance socket was left behind";
  const std::string output = child_.output();
  for (const char* report : {"Sanitizer", "runtime error", "double free", "core dumped"}) {
    EXPECT_EQ(output.find(report), std::string::npos) << output;
  }
  // The Viewer keeps its promise to end even when its event loop is stuck, but a stuck loop is a
  // fault worth seeing.
  if (output.find("of the termination signal; ending it now") != std::string::npos) {
    std::cout << "The Viewer's event loop did not end it:\n" << output << waits;
  }
}

std::vector<QuitCase> quitCases() {
  std::vector<QuitCase> cases;
  for (Quit how : {Quit::terminate, Quit::interrupt, Quit::hangUp}) {
    for (int ms : {0, 200, 500, 900, 1400, 2000, 2800, 3800, 4800}) cases.push_back({how, ms});
  }
  for (int ms : {0, 1000, 2500}) cases.push_back({Quit::controlQ, ms});
  return cases;
}

std::string quitName(const ::testing::TestParamInfo<QuitCase>& info) {
  static const char* names[] = {"ControlQ", "Sigterm", "Sigint", "Sighup"};
  return std::string(names[static_cast<int>(info.param.how)]) + "After" + std::to_string(info.param.afterMilliseconds) +
         "ms";
}

INSTANTIATE_TEST_SUITE_P(Moments, ViewerQuitTest, ::testing::ValuesIn(quitCases()), quitName);

}  // namespace
}  // namespace olvani
