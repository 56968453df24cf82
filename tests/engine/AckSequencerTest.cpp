/*
 * Plays scripts of frame begins and completions through an AckSequencer and checks which
 * acknowledgements each completion releases. Frames may finish out of order but are released by
 * ascending id: with 1 and 2 begun, completing 2 releases nothing and completing 1 then releases
 * both. A further test covers reset.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "viewer/engine/AckSequencer.h"

namespace olvani {
namespace {

constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();

// One step of a script: begin a frame (expecting it to be taken or refused), or complete one
// (expecting the acknowledgements it releases, in order).
struct Step {
  enum { begin, complete } action;
  std::uint64_t id = 0;  // complete only
  bool taken = true;     // begin only
  std::vector<std::uint64_t> released = {};
  bool exhausted = false;
};

struct Script {
  const char* name;
  std::uint64_t first;
  std::vector<Step> steps;
  int renderingAfter;
};

// No id is given because the sequencer numbers the frames itself, counting up from the script's
// first id.
Step begin(bool taken = true) {
  return {Step::begin, 0, taken};
}
Step complete(std::uint64_t id, std::vector<std::uint64_t> released, bool exhausted = false) {
  return {Step::complete, id, true, std::move(released), exhausted};
}

class AckSequencerScript : public ::testing::TestWithParam<Script> {};

TEST_P(AckSequencerScript, ReleasesAcknowledgementsInOrder) {
  const Script& script = GetParam();
  AckSequencer acks(script.first);
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    // A refused begin uses up no id: in the script with three begins in a row, the next frame
    // accepted after the refusal is number 3.
    if (step.action == Step::begin) {
      EXPECT_EQ(acks.begin(), step.taken) << "step " << i;
      continue;
    }
    // Times that tell the frames apart, so that each released record is the frame's own.
    const auto release = acks.complete(FrameAcknowledgement(step.id, step.id * 10, step.id * 100));
    std::vector<std::uint64_t> ids;
    for (const auto& ack : release.acknowledgements) {
      ids.push_back(ack.id);
      EXPECT_EQ(ack.decodeNanoseconds, ack.id * 10);
      EXPECT_EQ(ack.renderNanoseconds, ack.id * 100);
      EXPECT_TRUE(ack.hasTimings);
    }
    EXPECT_EQ(ids, step.released) << "step " << i;
    EXPECT_EQ(release.exhausted, step.exhausted) << "step " << i;
  }
  // Counts frames begun but not completed. Where frame 1 completes twice, the repeat must not
  // count for frame 2, so 1 remains.
  EXPECT_EQ(acks.rendering(), script.renderingAfter);
}

// The two scripts at the end of the id range show exhausted being set when the last id is
// released, not when it completes: finishing it ahead of its predecessor releases nothing and
// reports no end yet.
const Script scripts[] = {
    {"InOrder", 1, {begin(), complete(1, {1}), begin(), complete(2, {2})}, 0},
    {"SecondDrawnFirstWaitsForTheFirst", 1, {begin(), begin(), complete(2, {}), complete(1, {1, 2})}, 0},
    {"ThirdFrameRefusedWhileTwoOutstanding",
     1,
     {begin(), begin(), begin(false), complete(1, {1}), begin(), complete(3, {}), complete(2, {2, 3})},
     0},
    {"CompletionWithoutAFrameIsIgnored", 1, {complete(1, {}), begin(), complete(1, {1})}, 0},
    {"AcknowledgedFrameCompletingAgainIsIgnored", 1, {begin(), complete(1, {1}), begin(), complete(1, {})}, 1},
    {"LastIdEndsTheSequence", last, {begin(), complete(last, {last}, true)}, 0},
    {"LastIdReleasedBehindItsPredecessor",
     last - 1,
     {begin(), begin(), complete(last, {}), complete(last - 1, {last - 1, last}, true)},
     0},
};

INSTANTIATE_TEST_SUITE_P(Frames, AckSequencerScript, ::testing::ValuesIn(scripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AckSequencer, ResetForgetsWaitingFramesAndStartsAtOne) {
  AckSequencer acks;
  acks.begin();
  acks.begin();
  // Frame 2 waits behind frame 1, giving reset() something to forget. After it, the next begin is
  // frame 1 again, so a completion for 2 matches no frame begun.
  acks.complete(FrameAcknowledgement(2, 1, 1));
  ASSERT_EQ(acks.waiting(), 1u);
  acks.reset();
  EXPECT_EQ(acks.rendering(), 0);
  EXPECT_EQ(acks.waiting(), 0u);
  EXPECT_EQ(acks.nextAck(), 1u);
  acks.begin();
  EXPECT_EQ(acks.complete(FrameAcknowledgement(2, 1, 1)).acknowledgements.size(), 0u) << "frame 2 was forgotten";
}

}  // namespace
}  // namespace olvani
