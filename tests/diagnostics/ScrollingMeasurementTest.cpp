// The frozen-activity measurement: its window, what it counts and ignores, percentiles of the
// first 4096 observations, the three slowest updates described only when they enter the list,
// and its report text.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared/codec/FrameCodec.h"
#include "shared/diagnostics/ScrollingMeasurement.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

// Times and durations are in nanoseconds, whereas the stage times in Ack and the reported gaps and
// latencies are in milliseconds.
constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t ms = 1'000'000;
// Being well above zero, it lets tests use times just before the start, such as S - 1, without
// unsigned wraparound.
constexpr std::uint64_t S = 7'000 * second;  // the start of most tests here
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Only the addresses matter: two distinct objects give two distinct stream identities, although
// both hold 0.
const int streamObject = 0;
const int otherStreamObject = 0;
const CaptureStream stream = &streamObject;
const CaptureStream otherStream = &otherStreamObject;

// Ends both full report texts compared below. The leading line feed belongs to it, so the line
// before it is written without one.
const std::string closing =
    "\nEach counter covers the same fixed time window. Identical/coalesced captures and in-flight boundary frames can "
    "make counts differ. ACK cadence is measured on the Host, not physical panel presentation. Pauses during this test "
    "remain part of its result.";

// An acknowledgement that is valid once at and callback are set, so a test names only the fields
// it varies. The five stage defaults differ from one another, which would expose swapped
// arguments. Designated initialisers must follow this field order.
struct Ack {
  std::uint64_t at;
  std::uint64_t callback;
  double gpu = 1, encode = 2, decode = 3, render = 4, ack = 5;
  std::int64_t tiles = 100;
  std::int64_t bytes = 10'000;
};

// Without a detail the callback is empty, and the acknowledgement is counted but never listed
// among the slow updates.
void record(ScrollingMeasurement& m, const Ack& a, const ScrollingMeasurement::Detail& detail = {}) {
  m.recordAcknowledgement(a.at, a.callback, a.gpu, a.encode, a.decode, a.render, a.ack, a.tiles, a.bytes, detail);
}

// Turns the outcome of begin into a string that can be compared: the message on refusal, empty on
// success. Exceptions of other types pass through and fail the test.
std::string beginError(ScrollingMeasurement& m, std::uint64_t start, std::uint64_t duration) {
  try {
    m.begin(stream, start, duration);
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "";
}

TEST(ScrollingMeasurement, ATestLastsMoreThanNothingAndAtMostAMinute) {
  struct Case {
    std::uint64_t start;
    std::uint64_t duration;
    bool accepted;
  };
  // The duration may be 1 ns to 60 s inclusive, and start + duration must fit in 64 bits. The
  // fifth case ends exactly at the largest value; starting 1 ns later would wrap around, so it is
  // refused.
  const Case cases[] = {
      {S, 0, false},
      {S, 1, true},
      {S, 60'000'000'000, true},
      {S, 60'000'000'001, false},
      {largest - 60'000'000'000, 60'000'000'000, true},
      {largest - 60'000'000'000 + 1, 60'000'000'000, false},
  };
  for (const auto& c : cases) {
    ScrollingMeasurement m;
    EXPECT_EQ(beginError(m, c.start, c.duration), c.accepted ? "" : "Invalid measurement duration.")
        << c.start << " + " << c.duration;
    // No accepted window ends after this time, so a report appears exactly when begin succeeded. A
    // refused begin must leave nothing running.
    EXPECT_EQ(m.finish(largest).has_value(), c.accepted);
  }
}

// The second begin drops the counts and also moves the end from S + 10 s to S + 15 s, which is why
// finish is called there.
TEST(ScrollingMeasurement, BeginWhileRunningStartsAnEmptyTest) {
  ScrollingMeasurement m;
  m.begin(stream, S, 10 * second);
  m.recordCapture(stream, S + ms);
  record(m, {.at = S + 2 * ms, .callback = S});
  m.begin(stream, S + 5 * second, 10 * second);
  const auto report = m.finish(S + 15 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->captures, 0);
  EXPECT_EQ(report->acknowledged, 0);
}

TEST(ScrollingMeasurement, FinishBeforeTheEndLeavesTheTestRunning) {
  ScrollingMeasurement m;
  m.begin(stream, S, 2 * second);
  // One nanosecond early yields no report and must not disturb the test: the acknowledgement
  // recorded next, at that same last nanosecond, still counts.
  EXPECT_FALSE(m.finish(S + 2 * second - 1));
  record(m, {.at = S + 2 * second - 1, .callback = S});
  const auto report = m.finish(S + 2 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->acknowledged, 1);
  EXPECT_EQ(report->seconds, 2);
  EXPECT_FALSE(m.finish(S + 3 * second)) << "the test ended";

  m.begin(stream, S, 2 * second);
  const auto late = m.finish(S + 99 * second);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->seconds, 2) << "the full window whatever the finish time";

  // After a cancel there is nothing to report, even once the end has passed.
  m.begin(stream, S, 2 * second);
  m.cancel();
  EXPECT_FALSE(m.finish(S + 3 * second));
}

TEST(ScrollingMeasurement, CountsEventsFromItsStartUpToButNotAtItsEnd) {
  ScrollingMeasurement m;
  m.begin(stream, S, 5 * second);
  // Of the four times only S lies inside the half-open window. They rise, so the order check
  // cannot be what rejects one, and the callback at S - 1 is never later than the acknowledgement.
  // That callback also shows that an update may have begun before the window.
  for (std::uint64_t at : {S - 1, S, S + 5 * second, S + 6 * second}) {
    m.recordCapture(stream, at);
    m.recordEncode(at, true);
    record(m, {.at = at, .callback = S - 1});
  }
  const auto report = m.finish(S + 5 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->captures, 1);
  EXPECT_EQ(report->encoded, 1);
  EXPECT_EQ(report->acknowledged, 1);
}

// The foreign capture at 110 ms and the late one at 90 ms must not move the remembered last
// capture either. The single gap is then 130 - 100 = 30 ms, instead of 20 or 40. Encodes have no
// such order check: both count, though the second is earlier.
TEST(ScrollingMeasurement, CapturesOfAnotherStreamOrOutOfOrderAreIgnored) {
  ScrollingMeasurement m;
  m.begin(stream, S, 5 * second);
  m.recordCapture(stream, S + 100 * ms);
  m.recordCapture(otherStream, S + 110 * ms);
  m.recordCapture(stream, S + 90 * ms);
  m.recordCapture(stream, S + 130 * ms);
  m.recordEncode(S + 3 * ms, false);
  m.recordEncode(S + 2 * ms, false);
  const auto report = m.finish(S + 5 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->captures, 2);
  EXPECT_EQ(report->captureGaps.count, 1);
  EXPECT_EQ(report->captureGaps.maximum, 30);
  EXPECT_EQ(report->captureGaps.over25, 1);
  EXPECT_EQ(report->unchanged, 2);
}

TEST(ScrollingMeasurement, AcknowledgementsAreCheckedWhole) {
  struct Case {
    const char* name;
    Ack ack;
    bool accepted;
  };
  const std::uint64_t at = S + second;
  // Each case is tried after one good acknowledgement at S + 10 ms, so the last two probe the
  // order rule by a single nanosecond. Limits are inclusive: 1800 tiles, the largest packet, and a
  // callback at the same instant as its acknowledgement all pass. Stage times must be finite and
  // not negative but have no practical ceiling; 3.2e10 ms is about 370 days.
  const Case cases[] = {
      {"1800 tiles", {.at = at, .callback = at, .tiles = 1800}, true},
      {"1801 tiles", {.at = at, .callback = at, .tiles = 1801}, false},
      {"negative tiles", {.at = at, .callback = at, .tiles = -1}, false},
      {"negative payload", {.at = at, .callback = at, .bytes = -1}, false},
      {"the largest packet", {.at = at, .callback = at, .bytes = FrameCodec::maximumPacket}, true},
      {"above the largest packet", {.at = at, .callback = at, .bytes = FrameCodec::maximumPacket + 1}, false},
      {"a stage of -0", {.at = at, .callback = at, .gpu = -0.0}, true},
      {"a stage of a year", {.at = at, .callback = at, .ack = 3.2e10}, true},
      {"a negative stage", {.at = at, .callback = at, .encode = -0.001}, false},
      {"an infinite stage", {.at = at, .callback = at, .decode = infinity}, false},
      {"a NaN stage", {.at = at, .callback = at, .render = nan}, false},
      {"callback after the acknowledgement", {.at = at, .callback = at + 1}, false},
      {"earlier than the previous one", {.at = S + 10 * ms - 1, .callback = S}, false},
      {"as early as the previous one", {.at = S + 10 * ms, .callback = S}, true},
  };
  for (const auto& c : cases) {
    ScrollingMeasurement m;
    m.begin(stream, S, 5 * second);
    record(m, {.at = S + 10 * ms, .callback = S, .tiles = 10, .bytes = 100});
    record(m, c.ack);
    const auto report = m.finish(S + 5 * second);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->acknowledged, c.accepted ? 2 : 1) << c.name;
    // A refused acknowledgement must leave no trace. Checking the count alone would miss one that
    // was rejected only after its gap, latency or payload had been added, so the other totals must
    // still show the first one's values.
    if (!c.accepted) {
      EXPECT_EQ(report->acknowledgementGaps.count, 0) << c.name;
      EXPECT_EQ(report->latency.count, 1) << c.name;
      EXPECT_EQ(report->meanTiles, 10) << c.name;
      EXPECT_EQ(report->payloadBytes, 100) << c.name;
      EXPECT_EQ(report->meanGPU, 1) << c.name;
    }
  }
}

// One capture in 10 s gives 0.1/s but no gap, since a gap needs two captures. The means must be
// plain zeros and not the result of dividing by no acknowledgements. The stage line and the tile
// line are then omitted, while the gap lines stay and say why they have no figures.
TEST(ScrollingMeasurement, WithoutAcknowledgementsTheMeansAreZeroAndTheirLinesLeftOut) {
  ScrollingMeasurement m;
  m.begin(stream, S, 10 * second);
  m.recordCapture(stream, S + ms);
  const auto report = m.finish(S + 10 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->meanGPU + report->meanEncode + report->meanDecode + report->meanRender + report->meanACK, 0);
  EXPECT_EQ(report->meanTiles, 0);
  EXPECT_EQ(report->text(),
            "Frozen activity measurement \u2014 10.0 seconds\n"
            "Complete captures 0.1/s \u2022 changing updates encoded 0.0/s \u2022 GPU ACKs 0.0/s\n"
            "Captured 1 \u2022 encoded 0 \u2022 identical captures omitted 0 \u2022 acknowledged 0\n"
            "Capture gaps: not enough observations; 0 over 25 ms\n"
            "ACK gaps: not enough observations; 0 over 25 ms\n"
            "Callback-to-ACK: not enough observations" +
                closing);
}

// Percentiles are actual samples picked by rank, not interpolated. Sorted, the four are 1, 2, 3,
// 4: the median is rank 2, giving 2 where averaging the middle pair would give 2.5, and the 95th
// percentile is rank 3.8 rounded up to 4, giving 4. The samples are added unsorted so that a
// missing sort shows.
TEST(TimingSamples, PercentilesComeFromTheSortedSamples) {
  TimingSamples four;
  for (double v : {3.0, 1.0, 4.0, 2.0}) four.add(v);
  const TimingSummary s = four.summary();
  EXPECT_EQ(s.median, 2);
  EXPECT_EQ(s.p95, 4);
  EXPECT_EQ(s.mean, 2.5);
  EXPECT_EQ(s.maximum, 4);
  EXPECT_EQ(s.text(), "median 2.0 / p95 4.0 / max 4.0 ms");

  TimingSamples one;
  one.add(7.25);
  EXPECT_EQ(one.summary().median, 7.25);
  EXPECT_EQ(one.summary().p95, 7.25);

  // With no samples the statistics are unset, which is different from a measured 0.
  const TimingSummary empty = TimingSamples().summary();
  EXPECT_FALSE(empty.mean || empty.median || empty.p95 || empty.maximum);
  EXPECT_EQ(empty.text(), "not enough observations");
}

TEST(TimingSamples, RefusesWhatIsNotAFiniteNonNegativeTime) {
  TimingSamples samples;
  for (double v : {nan, infinity, -infinity, -0.001}) samples.add(v);
  // Equality with a fresh summary shows that refused values do not even raise the count.
  EXPECT_EQ(samples.summary(), TimingSummary{});
  samples.add(-0.0);
  samples.add(1e12);  // no upper limit
  samples.add(25);
  samples.add(25.5);
  // Accepted, in order: 0, 25, 25.5 and 1e12. Exactly 25 is not over 25, so over25 is 2; rank 2 of
  // 4 makes the median 25.
  const TimingSummary s = samples.summary();
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(s.over25, 2);
  EXPECT_EQ(s.maximum, 1e12);
  EXPECT_EQ(s.median, 25);
}

TEST(ScrollingMeasurement, PercentilesUseTheFirst4096ObservationsAndSaySo) {
  ScrollingMeasurement m;
  m.begin(stream, S, 60 * second);
  std::uint64_t at = S;
  // The loop runs 4097 times because the first capture has no predecessor, which leaves 4096 gaps.
  // With the ten long gaps the run ends about 21.5 s after S, well inside the 60 s window.
  for (int i = 0; i <= 4096; ++i) m.recordCapture(stream, at += 5 * ms);  // 4096 gaps of 5 ms
  for (int i = 0; i < 10; ++i) m.recordCapture(stream, at += 100 * ms);   // then 10 of 100 ms
  const auto report = m.finish(S + 60 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->captureGaps.count, 4106);
  // Only the percentiles stop at 4096 samples. The ten later gaps still reach the count, the
  // maximum, over25 and the mean, which is 21480 / 4106, or about 5.23 ms.
  EXPECT_EQ(report->captureGaps.sampled, 4096);
  EXPECT_EQ(report->captureGaps.median, 5);
  EXPECT_EQ(report->captureGaps.p95, 5);
  EXPECT_EQ(report->captureGaps.maximum, 100);
  EXPECT_EQ(report->captureGaps.over25, 10);
  EXPECT_NEAR(*report->captureGaps.mean, (4096 * 5.0 + 1000) / 4106, 1e-9);
  EXPECT_NE(report->text().find("\nPercentiles use the first 4096 observations; counts, means and maxima cover the "
                                "whole test.\n"),
            std::string::npos);
}

TEST(ScrollingMeasurement, KeepsTheThreeSlowestAndDescribesOnlyThose) {
  ScrollingMeasurement m;
  m.begin(stream, S, 10 * second);
  // The held latencies develop as 10; 30, 10; 30, 20, 10; then 15 pushes out 10, the second 20
  // pushes out 15, and the last 30 pushes out that second 20. This leaves 30, 30, 20, from updates
  // 1, 7 and 2.
  const double latencies[] = {10, 30, 20, 10, 15, 20, 1, 30};
  std::vector<int> described;
  std::uint64_t at = S + second;
  for (int i = 0; i < 8; ++i) {
    at += 100 * ms;
    // Counting back from the acknowledgement gives each update exactly its latency from the table,
    // while the acknowledgement times keep rising by 100 ms as the order rule requires.
    const auto callback = at - static_cast<std::uint64_t>(latencies[i] * ms);
    record(m, {.at = at, .callback = callback}, [&described, i] {
      described.push_back(i);
      return "update " + std::to_string(i);
    });
  }
  // 10 equal to the third held is left out undescribed; 20 above the third held enters behind the
  // earlier 20; 30 equal to the slowest enters behind it.
  EXPECT_EQ(described, (std::vector<int>{0, 1, 2, 4, 5, 7}));
  const auto report = m.finish(S + 10 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->slowUpdates, (std::vector<std::string>{"update 1", "update 7", "update 2"}));
  EXPECT_NE(report->text().find("\n\nSlowest callback-to-ACK updates within this test:\nupdate 1\nupdate 7\nupdate 2\n"
                                "Each counter"),
            std::string::npos);
}

// Even the only update of the test, at 500 ms, is not listed without a description, and the report
// omits the heading too.
TEST(ScrollingMeasurement, WithoutDescriptionsNoSlowUpdatesAreKept) {
  ScrollingMeasurement m;
  m.begin(stream, S, 10 * second);
  record(m, {.at = S + 500 * ms, .callback = S});
  const auto report = m.finish(S + 10 * second);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->slowUpdates.empty());
  EXPECT_EQ(report->text().find("Slowest"), std::string::npos);
}

TEST(ScrollingMeasurement, ADescriptionKeepsItsFirst2048Characters) {
  ScrollingMeasurement m;
  m.begin(stream, S, 10 * second);
  // The limit counts what a reader sees as one character, not bytes or code points. After 2047
  // dots the first flag is character 2048 and must stay whole, although it takes two code points
  // and 8 bytes in UTF-8; the second flag is dropped.
  const std::string flag = "\U0001F1E9\U0001F1EA";  // one character of two code points
  record(m, {.at = S + 500 * ms, .callback = S}, [&] {
    std::string text(2047, '.');
    return text + flag + flag;
  });
  const auto report = m.finish(S + 10 * second);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->slowUpdates.size(), 1u);
  EXPECT_EQ(report->slowUpdates[0], std::string(2047, '.') + flag);
}

// Descriptions run inside recordAcknowledgement and may call back into the same object. Holding a
// non-recursive lock during the call would hang here, and state read before the call may be
// outdated after it.
TEST(ScrollingMeasurement, ADescriptionMayCallTheMeasurement) {
  ScrollingMeasurement m;
  m.begin(stream, S, 10 * second);
  record(m, {.at = S + 500 * ms, .callback = S}, [&m] {
    m.recordEncode(S + 600 * ms, true);
    return std::string("counted an encode while describing");
  });
  // At 700 ms this update is slower than the first and there is room in the list, so its
  // description is sure to run. The cancel inside it must last once the outer call resumes.
  record(m, {.at = S + 700 * ms, .callback = S}, [&m] {
    m.cancel();
    return std::string("ended the test while describing");
  });
  EXPECT_FALSE(m.finish(S + 10 * second)) << "the second description cancelled the test";

  m.begin(stream, S, 10 * second);
  record(m, {.at = S + 500 * ms, .callback = S}, [&m] {
    m.recordEncode(S + 600 * ms, true);
    return std::string("counted an encode while describing");
  });
  // The new test has the same stream, start and duration as the old one, so comparing those cannot
  // tell them apart. The outer call must still notice the change and add neither its count nor its
  // text to the new test.
  record(m, {.at = S + 700 * ms, .callback = S}, [&m] {
    m.begin(stream, S, 10 * second);
    return std::string("started a new test while describing");
  });
  const auto report = m.finish(S + 10 * second);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->acknowledged, 0) << "the new test";
  EXPECT_TRUE(report->slowUpdates.empty()) << "a description never lands in a later test";

  // The counterpart to the two cases above: while the same test keeps running, both the encode
  // counted inside the description and the description itself are kept.
  m.begin(stream, S, 10 * second);
  record(m, {.at = S + 500 * ms, .callback = S}, [&m] {
    m.recordEncode(S + 600 * ms, true);
    return std::string("counted an encode while describing");
  });
  const auto kept = m.finish(S + 10 * second);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->encoded, 1);
  EXPECT_EQ(kept->slowUpdates, std::vector<std::string>{"counted an encode while describing"});
}

TEST(ScrollingMeasurement, FixedRunReadsInFull) {
  ScrollingMeasurement m;
  m.begin(stream, S, 10 * second);
  // Gives capture gaps of 16, 16, 40 and 16 ms: median 16, maximum 40, one over 25 ms.
  for (std::uint64_t offset : {0, 16, 32, 72, 88}) m.recordCapture(stream, S + offset * ms);
  for (bool changed : {true, false, true, true, false}) m.recordEncode(S + 5 * ms, changed);
  int described = 0;
  // Builds a description that counts its own calls. The counter is shared by reference; the text
  // pointer is copied, and the string literals behind it last for the whole program.
  const auto detail = [&described](const char* text) {
    return [&described, text] {
      ++described;
      return std::string(text);
    };
  };
  // Values follow the field order of Ack. The latencies are 30, 34, 68 and 22 ms and the
  // acknowledgement gaps 20, 50 and 10 ms. The fourth update meets a full list whose lowest entry
  // is 30, so it is not described.
  record(m, {S + 30 * ms, S, 1, 2, 3, 4, 5, 100, 1'048'576}, detail("frame 1: 100 tiles"));
  record(m, {S + 50 * ms, S + 16 * ms, 2, 3, 4, 5, 6, 200, 2'097'152}, detail("frame 2: 200 tiles"));
  record(m, {S + 100 * ms, S + 32 * ms, 3, 4, 5, 6, 7, 300, 524'288}, detail("frame 3: 300 tiles"));
  record(m, {S + 110 * ms, S + 88 * ms, 4, 5, 6, 7, 8, 400, 0}, detail("frame 4: 400 tiles"));
  EXPECT_EQ(described, 3) << "the fastest of four is never described";

  const auto report = m.finish(S + 10 * second);
  ASSERT_TRUE(report);
  // Worked out by hand: mean tiles are 1000 / 4 = 250, and the largest packet, 2,097,152 bytes, is
  // 2.00 MiB. The payload totals 3,670,016 bytes, or 29,360,128 bits over 10 s, which is about
  // 0.0029 Gbit/s and prints as 0.003.
  EXPECT_EQ(report->text(),
            "Frozen activity measurement \u2014 10.0 seconds\n"
            "Complete captures 0.5/s \u2022 changing updates encoded 0.3/s \u2022 GPU ACKs 0.4/s\n"
            "Captured 5 \u2022 encoded 3 \u2022 identical captures omitted 2 \u2022 acknowledged 4\n"
            "Capture gaps: median 16.0 / p95 40.0 / max 40.0 ms; 1 over 25 ms\n"
            "ACK gaps: median 20.0 / p95 50.0 / max 50.0 ms; 1 over 25 ms\n"
            "Callback-to-ACK: median 30.0 / p95 68.0 / max 68.0 ms\n"
            "Whole-test mean GPU/collect 2.5 / encode 3.5 / Viewer decode 4.5 / render-queue 5.5 / frame ACK 6.5 ms\n"
            "Mean 250 tiles \u2022 largest acknowledged packet 2.00 MiB \u2022 0.003 Gbit/s acknowledged payload\n"
            "\n"
            "Slowest callback-to-ACK updates within this test:\n"
            "frame 3: 300 tiles\n"
            "frame 2: 200 tiles\n"
            "frame 1: 100 tiles" +
                closing);
  // Rates divide by the full 10 s window, not by the time between the first and last event: 5, 3
  // and 4 events give 0.5, 0.3 and 0.4.
  EXPECT_DOUBLE_EQ(report->captureFPS(), 0.5);
  EXPECT_DOUBLE_EQ(report->encodedFPS(), 0.3);
  EXPECT_DOUBLE_EQ(report->acknowledgementFPS(), 0.4);
}

}  // namespace
}  // namespace olvani
