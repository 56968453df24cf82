#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlDisclosure.h"
#include "shared/controls/ControlText.h"
#include "shared/foundation/TextLookup.h"
#include "tests/controls/ControlsFakes.h"
#include "viewer/controls/HEVCCheckCard.h"

namespace olvani::testing {
namespace {

// Generous: the test's thread is started and the main queue drained on a busy machine.
constexpr int deadlineMs = 30'000;

// A video test that stops at each step until the test lets it go on: after starting, after
// each progress text, before returning its report.
class SteppedVideoTest {
 public:
  explicit SteppedVideoTest(std::vector<std::string> progress, std::string report)
      : progress_(std::move(progress)), report_(std::move(report)) {}

  VideoDecodeTest function() {
    return [this](const std::function<void(const std::string&)>& progress) {
      ++runs;
      for (const std::string& text : progress_) {
        waitForStep();
        progress(text);
      }
      waitForStep();
      return report_;
    };
  }

  // Lets the test take its next step.
  void step() {
    std::lock_guard guard(lock_);
    ++allowed_;
    changed_.notify_all();
  }

  std::atomic<int> runs{0};

 private:
  void waitForStep() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return allowed_ > 0; });
    --allowed_;
  }

  std::vector<std::string> progress_;
  std::string report_;
  std::mutex lock_;
  std::condition_variable changed_;
  int allowed_ = 0;
};

class HEVCCheckCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TextLookup::clearTable();
    card = std::make_unique<HEVCCheckCard>(test.function());
    card->resize(504, 400);
    card->show();
  }

  void TearDown() override {
    // A test still under way holds its model until its report is back: let it finish.
    if (card->model().running.get()) {
      for (int i = 0; i < 4; ++i) test.step();
      EXPECT_TRUE(QTest::qWaitFor([&] { return !card->model().running.get(); }, deadlineMs));
    }
  }

  bool resultIs(const std::string& value) {
    return QTest::qWaitFor([&] { return card->model().result.get() == value; }, deadlineMs);
  }

  QString runTitle() const { return card->runButton()->text(); }

  const std::string report = "HEVC decoder test — test machine\nVerdict: NO — no hardware HEVC decoder at these sizes.";
  SteppedVideoTest test{{"Testing 5120 × 2880…", "Testing 2560 × 2880…"}, report};
  std::unique_ptr<HEVCCheckCard> card;
};

TEST_F(HEVCCheckCardTest, StartsCollapsedWithNoResultAndOnlyRunEnabled) {
  ControlDisclosure* disclosure = card->disclosure();
  EXPECT_EQ(disclosure->header()->accessibleName(), "Video decoder test (HEVC)");
  EXPECT_FALSE(disclosure->expanded());
  EXPECT_FALSE(card->runButton()->isVisibleTo(card.get()));
  ASSERT_TRUE(pressAccessibly(disclosure->header()));
  EXPECT_TRUE(card->runButton()->isVisibleTo(card.get()));
  EXPECT_FALSE(card->resultText()->isVisibleTo(card.get()));
  EXPECT_EQ(runTitle(), "Run test");
  EXPECT_TRUE(card->runButton()->isEnabled());
  EXPECT_FALSE(card->copyButton()->isEnabled());
  EXPECT_NE(findNamed<ControlText>(card.get(),
                                   "Checks whether this iMac can decode HEVC video at 5K in hardware. "
                                   "Takes up to a few minutes on older iMacs. Run it while not streaming."),
            nullptr);
}

// A run from its start to its report: "Starting…", each progress text in turn replacing the
// last, then the report; the buttons follow, and "Copy result" copies the report.
TEST_F(HEVCCheckCardTest, RunShowsProgressThenTheReport) {
  ASSERT_TRUE(pressAccessibly(card->disclosure()->header()));
  ASSERT_TRUE(pressAccessibly(card->runButton()));
  EXPECT_EQ(runTitle(), "Testing…");
  EXPECT_FALSE(card->runButton()->isEnabled());
  EXPECT_FALSE(card->copyButton()->isEnabled());
  EXPECT_EQ(card->resultText()->text(), "Starting…");
  EXPECT_TRUE(card->resultText()->isVisibleTo(card.get()));

  card->model().run();  // ignored while a test is under way
  test.step();
  ASSERT_TRUE(resultIs("Testing 5120 × 2880…"));
  EXPECT_EQ(card->resultText()->text(), "Testing 5120 × 2880…");
  test.step();
  ASSERT_TRUE(resultIs("Testing 2560 × 2880…"));
  EXPECT_TRUE(card->model().running.get());
  test.step();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card->model().running.get(); }, deadlineMs));
  EXPECT_EQ(card->model().result.get(), report);
  EXPECT_EQ(card->resultText()->text().toStdString(), report);
  EXPECT_EQ(runTitle(), "Run test");
  EXPECT_TRUE(card->runButton()->isEnabled());
  EXPECT_TRUE(card->copyButton()->isEnabled());
  EXPECT_EQ(test.runs.load(), 1);

  QGuiApplication::clipboard()->setText("earlier clipboard");
  ASSERT_TRUE(pressAccessibly(card->copyButton()));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), report);
}

// The copied report goes through the support report's redaction, as every copy for support
// does; the card still shows the report as the test returned it.
TEST(HEVCCheckCardCopy, CopiesTheReportRedacted) {
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", "/home/tester");
  const std::string raw = "HEVC decoder test — at /home/tester/Olvani.app, bridge 8000.2:42:ac:11:0:2";
  SteppedVideoTest test{{}, raw};
  HEVCCheckCard card(test.function());
  card.show();
  card.model().run();
  test.step();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card.model().running.get(); }, deadlineMs));
  EXPECT_EQ(card.resultText()->text().toStdString(), raw);
  ASSERT_TRUE(pressAccessibly(card.copyButton()));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            "HEVC decoder test — at ~/Olvani.app, bridge 8000.[hardware address omitted]");
  qputenv("HOME", savedHome);
}

TEST_F(HEVCCheckCardTest, SecondRunStartsAgainFromStarting) {
  card->model().run();
  for (int i = 0; i < 3; ++i) test.step();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card->model().running.get(); }, deadlineMs));
  std::vector<std::string> seen;
  auto subscription = card->model().result.subscribe([&](const std::string& value) { seen.push_back(value); });
  card->model().run();
  EXPECT_EQ(seen, std::vector<std::string>{"Starting…"});
  test.step();
  ASSERT_TRUE(resultIs("Testing 5120 × 2880…"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Starting…", "Testing 5120 × 2880…"}));
  EXPECT_EQ(test.runs.load(), 2);
}

// The run keeps its model alive: a card closed mid-test does not end it early or crash when
// the report arrives.
TEST_F(HEVCCheckCardTest, ATestOutlivesItsCard) {
  card->model().run();
  std::weak_ptr<HEVCCheckModel> model = card->model().shared_from_this();
  card.reset();
  EXPECT_FALSE(model.expired());
  for (int i = 0; i < 3; ++i) test.step();
  EXPECT_TRUE(QTest::qWaitFor([&] { return model.expired(); }, deadlineMs));
  card = std::make_unique<HEVCCheckCard>(test.function());  // for TearDown
  EXPECT_TRUE(card->model().result.get().empty());
}

}  // namespace
}  // namespace olvani::testing
