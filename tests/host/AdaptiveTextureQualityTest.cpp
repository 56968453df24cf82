/*
 * Drives the rule that chooses between exact pictures, BC7 and BC1 with made-up frame times, so no
 * test waits or reads a clock. A sequence is a list of steps in order of time; run feeds them to
 * one fresh rule and, after each step, compares the format, exactness and rest which that step
 * names. A step's outcome depends on the state the earlier ones left, so moving or removing one
 * can change those behind it. The tests after the table call the rule directly to check its
 * counters, odd input and the ends of the clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shared/codec/AdaptiveTextureQuality.h"

namespace olvani {
namespace {

using Format = DesktopTextureFormat;
constexpr Format bc1 = Format::bc1;
constexpr Format bc7 = Format::bc7;

constexpr std::uint64_t at(double seconds) {
  // Rounds to the nearest nanosecond. Cutting off could land one short when the binary fraction
  // lies just below the decimal one, and so miss a limit that a step meets exactly.
  return static_cast<std::uint64_t>(seconds * 1e9 + 0.5);
}

// One step of a time sequence: an operation at an instant, then what must hold afterwards.
struct Step {
  enum Kind { ExactFrame, BCFrame, Motion, Continued, Recover, Recall, StartFormat } kind;
  double seconds;
  // Frames.
  std::int64_t tiles = 0;
  std::int64_t total = 100;
  // In milliseconds, reaching back from the step's instant: a frame at 3.1 s with 500 began at 2.6
  // s. That is before exact pictures started at 3 s, so its slowness does not end them.
  double ack = 10;
  double encode = 1;
  bool piece = false;
  bool single = false;
  std::int64_t dropped = 0;
  Format format = bc7;  // BC frames, motion, and the answer of StartFormat
  bool oneChange = false;
  // Expectations after the step (unset: not checked).
  std::optional<bool> result{};  // Recover
  std::optional<Format> mode{};
  std::optional<bool> lossless{};
  std::optional<double> restSeconds{};
};

// Size alone can end exact pictures: 25 of 100 tiles do so at 20 ms, while frames of 10 tiles must
// be slow several times in a run.
Step exact(double s, std::int64_t tiles, double ack, std::optional<bool> lossless = {}) {
  Step step{Step::ExactFrame, s};
  step.tiles = tiles;
  step.ack = ack;
  step.lossless = lossless;
  return step;
}
// Three slow large BC7 frames bring BC1, and a fast one cancels a slow one: 40, 40, 5, 40, 40 ms
// counts 1, 2, 1, 2, 3 and demotes at the fifth. Frames of one or two tiles cool the count too,
// and a new movement after a pause starts it afresh.
Step bc(double s, Format f, std::int64_t tiles, double ack, std::optional<Format> mode = {}) {
  Step step{Step::BCFrame, s};
  step.format = f;
  step.tiles = tiles;
  step.ack = ack;
  step.mode = mode;
  return step;
}
Step recover(double s, bool result, std::optional<bool> lossless = {}, std::optional<Format> mode = {}) {
  Step step{Step::Recover, s};
  step.result = result;
  step.lossless = lossless;
  step.mode = mode;
  return step;
}
// The format is input and expectation in one: motion must end exact pictures and use this format
// at once. With one change in BC7 the rest is 6 s, so after motion at 3.5 s recovery is refused at
// 9.49 s and given at 9.5 s.
Step motion(double s, Format f, bool oneChange) {
  Step step{Step::Motion, s};
  step.format = f;
  step.oneChange = oneChange;
  step.lossless = false;
  step.mode = f;
  return step;
}
// Here format holds the expected answer, not an input. With pieces available, a recall at 1 s
// gives BC1 up to 600.99 s and BC7 again at 601 s.
Step startFormat(double s, Format expected) {
  Step step{Step::StartFormat, s};
  step.format = expected;
  return step;
}
// The rest says how long exact pictures stay off after a hold. A slow run that starts 29 s after
// their return doubles it from 2 to 4 s; one that starts 31 s after leaves it at 2 s, its least.
Step withRest(Step step, double seconds) {
  step.restSeconds = seconds;
  return step;
}

struct Sequence {
  const char* name;
  // Without this a quiet picture can at best go from BC1 back to BC7. The flag below it changes
  // how long the quiet has to last.
  bool losslessAvailable;
  bool piecesAvailable;
  std::vector<Step> steps;
};

void run(const Sequence& sequence) {
  AdaptiveTextureQuality rule;
  rule.setLosslessAvailable(sequence.losslessAvailable);
  rule.setPiecesAvailable(sequence.piecesAvailable);
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    const Step& s = sequence.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.seconds) + " s");
    const std::uint64_t now = at(s.seconds);
    switch (s.kind) {
      case Step::ExactFrame:
        rule.observe(true, s.piece, s.single, std::nullopt, s.tiles, s.total, s.ack, s.encode, s.dropped, now);
        break;
      case Step::BCFrame:
        rule.observe(false, false, false, s.format, s.tiles, s.total, s.ack, s.encode, s.dropped, now);
        break;
      case Step::Motion:
        rule.motionStarted(now, s.format, s.oneChange);
        break;
      case Step::Continued:
        rule.continued(now);
        break;
      case Step::Recover:
        // The call asks and acts at once: on true the rule has already changed its state. result
        // is read without a check, so a Recover step must set it.
        EXPECT_EQ(rule.recoverIfQuiet(now), *s.result);
        break;
      case Step::Recall:
        rule.recallSettled(now);
        break;
      case Step::StartFormat:
        EXPECT_EQ(rule.startFormat(now), s.format);
        break;
    }
    if (s.mode) {
      EXPECT_EQ(rule.format(), *s.mode);
    }
    if (s.lossless) {
      EXPECT_EQ(rule.lossless(), *s.lossless);
    }
    if (s.restSeconds) {
      EXPECT_EQ(rule.rest(), at(*s.restSeconds));
    }
  }
}

// Exact pictures begin: quiet since the start and no update for 300 ms.
Step goExact(double s) {
  return recover(s, true, true, bc7);
}

// Three slow exact frames of smaller changes in a row end exact pictures with a hold.
std::vector<Step> slowRun(double s) {
  // Begun at 3.5 s, the run ends exact pictures at 3.6 s; with a rest of 2 s they are refused at
  // 5.59 s and back at 5.6 s. The same frames 200 ms apart are no run and end nothing.
  return {exact(s, 10, 40), exact(s + 0.05, 10, 40), exact(s + 0.10, 10, 40, false)};
}

// Twelve fast exact frames of smaller changes in a run, the first `drops` of them reporting one
// dropped frame each; exact pictures must last until the twelfth and then be `lastLossless`.
std::vector<Step> fastRun(double s, int drops, bool lastLossless) {
  std::vector<Step> run;
  for (int i = 0; i < 12; ++i) {
    // At 10 ms the frames are fast, so only the drops can end the run. Three drops in twelve
    // frames do, two do not, and the verdict falls with the twelfth frame, 0.55 s after the first.
    Step step = exact(s + 0.05 * i, 10, 10, i < 11 || lastLossless);
    step.dropped = i < drops ? 1 : 0;
    run.push_back(step);
  }
  return run;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class QualitySequence : public testing::TestWithParam<Sequence> {};

TEST_P(QualitySequence, FollowsTheRule) {
  run(GetParam());
}

const Sequence sequences[] = {
    {"SlowFirstExactFrameEndsExactPicturesForAMinute",
     true,
     false,
     {goExact(3), exact(3.5, 1, 601, false), recover(63.49, false, false), recover(63.5, true, true)}},
    {"FirstExactFrameAt600MsIsNotSlow", true, false, {goExact(3), exact(3.5, 1, 600, true)}},
    {"HeavyHeavyLightHeavyHeavyDemotesAtTheFifth",
     false,
     false,
     {bc(1.00, bc7, 100, 40, bc7), bc(1.02, bc7, 100, 40, bc7), bc(1.04, bc7, 100, 5, bc7),
      bc(1.06, bc7, 100, 40, bc7), bc(1.08, bc7, 100, 40, bc1)}},
    {"ThreeHeavyInARowDemoteAtTheThird",
     false,
     false,
     {bc(1.00, bc7, 30, 40, bc7), bc(1.02, bc7, 30, 33, bc7), bc(1.04, bc7, 25, 50, bc1)}},
    {"PressureRestartsWithANewMovement",
     false,
     false,
     {bc(1.0, bc7, 100, 40, bc7), bc(1.1, bc7, 100, 40, bc7), bc(1.7, bc7, 100, 40, bc7), bc(1.8, bc7, 100, 40, bc7),
      bc(1.9, bc7, 100, 40, bc1)}},
    {"SmallChangesCoolBC7",
     false,
     false,
     {bc(1.00, bc7, 100, 40, bc7), bc(1.02, bc7, 100, 40, bc7), bc(1.04, bc7, 1, 40, bc7), bc(1.06, bc7, 2, 40, bc7),
      bc(1.08, bc7, 100, 40, bc7), bc(1.10, bc7, 100, 40, bc7), bc(1.12, bc7, 100, 40, bc1)}},
    {"BC1FallsBackToBC7AfterQuietWithoutExactPictures",
     false,
     false,
     {bc(1.00, bc7, 100, 40), bc(1.02, bc7, 100, 40), bc(1.04, bc7, 100, 40, bc1), bc(1.5, bc1, 100, 40, bc1),
      recover(3.49, false, false, bc1), recover(3.5, true, false, bc7)}},
    {"PiecesQuietAfterShortMovement",
     true,
     true,
     {bc(10.0, bc7, 100, 5), bc(10.1, bc7, 100, 5), recover(10.34, false, false), recover(10.35, true, true)}},
    {"PiecesQuietAfterMediumMovement",
     true,
     true,
     {bc(10.0, bc7, 100, 5), bc(10.4, bc7, 100, 5), recover(11.19, false, false), recover(11.2, true, true)}},
    {"PiecesQuietAfterLongMovementIsAtMostTwoSeconds",
     true,
     true,
     {bc(10.0, bc7, 100, 5), bc(10.4, bc7, 100, 5), bc(10.8, bc7, 100, 5), bc(11.2, bc7, 100, 5),
      bc(11.6, bc7, 100, 5), bc(12.0, bc7, 100, 5), bc(12.4, bc7, 100, 5), bc(12.8, bc7, 100, 5),
      bc(13.2, bc7, 100, 5), bc(13.6, bc7, 100, 5), bc(14.0, bc7, 100, 5), bc(14.4, bc7, 100, 5),
      bc(14.8, bc7, 100, 5), bc(15.0, bc7, 100, 5), recover(16.99, false, false), recover(17.0, true, true)}},
    {"WithoutPiecesExactPicturesNeedAPauseInUpdates",
     true,
     false,
     {bc(1.0, bc7, 100, 5), bc(3.0, bc7, 1, 5), recover(3.1, false, false), recover(3.29, false, false),
      recover(3.3, true, true)}},
    {"WithoutPiecesExactPicturesComeAfterTwiceTheWaitAnyway",
     true,
     false,
     {bc(1.0, bc7, 100, 5), bc(3.0, bc7, 1, 5), bc(3.9, bc7, 1, 5), bc(4.9, bc7, 1, 5), recover(4.99, false, false), recover(5.0, true, true)}},
    {"SlowRunOfSmallerChangesEndsExactPicturesWithAHold",
     true,
     false,
     join({{goExact(3), exact(3.0, 1, 10)}, slowRun(3.5),
           {withRest(recover(3.6, false, false, bc7), 2), recover(5.59, false, false), recover(5.6, true, true)}})},
    {"FastFramesInTheRunCancelSlowOnes",
     true,
     false,
     {goExact(3), exact(3.0, 1, 10), exact(3.05, 10, 40), exact(3.10, 10, 40), exact(3.15, 10, 5),
      exact(3.2, 10, 40, true)}},
    {"SlowFramesFarApartAreNoRun",
     true,
     false,
     {goExact(3), exact(3.0, 1, 10), exact(3.2, 10, 40), exact(3.4, 10, 40), exact(3.6, 10, 40, true)}},
    {"LargeExactChangeEndsExactPicturesForMotion",
     true,
     false,
     {goExact(3), exact(3.0, 1, 10), exact(3.2, 25, 20, false)}},
    {"LargeSingleExactFrameKeepsExactPictures",
     true,
     false,
     {goExact(3), exact(3.0, 1, 10),
      [] {
        // All 100 tiles and 500 ms, yet exact pictures stay: single exempts the frame from the
        // size limit that 25 tiles break in the sequence above.
        Step s = exact(3.2, 100, 500, true);
        s.single = true;
        return s;
      }()}},
    {"SlowPieceEndsExactPictures",
     true,
     true,
     {goExact(3),
      exact(3.0, 1, 10),
      [] {
        // For a piece 251 ms is slow already, far below the 600 ms a first whole frame may take.
        // The return is still refused 59.4 s later.
        Step s = exact(3.5, 1, 251, false);
        s.piece = true;
        return s;
      }(),
      recover(62.9, false, false)}},
    {"FrameUnderWayAtEntryOnlyCountsAsMotion",
     true,
     false,
     {goExact(3), exact(3.0, 1, 10), exact(3.1, 1, 500, true), exact(3.1, 30, 500, false)}},
    {"DroppingRunIsBehind",
     true,
     false,
     join({{goExact(3), exact(3.0, 1, 10)}, fastRun(3.1, 3, false)})},
    {"FewDropsKeepTheRun",
     true,
     false,
     join({{goExact(3), exact(3.0, 1, 10)}, fastRun(3.1, 2, true)})},
    {"HoldSoonAfterAReturnDoublesTheRest",
     true,
     false,
     join({{goExact(3), exact(3.0, 1, 10)}, slowRun(3.5), {withRest(goExact(5.6), 2), exact(5.7, 1, 10)},
           slowRun(5.6 + 29), {withRest(recover(34.8, false), 4)}})},
    {"HoldLongAfterAReturnHalvesTheRestDownToItsLeast",
     true,
     false,
     join({{goExact(3), exact(3.0, 1, 10)}, slowRun(3.5), {goExact(5.6), exact(5.7, 1, 10)}, slowRun(5.6 + 31),
           {withRest(recover(36.8, false), 2)}})},
    {"TwoHoldsWithoutAReturnChangeTheRestOnce",
     true,
     true,
     {goExact(3), exact(3.0, 1, 10), withRest(motion(3.5, bc1, false), 2), bc(3.5, bc1, 100, 5),
      withRest(recover(4.5, true, false, bc7), 6), bc(10.0, bc7, 100, 40), bc(10.02, bc7, 100, 40),
      bc(10.04, bc7, 100, 40, bc1), withRest(recover(11.0, true, false, bc7), 6)}},
    {"OneChangeMotionInBC7HoldsTheShortestRest",
     true,
     true,
     {goExact(3), exact(3.0, 1, 10), withRest(motion(3.5, bc7, true), 6), recover(4.5, false, false),
      recover(9.49, false, false), recover(9.5, true, true)}},
    {"ContinuedMovesToBC1AfterHeavyBC7AndRestoresTheRest",
     true,
     true,
     {bc(1.0, bc7, 100, 40), bc(1.02, bc7, 100, 40), bc(1.04, bc7, 100, 40, bc1), withRest(recover(2.0, true, false, bc7), 6),
      [] {
        // BC7 proved too heavy before, so continued movement goes back to BC1 at once, and the
        // rest drops from the 6 s set on the return to BC7 to 2 s again.
        Step s{Step::Continued, 2.1};
        s.mode = bc1;
        s.restSeconds = 2;
        return s;
      }()}},
    {"ContinuedStaysInBC7WithoutHeavyHistory",
     true,
     true,
     {[] {
       // The same call on a fresh rule: with no slow BC7 frames behind it, the format stays BC7.
       Step s{Step::Continued, 2.1};
       s.mode = bc7;
       return s;
     }()}},
    {"RecalledSettlementStartsInBC1ForTenMinutes",
     false,
     true,
     {Step{Step::Recall, 1.0}, startFormat(1.0, bc1), startFormat(600.99, bc1), startFormat(601.0, bc7)}},
    {"RecalledSettlementWithoutPiecesStartsInBC7", false, false, {Step{Step::Recall, 1.0}, startFormat(2.0, bc7)}},
    {"ExactFramesWhileNotExactAreIgnored",
     false,
     false,
     {bc(1.00, bc7, 100, 40), bc(1.02, bc7, 100, 40), exact(1.03, 1, 5000, false), bc(1.04, bc7, 100, 40, bc1)}},
    {"FramesOfTheOtherFormatAreIgnored",
     false,
     false,
     {bc(1.00, bc7, 100, 40), bc(1.02, bc7, 100, 40), bc(1.03, bc1, 100, 5), bc(1.04, bc7, 100, 40, bc1)}},
};

// The table's names become the test names, so gtest needs them unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, QualitySequence, testing::ValuesIn(sequences),
                         [](const testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST(AdaptiveTextureQuality, SmallerIsAFiftiethUpToAQuarter) {
  // Of 100 tiles, 2 and 24 count as smaller, 1 and 25 do not. A total of zero or a negative count
  // gives false, and 1 of 1 is above the quarter.
  struct Case {
    std::int64_t tiles, total;
    bool smaller;
  } cases[] = {{2, 100, true}, {1, 100, false}, {25, 100, false}, {24, 100, true}, {1, 50, true},
               {0, 0, false},  {5, 0, false},   {1, 1, false},    {-1, 100, false}};
  for (const auto& c : cases) EXPECT_EQ(AdaptiveTextureQuality::smaller(c.tiles, c.total), c.smaller) << c.tiles;
}

TEST(AdaptiveTextureQuality, SettledOnBC1NeedsThreeDemotionsAndNoMoreTrials) {
  AdaptiveTextureQuality rule;
  EXPECT_FALSE(rule.settledOnBC1());
  std::uint64_t now = at(1);
  for (int demotion = 1; demotion <= 3; ++demotion) {
    for (int i = 0; i < 3; ++i) rule.observe(false, false, false, bc7, 100, 100, 40, 1, 0, now += at(0.02));
    ASSERT_EQ(rule.format(), bc1);
    EXPECT_EQ(rule.settledOnBC1(), demotion == 3) << demotion;
    // This must succeed before the next round, because slow BC7 frames are ignored while the
    // format is BC1.
    ASSERT_TRUE(rule.recoverIfQuiet(now += at(3)));  // back to BC7
  }
  EXPECT_FALSE(rule.bc7Held());
  // Ten large BC7 frames carried without a demotion make a trial.
  for (int i = 0; i < 10; ++i) rule.observe(false, false, false, bc7, 100, 100, 5, 1, 0, now += at(0.02));
  // False because the format is BC7 already and exact pictures are not available. The carried
  // trial makes four with three demotions, which no longer counts as settled.
  EXPECT_FALSE(rule.recoverIfQuiet(now += at(3)));
  EXPECT_EQ(rule.bc7Trials(), 4);
  EXPECT_FALSE(rule.settledOnBC1());
  EXPECT_TRUE(rule.bc7Held());
}

TEST(AdaptiveTextureQuality, IgnoredFramesChangeNothing) {
  AdaptiveTextureQuality rule;
  rule.observe(false, false, false, bc7, 100, 100, 40, 1, 0, at(1));
  // Copied after a slow frame, so the pressure it left is part of the comparison. The calls below
  // must all be ignored: an exact frame outside exact pictures, one of the other format, one
  // without a format, and totals of zero and below.
  const AdaptiveTextureQuality before = rule;
  rule.observe(true, false, false, std::nullopt, 0, 100, 5000, 1, 0, at(1.1));
  rule.observe(false, false, false, bc1, 0, 100, 5000, 100, 0, at(1.2));
  rule.observe(false, false, false, std::nullopt, 0, 100, 5000, 100, 0, at(1.3));
  rule.observe(false, false, false, bc7, 100, 0, 5000, 100, 0, at(1.4));
  rule.observe(false, false, false, bc7, 100, -3, 5000, 100, 0, at(1.5));
  EXPECT_EQ(rule, before);
}

struct OddTime {
  const char* name;
  double ack;
  bool slow;
};

class QualityOddTimes : public testing::TestWithParam<OddTime> {};

TEST_P(QualityOddTimes, AcknowledgementTimesAreClampedAndNaNCountsAsZero) {
  AdaptiveTextureQuality rule;
  rule.setLosslessAvailable(true);
  ASSERT_TRUE(rule.recoverIfQuiet(at(3)));
  // The first exact frame, which is slow above 600 ms: infinity and 1e300 are, while NaN and
  // negative times count as zero and keep exact pictures.
  rule.observe(true, false, false, std::nullopt, 1, 100, GetParam().ack, 0, 0, at(3.5));
  EXPECT_EQ(rule.lossless(), !GetParam().slow);
  // A later frame whose acknowledgement reaches back before the epoch must not wrap around.
  rule.observe(true, false, false, std::nullopt, 30, 100, GetParam().ack, 0, 0, at(4));
}

INSTANTIATE_TEST_SUITE_P(Cases, QualityOddTimes,
                         testing::Values(OddTime{"NaN", std::nan(""), false}, OddTime{"Negative", -5, false},
                                         OddTime{"Infinite", std::numeric_limits<double>::infinity(), true},
                                         OddTime{"Huge", 1e300, true}, OddTime{"MinusInfinite", -1e300, false}),
                         [](const testing::TestParamInfo<OddTime>& info) { return info.param.name; });

TEST(AdaptiveTextureQuality, BackoffNearTheEndOfTimeSaturates) {
  AdaptiveTextureQuality rule;
  rule.setLosslessAvailable(true);
  // Ten seconds before the largest instant. The slow frame at late + 1 s asks for 60 s of backoff,
  // 51 s past the end; wrapped, it would end near 51 s on the clock, long past, and the check at
  // late + 5 s would succeed.
  const std::uint64_t late = std::numeric_limits<std::uint64_t>::max() - at(10);
  ASSERT_TRUE(rule.recoverIfQuiet(late));
  rule.observe(true, false, false, std::nullopt, 1, 100, 700, 0, 0, late + at(1));
  ASSERT_FALSE(rule.lossless());
  // The backoff would wrap past the end of the clock; it ends at the end instead.
  EXPECT_FALSE(rule.recoverIfQuiet(late + at(5)));
  EXPECT_FALSE(rule.lossless());
}

TEST(AdaptiveTextureQuality, InstantsBeforeTheLastMotionNeverRecover) {
  AdaptiveTextureQuality rule;
  rule.setLosslessAvailable(true);
  rule.observe(false, false, false, bc7, 100, 100, 5, 1, 0, at(100));
  // In unsigned arithmetic 50 s minus 100 s would wrap to a huge quiet time, so an earlier instant
  // must not count as quiet.
  EXPECT_FALSE(rule.recoverIfQuiet(at(50)));
  EXPECT_FALSE(rule.lossless());
}

}  // namespace
}  // namespace olvani
