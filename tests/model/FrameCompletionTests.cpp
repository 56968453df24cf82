/*
 * Checks that a frame's completion reports exactly one result: the first call wins, later calls
 * are ignored, and a completion destroyed or overwritten before its call counts as a failure.
 * Calls gathers the results as text, "drawn" for success and the message for an error, so a test
 * can compare the whole sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer/model/FrameCompletion.h"

namespace olvani {
namespace {

// make() captures this, so a Calls must outlive its completions and stay where it is: even a
// dropped one still writes to results.
struct Calls {
  std::vector<std::string> results;
  FrameCompletion make() {
    return FrameCompletion([this](FrameCompletion::Result r) { results.push_back(r ? r->message() : "drawn"); });
  }
};

TEST(FrameCompletion, RunsOnceWhateverCallsItAfterwards) {
  Calls calls;
  FrameCompletion completion = calls.make();
  EXPECT_TRUE(completion);
  completion.succeed();
  completion.fail(CorvelError("Too late."));
  completion.succeed();
  EXPECT_FALSE(completion);
  EXPECT_EQ(calls.results, std::vector<std::string>{"drawn"});
}

TEST(FrameCompletion, ACompletionDroppedUncalledReportsTheFrameFailed) {
  Calls calls;
  { FrameCompletion dropped = calls.make(); }
  {
    FrameCompletion moved = calls.make();
    FrameCompletion target = std::move(moved);  // the moved-from one owes nothing
  }
  {
    FrameCompletion replaced = calls.make();
    replaced = calls.make();  // the replaced one fails first
    replaced.succeed();
  }
  // In order: dropped, target (moved adds nothing), the overwritten completion, then its
  // replacement's success.
  EXPECT_EQ(calls.results, (std::vector<std::string>{"Viewer session has ended.", "Viewer session has ended.",
                                                     "Viewer session has ended.", "drawn"}));
}

TEST(FrameCompletion, ACallFromInsideItselfDoesNothing) {
  int calls = 0;
  FrameCompletion* self = nullptr;
  FrameCompletion completion([&](FrameCompletion::Result) {
    ++calls;
    self->succeed();
  });
  self = &completion;
  completion.succeed();
  EXPECT_EQ(calls, 1);
}

TEST(FrameCompletion, HoldsMoveOnlyCallables) {
  Calls calls;
  FrameCompletion inner = calls.make();
  FrameCompletion outer([inner = std::move(inner)](FrameCompletion::Result r) mutable { inner(std::move(r)); });
  outer.fail(CorvelError("Tile upload is unavailable."));
  EXPECT_EQ(calls.results, std::vector<std::string>{"Tile upload is unavailable."});
}

}  // namespace
}  // namespace olvani
