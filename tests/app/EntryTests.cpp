// The Viewer's parts as the entry puts them together: the tray shell driving a view model (on the
// model's fakes), and the update installer following the picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QProcess>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bundle/AppBundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "shared/diagnostics/SupportDiagnostics.h"
#include "shared/foundation/SetupMilestone.h"
#include "shared/shell/InstallLocation.h"
#include "shared/shell/InstanceChannel.h"
#include "shared/shell/LoginLaunch.h"
#include "shared/shell/MenuBarApplication.h"
#include "shared/shell/Updates.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/shell/ShellTestSupport.h"
#include "viewer/app/ViewerApplication.h"
#include "viewer/app/ViewerEntry.h"
#include "viewer/diagnostics/HEVCCheck.h"

namespace olvani {
namespace {

namespace fs = std::filesystem;
using testing::ModelHarness;
using testing::spinUntil;
using testing::TemporaryFolder;

TEST(ViewerEntry, ControlsAreAsHighAsTheScreenAllowsUpToSevenHundred) {
  struct Case {
    std::optional<int> visibleHeight;
    QSize size;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {560, 700}}, {900, {560, 700}}, {780, {560, 700}}, {779, {560, 699}}, {600, {560, 520}}}) {
    EXPECT_EQ(ViewerEntry::controlsSize(c.visibleHeight), c.size) << c.visibleHeight.value_or(-1);
  }
}

TEST(ViewerEntry, SetupMilestonesGoNowhereUnlessAServiceIsNamed) {
  EXPECT_EQ(SetupMilestone::api(), "");
}

// A quit may come while the display check compiles its GPU pipelines, a support report waits for
// its commands and the video-decode test encodes its clips: the Viewer ends through the same
// door then, with its status and without a sanitizer's report (which would change the status).
TEST(ViewerEntryDeathTest, EndsCleanlyWhileTheDisplayCheckAReportAndTheVideoTestStillRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TemporaryFolder home;
  EXPECT_EXIT(
      {
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        std::atomic<int> started{0};
        platform::DispatchQueue::create("test.display-check")->async([&started] {
          ++started;
          GPUCheck::runDecoder();
          GPUCheck::runLargeUpdates();
        });
        std::thread([&started] {
          ++started;
          HEVCCheck::run([](const std::string&) {});
        }).detach();
        // Commands that outlast the report's deadline, so the report is still collecting.
        auto report = SupportDiagnostics::make({{"/bin/sleep", {"60"}}, {"/bin/sleep", {"60"}}});
        report->create("Viewer", "details");
        if (!report->busy.get()) std::_Exit(3);
        if (!spinUntil([&] { return started.load() == 2; })) std::_Exit(4);
        ViewerEntry::end(7);
      },
      ::testing::ExitedWithCode(7), "");
}

#ifndef OLVANI_INSTANCE_HELPER
#error "the helper program's path is a build setting"
#endif

// A copy of the Viewer already running: the instance helper, which listens for the identifier,
// says on its output what it was asked ("reopen", "quit") and ends when asked to quit.
class RunningCopy {
 public:
  explicit RunningCopy(const std::string& identifier) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(OLVANI_INSTANCE_HELPER, {QString::fromStdString(identifier), "polite"});
    listening_ = process_.waitForStarted(30'000) && heard("listening\n");
  }
  ~RunningCopy() {
    process_.kill();
    process_.waitForFinished(30'000);
  }
  bool listening() const { return listening_; }
  // Whether the copy has said exactly this by now, waiting for it a while.
  bool heard(const QByteArray& text) {
    output_ += process_.readAll();
    while (!output_.contains(text)) {
      if (!process_.waitForReadyRead(30'000)) return false;
      output_ += process_.readAll();
    }
    return true;
  }
  QByteArray output() {
    output_ += process_.readAll();
    return output_;
  }
  bool ended() { return process_.state() == QProcess::NotRunning || process_.waitForFinished(30'000); }

 private:
  QProcess process_;
  QByteArray output_;
  bool listening_ = false;
};

// A start from a mounted image, while an installed copy runs: the move is offered before the
// running copy is handed anything, and the move asks that copy to quit. Declined, the running
// copy is handed the start as before. The shell is not asked to offer again either way.
TEST(ViewerEntry, AStartFromAnImageOffersTheMoveBeforeHandingItselfOver) {
  const std::string identifier = "app.olvani.test.entry." + std::to_string(getpid());
  TemporaryFolder folder;
  for (bool moves : {false, true}) {
    SCOPED_TRACE(moves);
    RunningCopy running(identifier);
    ASSERT_TRUE(running.listening());
    // The image's copy and the move's system, with the real request to quit.
    const fs::path source = folder.path() / "media" / "user" / "Olvani" / "Olvani.app";
    fs::create_directories(source);
    testing::writeWhole(source / "Olvani", "#!/bin/sh\n");
    InstallLocation::System install;
    install.source = source;
    install.packaged = true;
    install.executable = "Olvani";
    install.identifier = identifier;
    install.applications = folder.path() / "Applications";
    install.launchers = folder.path() / "applications";
    install.imageRoots = {folder.path() / "media"};
    install.readOnly = [](const fs::path&) { return std::optional<bool>(true); };
    QByteArray heardWhenAsked = "nothing yet";
    install.alert = [&](const ShellAlert& alert) {
      if (alert.buttons.size() == 2) heardWhenAsked = running.output();
      return moves ? 0 : 1;
    };
    install.quitOtherCopies = InstallLocation::System::live().quitOtherCopies;
    install.rename = InstallLocation::System::live().rename;
    install.startShell = [](const std::vector<std::string>&) { return true; };
    install.pid = getpid();

    MenuBarApplication::System shellSystem;
    int offers = 0;
    shellSystem.offerMove = [&](const std::string& title) {
      ++offers;
      return InstallLocation::offerMove(title, install);
    };
    InstanceChannel instances(identifier);
    EXPECT_EQ(ViewerEntry::startElsewhere(shellSystem, "Olvani", identifier, instances), std::optional<int>(0));
    EXPECT_EQ(offers, 1);
    EXPECT_FALSE(shellSystem.offerMove) << "the shell would ask again";
    EXPECT_EQ(heardWhenAsked, "listening\n") << "the running copy was handed the start before the offer";
    EXPECT_FALSE(instances.isListening());
    if (moves) {
      EXPECT_TRUE(running.heard("quit\n")) << running.output().toStdString();
      EXPECT_TRUE(running.ended());
      EXPECT_FALSE(running.output().contains("reopen"));
      EXPECT_TRUE(fs::exists(folder.path() / "Applications" / "Olvani.app" / "Olvani"));
    } else {
      EXPECT_TRUE(running.heard("reopen\n"));
      EXPECT_FALSE(running.output().contains("quit"));
    }
  }
}

// Keeps the installer it is started with, as a real provider would to hand an update over.
class HandingProvider : public UpdateProvider {
 public:
  explicit HandingProvider(std::weak_ptr<Updates>& installer) : installer_(installer) {}
  void start(const std::shared_ptr<Updates>& installer) override { installer_ = installer; }
  void checkForUpdates() override {}

 private:
  std::weak_ptr<Updates>& installer_;
};

class ViewerApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundleFolder_ = folder_.path() / "Applications" / "Olvani.app";
    fs::create_directories(bundleFolder_ / "Resources");
    bundle_ = platform::AppBundle::forExecutable(bundleFolder_ / "Olvani");
    h_.make();
    h_.runBackground();
  }

  MenuBarApplication::System system() {
    MenuBarApplication::System s;
    s.defaults = &h_.defaults;
    s.bundle = &bundle_;
    s.login = std::make_shared<LoginLaunch>("app.olvani.test.login", bundleFolder_, "Olvani", "app.olvani.test",
                                            folder_.path() / "autostart");
    s.alert = [](const ShellAlert&) { return 0; };
    s.trayAvailable = [] { return true; };
    s.offerMove = [](const std::string&) { return false; };
    s.terminate = [this](bool forced) { terminations_.push_back(forced); };
    return s;
  }

  // Makes the application and launches its shell, which starts the model's service.
  void launch(std::unique_ptr<UpdateProvider> provider = nullptr) {
    application_ = std::make_unique<ViewerApplication>(h_.model, system(), std::move(provider));
    ASSERT_TRUE(application_->shell().launch());
    h_.main->runDue();
  }

  // Runs what the main queue holds now: a job queued after it runs once everything before it has.
  static void drainMainQueue() {
    bool reached = false;
    platform::DispatchQueue::main()->async([&reached] { reached = true; });
    ASSERT_TRUE(spinUntil([&] { return reached; }));
  }

  bool controlsShown() {
    QWidget* controls = application_->shell().controlsWindow();
    return controls && controls->isVisible();
  }

  TemporaryFolder folder_;
  fs::path bundleFolder_;
  platform::AppBundle bundle_;
  ModelHarness h_;
  std::vector<bool> terminations_;
  std::unique_ptr<ViewerApplication> application_;
};

TEST_F(ViewerApplicationTest, TheMenuAndASecondStartShowTheDisplayAndTheControlsNeverOpenByThemselves) {
  launch();
  MenuBarApplication& shell = application_->shell();
  EXPECT_TRUE(h_.log.contains("engine made")) << "the launch starts the service";
  EXPECT_EQ(shell.controlsWindow(), nullptr);

  shell.menuWillOpen();
  EXPECT_EQ(shell.statusLine()->text().toStdString(), h_.model->published().status.get());
  EXPECT_EQ(shell.connectionItem()->text().toStdString(), "Show Display");
  // No provider, so no update item between the connection items and launch at login.
  for (QAction* action : shell.statusMenu()->actions()) EXPECT_NE(action->text().toStdString(), "Check for Updates…");

  // Escape on the full-screen window opens the controls through the shell.
  h_.screen->onEscape();
  h_.main->runDue();
  ASSERT_TRUE(controlsShown());
  shell.connectionItem()->trigger();
  h_.main->runDue();
  EXPECT_FALSE(controlsShown()) << "Show Display puts the controls away";

  shell.showControls();
  ASSERT_TRUE(controlsShown());
  shell.reopen();
  h_.main->runDue();
  EXPECT_FALSE(controlsShown()) << "opening the application again shows the display";

  const int refreshes = h_.links->refreshes;
  for (QAction* action : shell.statusMenu()->actions()) {
    if (action->text().toStdString() == "Refresh Cable Connection") action->trigger();
  }
  EXPECT_EQ(h_.links->refreshes, refreshes + 1);

  // Quit stops the service before the process may end.
  shell.quit();
  h_.main->runDue();
  ASSERT_TRUE(h_.log.contains("engine.stop(completion)"));
  EXPECT_TRUE(terminations_.empty()) << "the service has not stopped yet";
  for (auto& stopped : std::exchange(h_.engine->stopCompletions, {})) stopped();
  h_.main->runDue();
  ASSERT_TRUE(spinUntil([&] { return !terminations_.empty(); }));
  EXPECT_EQ(terminations_, std::vector<bool>{false});
}

TEST_F(ViewerApplicationTest, AWaitingUpdateIsInstalledOnlyOnceNoHostIsConnectingOrShown) {
  std::weak_ptr<Updates> installer;
  launch(std::make_unique<HandingProvider>(installer));
  ASSERT_FALSE(installer.expired());
  int installs = 0;

  h_.engineStarts(1);
  ASSERT_TRUE(h_.model->published().connecting.get());
  installer.lock()->updateWaiting([&installs] { ++installs; });
  drainMainQueue();
  EXPECT_EQ(installs, 0) << "a Host is connecting";

  h_.frame(1, 1);
  ASSERT_TRUE(h_.model->published().hasPicture.get());
  drainMainQueue();
  EXPECT_EQ(installs, 0) << "a picture shows";

  // The picture goes: the try this queues runs once the flag reads false.
  h_.engineStops(1);
  ASSERT_FALSE(h_.model->published().hasPicture.get());
  drainMainQueue();
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace olvani
