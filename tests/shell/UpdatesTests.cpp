#include <gtest/gtest.h>

#include <QAction>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Uptime.h"
#include "shared/shell/Updates.h"
#include "tests/shell/ShellTestSupport.h"

namespace olvani {
namespace {

using platform::ManualClock;
using testing::spinUntil;

// A provider that hands over an update when the test says so.
class FakeProvider : public UpdateProvider {
 public:
  struct Record {
    // Weak, because the fixture holds this record as well: a shared pointer here would keep the
    // Updates alive after a test resets its own.
    std::weak_ptr<Updates> installer;
    int checks = 0;
  };
  explicit FakeProvider(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void start(const std::shared_ptr<Updates>& installer) override { record_->installer = installer; }
  void checkForUpdates() override { ++record_->checks; }

 private:
  std::shared_ptr<Record> record_;
};

// The retry timer, ticked by hand.
struct FakeTimer {
  std::function<void()> tick;
  std::chrono::milliseconds interval{0};
  // Expires when the last holder of the handle returned by the factory lets go, which is how a
  // test sees that the timer was stopped. The callback in tick outlives it.
  std::weak_ptr<void> token;
  int made = 0;
  Updates::RepeatingTimer factory() {
    return [this](std::chrono::milliseconds every, std::function<void()> onTick) {
      auto handle = std::make_shared<int>(0);
      tick = std::move(onTick);
      interval = every;
      token = handle;
      ++made;
      return std::shared_ptr<void>(handle);
    };
  }
  bool running() const { return !token.expired(); }
  void fire() {
    if (running()) tick();
  }
};

// Waits until the main queue has run what was queued before.
void drainMainQueue() {
  bool done = false;
  platform::DispatchQueue::main()->async([&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
}

class UpdatesTest : public ::testing::Test {
 protected:
  // The provider is moved into the Updates, so tests reach it only through record_. The lambda
  // reads showing_ at each call, so a test may flip it after creation.
  std::shared_ptr<Updates> make() {
    return Updates::create([this] { return showing_; }, std::make_unique<FakeProvider>(record_), clock_.source(),
                           timer_.factory());
  }
  std::function<void()> installer() {
    return [this] { ++installs_; };
  }

  ManualClock clock_;
  FakeTimer timer_;
  std::shared_ptr<FakeProvider::Record> record_ = std::make_shared<FakeProvider::Record>();
  bool showing_ = false;
  int installs_ = 0;
};

TEST_F(UpdatesTest, WithoutAProviderNothingIsOfferedOrInstalled) {
  auto updates = Updates::create([] { return false; }, nullptr, clock_.source(), timer_.factory());
  EXPECT_TRUE(updates->menuItems().empty());
  updates->installIfQuiet();  // nothing waits
  EXPECT_EQ(timer_.made, 0);
}

TEST_F(UpdatesTest, AProviderGetsTheCheckItemAndTheInstaller) {
  auto updates = make();
  // Asserted, since front() on an empty list would be undefined.
  ASSERT_EQ(updates->menuItems().size(), 1u);
  QAction* item = updates->menuItems().front();
  EXPECT_EQ(item->text().toStdString(), "Check for Updates…");
  EXPECT_TRUE(item->shortcut().isEmpty());
  item->trigger();
  EXPECT_EQ(record_->checks, 1);
  EXPECT_EQ(record_->installer.lock(), updates);
}

TEST_F(UpdatesTest, AHandOverInstallsAtOnceWhenQuiet) {
  auto updates = make();
  EXPECT_TRUE(updates->updateWaiting(installer()));
  EXPECT_EQ(installs_, 0) << "the first try is queued, not run inside the hand-over";
  // Checked before the queue is drained: the timer is already made during the hand-over.
  EXPECT_EQ(timer_.interval, std::chrono::seconds(30));
  drainMainQueue();
  EXPECT_EQ(installs_, 1);
}

TEST_F(UpdatesTest, APictureHoldsTheInstallUntilTheNextTickAfterIt) {
  auto updates = make();
  // Set before the hand-over so that the queued first try already meets the picture.
  showing_ = true;
  updates->updateWaiting(installer());
  drainMainQueue();
  timer_.fire();
  EXPECT_EQ(installs_, 0);
  // A refused try leaves no mark: the very next tick after the picture goes installs.
  clock_.advanceSeconds(1);
  showing_ = false;
  timer_.fire();
  EXPECT_EQ(installs_, 1);
}

TEST_F(UpdatesTest, AttemptsAreSpacedByThreeHundredSeconds) {
  auto updates = make();
  updates->updateWaiting(installer());
  drainMainQueue();
  ASSERT_EQ(installs_, 1);
  // The install did not end the process: ticks every 30 s try again only after 300 s.
  for (int tick = 1; tick < 10; ++tick) {
    clock_.advanceSeconds(30);
    timer_.fire();
    EXPECT_EQ(installs_, 1) << "after " << tick * 30 << " s";
  }
  // Nine ticks make 270 s, so this reaches 299.999 s, still too early; the last 0.001 s makes
  // exactly 300, which is enough.
  clock_.advanceSeconds(29.999);
  timer_.fire();
  EXPECT_EQ(installs_, 1);
  clock_.advanceSeconds(0.001);
  timer_.fire();
  EXPECT_EQ(installs_, 2);
}

TEST_F(UpdatesTest, ASecondHandOverReplacesTheUpdateAndRestartsTheTimerButKeepsTheSpacing) {
  auto updates = make();
  updates->updateWaiting(installer());
  drainMainQueue();
  ASSERT_EQ(installs_, 1);
  std::weak_ptr<void> firstTimer = timer_.token;
  int second = 0;
  clock_.advanceSeconds(100);
  updates->updateWaiting([&] { ++second; });
  EXPECT_TRUE(firstTimer.expired());
  EXPECT_EQ(timer_.made, 2);
  drainMainQueue();
  EXPECT_EQ(second, 0) << "only 100 s since the last attempt";
  // 100 + 200 = 300 s since the first update's attempt, so the replacement runs and the first
  // installer's count stays at 1.
  clock_.advanceSeconds(200);
  timer_.fire();
  EXPECT_EQ(second, 1);
  EXPECT_EQ(installs_, 1);
}

TEST_F(UpdatesTest, ATickAfterTheInstallerIsGoneDoesNothing) {
  auto updates = make();
  showing_ = true;
  updates->updateWaiting(installer());
  // Copied because fire() skips a timer whose handle is gone; calling the copy imitates a tick
  // already under way. The first try is also still queued when the Updates goes, and the drain
  // below runs it.
  auto tick = timer_.tick;
  updates.reset();
  showing_ = false;
  tick();
  drainMainQueue();
  EXPECT_EQ(installs_, 0);
}

TEST(UpdateTiming, MayInstallWhenNotInUseOrIdleLongEnough) {
  struct Case {
    bool inUse;
    std::optional<double> idle;
    bool may;
  };
  // The idle limit is inclusive: 1799.9 s refuses, 1800 s allows. An unknown idle time refuses
  // while in use, but does not matter otherwise.
  for (const auto& c : std::vector<Case>{{false, std::nullopt, true},
                                         {false, 5, true},
                                         {true, std::nullopt, false},
                                         {true, 1799.9, false},
                                         {true, 1800, true},
                                         {true, 86400, true}}) {
    EXPECT_EQ(UpdateTiming::mayInstall(c.inUse, c.idle), c.may) << c.inUse << " " << c.idle.value_or(-1);
  }
}

}  // namespace
}  // namespace olvani
