// The Host's performance recorder: when it starts, which events it counts and which it ignores
// whole, how the hour is cut into seconds, and the report that finishing makes.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared/codec/FrameCodec.h"
#include "shared/diagnostics/PerformanceRecording.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using Stages = PerformanceRecording::Stages;

// Clock readings are unsigned nanoseconds, so a subtraction that goes below zero wraps to a huge
// number instead of turning negative.
constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t millisecond = 1'000'000;
constexpr std::uint64_t T0 = 5'000 * second;  // the start of most recordings here
// The tests below rely on this being 3600 seconds, both for the clamped duration and for the
// length of the timeline.
constexpr std::uint64_t hour = PerformanceRecording::maximumDuration;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A stream is identified by its address alone. Both objects hold 0, so a comparison of what they
// contain would take the two streams for one.
const int streamObject = 0;
const int otherStreamObject = 0;
const CaptureStream stream = &streamObject;
const CaptureStream otherStream = &otherStreamObject;

// The calendar date is passed to begin beside the clock reading. Nothing ties it to T0; the report
// hands it back as given.
PerformanceRecordingReport::Date startDate() {
  return std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 9h + 5min;
}

// The defaults describe an acknowledgement that is accepted and not dense (100 of 1800 tiles), so
// a test names just the fields it is about. The two times have no default because they must suit
// the recording's start.
struct Ack {
  std::uint64_t at;
  std::uint64_t callback;
  std::int64_t bytes = 10'000;
  std::int64_t tiles = 100;
  std::int64_t totalTiles = 1800;
  std::string codec = "BC7";
  Stages stages = {{"encode", 2.5}, {"viewerDecode", 1.25}};
};

void record(PerformanceRecording& recorder, const Ack& a) {
  recorder.recordAcknowledgement(a.at, a.callback, a.bytes, a.tiles, a.totalTiles, a.codec, a.stages);
}

// Returns the message of the refusal, or an empty string when begin succeeded. In that case the
// recorder is left running, and the caller has to finish it before another begin.
std::string beginError(PerformanceRecording& recorder, std::uint64_t start) {
  try {
    recorder.begin(stream, start, startDate(), {});
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "";
}

TEST(PerformanceRecording, BeginRefusesAStartWhoseHourWouldPassTheClocksEnd) {
  PerformanceRecording recorder;
  // One nanosecond later than the last possible start: start + hour would no longer fit in 64 bits
  // and would wrap to a small number.
  EXPECT_EQ(beginError(recorder, largest - hour + 1), "Invalid recording start time.");
  EXPECT_FALSE(recorder.progress(largest)) << "nothing started";

  // Here start + hour is exactly the largest reading, which still fits.
  EXPECT_EQ(beginError(recorder, largest - hour), "");
  // This is the last reading inside the window and the one capture that counts; the next line's
  // reading is the window's end, which is excluded.
  recorder.recordCapture(stream, largest - 1, false);
  recorder.recordCapture(stream, largest, false);  // the window ends at the largest reading
  const auto report = recorder.finish(largest, "done");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts.captures, 1);
  EXPECT_DOUBLE_EQ(report->durationSeconds, 3600);
  // A full hour gives 3600 entries, the silent seconds included, and no empty one for the boundary
  // itself.
  EXPECT_EQ(report->timeline.size(), 3600u);
}

TEST(PerformanceRecording, ASecondBeginFailsAndLeavesTheRunningRecording) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {{"activity", "Typing"}});
  recorder.recordCapture(stream, T0 + 10 * millisecond, false);
  EXPECT_EQ(beginError(recorder, T0 + second), "A performance recording is already running.");
  // This reading lies before the start that was just refused. Had the second begin moved the start
  // to T0 + second, the capture would be dropped and the count below would be 1.
  recorder.recordCapture(stream, T0 + 20 * millisecond, false);
  const auto report = recorder.finish(T0 + 2 * second, "done");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts.captures, 2);
  EXPECT_EQ(report->metadata.at("activity"), "Typing");
}

TEST(PerformanceRecording, CountsEventsFromItsStartUpToButNotAtItsEnd) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  // The window is half-open. For captures, encodes and acknowledgements alike, T0 itself is inside
  // while T0 - 1 and T0 + hour are outside, so one event of each kind remains.
  recorder.recordCapture(stream, T0 - 1, false);
  recorder.recordCapture(stream, T0, false);
  recorder.recordEncode(T0 - 1, true, false);
  recorder.recordEncode(T0, true, false);
  record(recorder, {.at = T0, .callback = T0});
  recorder.recordCapture(stream, T0 + hour, false);
  recorder.recordEncode(T0 + hour, true, false);
  record(recorder, {.at = T0 + hour, .callback = T0 + hour});

  // Progress is clamped at both ends. A reading before the start gives 0 rather than a wrapped
  // difference, and one past the hour stays at 3600. Reaching the hour does not end the recording
  // by itself: progress still answers until finish is called.
  EXPECT_EQ(recorder.progress(T0 - 1)->seconds, 0);
  EXPECT_EQ(recorder.progress(T0 + 1500 * millisecond)->seconds, 1.5);
  EXPECT_EQ(recorder.progress(T0 + hour + 99 * second)->seconds, 3600);
  EXPECT_EQ(recorder.progress(T0)->acknowledged, 1);

  const auto report = recorder.finish(T0 + hour + second, "hour");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts.captures, 1);
  EXPECT_EQ(report->counts.encoded, 1);
  EXPECT_EQ(report->counts.acknowledged, 1);
  EXPECT_DOUBLE_EQ(report->durationSeconds, 3600) << "a report covers at most an hour";
  EXPECT_FALSE(recorder.progress(T0)) << "finish ends the recording";
}

// A recording with one accepted acknowledgement, then one more event; the report is compared
// whole with one made without the second event, so a refusal that changed anything shows.
struct Refusal {
  const char* name;
  // The same type also holds the accepted acknowledgements at the limits further down, so an entry
  // is not always a refusal.
  Ack ack;
};

PerformanceRecordingReport afterFirstAcknowledgement(const std::optional<Ack>& next) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  // The first acknowledgement has a latency of 20 ms and sets the time that the next one may not
  // precede, T0 + 500 ms.
  record(recorder, {.at = T0 + 500 * millisecond, .callback = T0 + 480 * millisecond});
  if (next) record(recorder, *next);
  // The finish time is the same for each call, so two reports can differ only through the second
  // acknowledgement. Finishing after the start gives a report, which is why the result is
  // dereferenced directly.
  return *recorder.finish(T0 + 3 * second, "done");
}

TEST(PerformanceRecording, AnAcknowledgementThatFailsAnyCheckChangesNothing) {
  const std::uint64_t at = T0 + 2 * second;
  // An entry has to get past the other checks to say something about its own. With 0 tiles of 0,
  // for example, the tiles do not exceed the total, so the empty picture is what gets it refused.
  // The NaN entry puts a valid "encode" before the bad "send": the stages must all be checked
  // before the first is added, or "encode" would show a second observation.
  const Refusal refusals[] = {
      {"callback after the acknowledgement", {.at = at, .callback = at + 1}},
      {"negative payload", {.at = at, .callback = at, .bytes = -1}},
      {"payload above the largest packet", {.at = at, .callback = at, .bytes = FrameCodec::maximumPacket + 1}},
      {"negative tiles", {.at = at, .callback = at, .tiles = -1}},
      {"more tiles than the picture has", {.at = at, .callback = at, .tiles = 11, .totalTiles = 10}},
      {"a picture of no tiles", {.at = at, .callback = at, .tiles = 0, .totalTiles = 0}},
      {"a picture above 1800 tiles", {.at = at, .callback = at, .tiles = 10, .totalTiles = 1801}},
      {"a NaN stage", {.at = at, .callback = at, .stages = {{"encode", 1}, {"send", nan}}}},
      {"an infinite stage", {.at = at, .callback = at, .stages = {{"encode", infinity}}}},
      {"a negative stage", {.at = at, .callback = at, .stages = {{"encode", -0.001}}}},
      {"a stage above a day", {.at = at, .callback = at, .stages = {{"encode", 86'400'000.001}}}},
      {"before the start", {.at = T0 - 1, .callback = T0 - 2}},
      {"at the end", {.at = T0 + hour, .callback = T0 + hour}},
      {"earlier than the previous acknowledgement", {.at = T0 + 499 * millisecond, .callback = T0}},
  };
  const PerformanceRecordingReport baseline = afterFirstAcknowledgement(std::nullopt);
  // Without this, a recorder that counted nothing at all would make the comparisons below pass.
  ASSERT_EQ(baseline.counts.acknowledged, 1);
  for (const auto& refusal : refusals) {
    EXPECT_EQ(afterFirstAcknowledgement(refusal.ack), baseline) << refusal.name;
  }
}

TEST(PerformanceRecording, AcknowledgementsAtTheLimitsAreCounted) {
  const std::uint64_t at = T0 + 2 * second;
  // These are the near sides of the limits refused above. The last entry shows that the order
  // check allows equal times, and that it looks at the acknowledgement alone: its callback, T0, is
  // earlier than the previous callback at T0 + 480 ms.
  const Refusal accepted[] = {
      {"the largest packet", {.at = at, .callback = at, .bytes = FrameCodec::maximumPacket}},
      {"an empty payload", {.at = at, .callback = at, .bytes = 0}},
      {"every tile of the largest picture", {.at = at, .callback = at, .tiles = 1800, .totalTiles = 1800}},
      {"no changed tile of a one-tile picture", {.at = at, .callback = at, .tiles = 0, .totalTiles = 1}},
      {"a stage of -0", {.at = at, .callback = at, .stages = {{"encode", -0.0}}}},
      {"a stage of exactly a day", {.at = at, .callback = at, .stages = {{"encode", 86'400'000}}}},
      {"no stages", {.at = at, .callback = at, .stages = {}}},
      {"the same time as the previous acknowledgement", {.at = T0 + 500 * millisecond, .callback = T0}},
  };
  for (const auto& a : accepted) {
    EXPECT_EQ(afterFirstAcknowledgement(a.ack).counts.acknowledged, 2) << a.name;
  }
}

TEST(PerformanceRecording, CapturesOfAnotherStreamOrOutOfOrderAreIgnored) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  recorder.recordCapture(stream, T0 + 100 * millisecond, true);
  // An ignored capture must not become the reference for the next gap. The gap runs from 100 to
  // 116 ms, which is 16; measured from this capture it would be 6, and from the late one below 26.
  recorder.recordCapture(otherStream, T0 + 110 * millisecond, true);
  recorder.recordCapture(stream, T0 + 90 * millisecond, true);
  recorder.recordCapture(stream, T0 + 116 * millisecond, false);
  const auto report = recorder.finish(T0 + second, "done");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts.captures, 2);
  EXPECT_EQ(report->counts.coalesced, 1);
  const PerformanceDistribution& gaps = report->timings.at("captureCallbackGap");
  EXPECT_EQ(gaps.count, 1);
  EXPECT_DOUBLE_EQ(*gaps.maximumMS, 16);
}

TEST(PerformanceRecording, EncodesOfEveryKindAreCounted) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  // The first flag decides between encoded and unchanged, and the second marks a refresh
  // independently of it. The four events therefore give 2 + 2, with the two refreshes counted on
  // top.
  recorder.recordEncode(T0 + 3, true, false);
  recorder.recordEncode(T0 + 2, false, false);  // encodes are not ordered
  recorder.recordEncode(T0 + 1, true, true);
  recorder.recordEncode(T0 + 4, false, true);
  const auto report = recorder.finish(T0 + second, "done");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts.encoded, 2);
  EXPECT_EQ(report->counts.unchanged, 2);
  EXPECT_EQ(report->counts.refreshes, 2);
  // Offsets of 1 to 4 ns all lie in second 0, so that second's counts must equal the totals, field
  // by field.
  EXPECT_EQ(report->timeline.at(0).counts, report->counts);
}

TEST(PerformanceRecording, EventsFallIntoTheWholeSecondSinceTheStart) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  // The index is the elapsed time divided by a second and rounded down: second - 1 gives 0, second
  // gives 1 and 3 * second - 1 gives 2.
  recorder.recordCapture(stream, T0 + second - 1, false);
  recorder.recordCapture(stream, T0 + second, true);
  recorder.recordEncode(T0 + 3 * second - 1, true, false);
  const auto report = recorder.finish(T0 + 3 * second, "done");
  ASSERT_TRUE(report);
  // Finishing exactly on a boundary must not open a fourth, empty second.
  ASSERT_EQ(report->timeline.size(), 3u);
  EXPECT_EQ(report->timeline[0].counts.captures, 1);
  EXPECT_EQ(report->timeline[0].counts.coalesced, 0);
  EXPECT_EQ(report->timeline[1].counts.captures, 1);
  EXPECT_EQ(report->timeline[1].counts.coalesced, 1);
  EXPECT_EQ(report->timeline[2].counts.encoded, 1);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(report->timeline[i].offsetSeconds, i);
}

TEST(PerformanceRecording, ThePartialLastSecondHasRatesPerItsLength) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  recorder.recordCapture(stream, T0 + 2 * second + 100 * millisecond, false);
  record(recorder, {.at = T0 + 2 * second + 200 * millisecond, .callback = T0 + 2 * second, .bytes = 62'500'000});
  const auto report = recorder.finish(T0 + 2500 * millisecond, "done");
  ASSERT_TRUE(report);
  EXPECT_DOUBLE_EQ(report->durationSeconds, 2.5);
  ASSERT_EQ(report->timeline.size(), 3u);
  // The last entry covers just the remaining 0.5 s and its rates are divided by that: one capture
  // makes 2 per second, and 62'500'000 bytes are 0.5 Gbit, or 1.0 Gbit per second.
  EXPECT_EQ(report->timeline[0].durationSeconds, 1);
  EXPECT_EQ(report->timeline[1].durationSeconds, 1);
  EXPECT_EQ(report->timeline[2].durationSeconds, 0.5);
  EXPECT_EQ(report->timeline[1].captureFPS, 0);
  EXPECT_EQ(report->timeline[2].captureFPS, 2);
  EXPECT_EQ(report->timeline[2].gpuAcknowledgedFPS, 2);
  EXPECT_DOUBLE_EQ(report->timeline[2].payloadGbitPerSecond, 1.0);
}

TEST(PerformanceRecording, AFinishBeforeTheLatestEventStillCoversIt) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  recorder.recordEncode(T0 + 4200 * millisecond, true, false);
  const auto report = recorder.finish(T0 + second, "early");
  ASSERT_TRUE(report);
  // The end is moved to one nanosecond after the latest event, because the end itself is excluded
  // from the window. The encode at 4.2 s thus falls inside the fifth second.
  EXPECT_DOUBLE_EQ(report->durationSeconds, 4.200000001);
  EXPECT_EQ(report->timeline.size(), 5u);
  EXPECT_EQ(report->timeline[4].counts.encoded, 1);
}

TEST(PerformanceRecording, FinishGivesNothingWhenIdleOrNotAfterTheStartAndAlwaysEnds) {
  PerformanceRecording recorder;
  EXPECT_FALSE(recorder.finish(T0, "idle"));

  recorder.begin(stream, T0, startDate(), {});
  recorder.recordCapture(stream, T0, false);
  // The finish reading itself has to be later than the start. The capture at T0 does not change
  // that, although a later event does extend the end of a recording that can be finished.
  EXPECT_FALSE(recorder.finish(T0, "at the start"));
  EXPECT_FALSE(recorder.progress(T0)) << "the recording was discarded";
  EXPECT_EQ(beginError(recorder, T0), "") << "the recorder is idle again";
}

TEST(PerformanceRecording, CodecsAreCountedUnderFourNames) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  std::uint64_t at = T0;
  // Names must match exactly: "bc7", the empty name and "BC7 " with its trailing space go under
  // "unknown", which keeps the map to four keys whatever arrives.
  for (const char* codec : {"BC7", "BC1", "CPU tiles", "bc7", "", "BC7 ", "BC1"}) {
    // The time advances by a nanosecond per frame, so the acknowledgements are in order and none
    // precedes its callback.
    record(recorder, {.at = ++at, .callback = T0, .codec = codec});
  }
  const auto report = recorder.finish(T0 + second, "done");
  ASSERT_TRUE(report);
  const std::map<std::string, std::int64_t, std::less<>> expected{
      {"BC1", 2}, {"BC7", 1}, {"CPU tiles", 1}, {"unknown", 3}};
  EXPECT_EQ(report->counts.codecFrames, expected);
  EXPECT_EQ(report->timeline[0].counts.codecFrames, expected);
}

TEST(PerformanceRecording, AFrameIsDenseWhenAQuarterOfItsTilesChanged) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  // The limit is inclusive: 450 of 1800 and 1 of 4 are exactly a quarter and count, while 449 of
  // 1800 and 1 of 5 fall short.
  record(recorder, {.at = T0 + 1, .callback = T0, .tiles = 450, .totalTiles = 1800});
  record(recorder, {.at = T0 + 2, .callback = T0, .tiles = 449, .totalTiles = 1800});
  record(recorder, {.at = T0 + 3, .callback = T0, .tiles = 1, .totalTiles = 4});
  record(recorder, {.at = T0 + 4, .callback = T0, .tiles = 1, .totalTiles = 5});
  const auto report = recorder.finish(T0 + second, "done");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts.acknowledged, 4);
  EXPECT_EQ(report->counts.denseAcknowledgements, 2);
}

TEST(PerformanceRecording, EachSecondCarriesItsLatencyAndStageFigures) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {});
  // The latencies are 10 and 30 ms, giving a mean of 20 and a maximum of 30. "encode" averages 2
  // and 6 to 4, and "send" is averaged over the one frame that carried it, so its mean is 1 and
  // not 0.5.
  record(recorder, {.at = T0 + 100 * millisecond,
                    .callback = T0 + 90 * millisecond,
                    .bytes = 1000,
                    .stages = {{"encode", 2}, {"send", 1}}});
  record(recorder,
         {.at = T0 + 200 * millisecond, .callback = T0 + 170 * millisecond, .bytes = 3000, .stages = {{"encode", 6}}});
  // Second 1 has a capture but no acknowledgement, so its latency and stage figures must be absent
  // rather than 0.
  recorder.recordCapture(stream, T0 + 1500 * millisecond, false);
  const auto report = recorder.finish(T0 + 2 * second, "done");
  ASSERT_TRUE(report);

  const PerformanceInterval& first = report->timeline.at(0);
  EXPECT_DOUBLE_EQ(*first.callbackToACKMeanMS, 20);
  EXPECT_DOUBLE_EQ(*first.callbackToACKMaximumMS, 30);
  EXPECT_EQ(first.stageMeansMS, (std::map<std::string, double, std::less<>>{{"encode", 4}, {"send", 1}}));
  EXPECT_EQ(first.stageMaximaMS, (std::map<std::string, double, std::less<>>{{"encode", 6}, {"send", 1}}));
  EXPECT_EQ(first.counts.acknowledgedPayloadBytes, 4000);

  const PerformanceInterval& quiet = report->timeline.at(1);
  EXPECT_FALSE(quiet.callbackToACKMeanMS);
  EXPECT_FALSE(quiet.callbackToACKMaximumMS);
  EXPECT_TRUE(quiet.stageMeansMS.empty());

  std::vector<std::string> names;
  for (const auto& [name, distribution] : report->timings) names.push_back(name);
  // A gap needs two events. The single capture leaves no "captureCallbackGap" entry, while the two
  // acknowledgements give one gap of 100 ms.
  EXPECT_EQ(names,
            (std::vector<std::string>{"callbackToGPUAcknowledgement", "encode", "gpuAcknowledgementGap", "send"}));
  EXPECT_EQ(report->timings.at("encode").count, 2);
  EXPECT_DOUBLE_EQ(*report->timings.at("gpuAcknowledgementGap").maximumMS, 100);
  EXPECT_DOUBLE_EQ(*report->timings.at("callbackToGPUAcknowledgement").meanMS, 20);
}

TEST(PerformanceRecording, ALatencyAboveADayLeavesItsTimingEmpty) {
  PerformanceRecording recorder;
  // The clock must already read more than a day for a latency this long to exist; T0 is only 5'000
  // s.
  const std::uint64_t start = 100'000 * second;  // callback 27.8 hours before
  recorder.begin(stream, start, startDate(), {});
  record(recorder, {.at = start, .callback = 0});
  const auto report = recorder.finish(start + second, "done");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->counts.acknowledged, 1);
  // The histogram refuses the 100'000'000 ms, so the timing is listed with a count of 0. The
  // per-second maximum does not pass through the histogram and keeps the value.
  EXPECT_EQ(report->timings.at("callbackToGPUAcknowledgement"), PerformanceDistribution{});
  EXPECT_DOUBLE_EQ(*report->timeline[0].callbackToACKMaximumMS, 100'000'000);
}

TEST(PerformanceRecording, MetadataValuesKeepTheirFirst2048Characters) {
  // "e" with a combining acute accent is one character of three bytes; a family emoji joined by
  // zero-width joiners is one character of 25 bytes.
  const std::string accented = "e\u0301";
  // Two of these side by side are two characters, because no joiner links the end of the first to
  // the start of the second.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  std::string accents, mixed;
  for (int i = 0; i < 3000; ++i) accents += accented;
  for (int i = 0; i < 2047; ++i) mixed += "a";
  // This makes 2049 characters. The cut falls between the two emoji, so the first must survive
  // whole, with all its joiners.
  mixed += family + family;
  // Exactly at the limit, so nothing is cut.
  const std::string shortValue(2048, 'x');

  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(),
                 {{"accents", accents}, {"mixed", mixed}, {"short", shortValue}, {std::string(3000, 'k'), "v"}});
  const auto report = recorder.finish(T0 + second, "done");
  ASSERT_TRUE(report);
  std::string keptAccents;
  // The limit counts characters and not bytes: the 2048 kept here take 6144 bytes.
  for (int i = 0; i < 2048; ++i) keptAccents += accented;
  EXPECT_EQ(report->metadata.at("accents"), keptAccents);
  EXPECT_EQ(report->metadata.at("mixed"), std::string(2047, 'a') + family);
  EXPECT_EQ(report->metadata.at("short"), shortValue);
  EXPECT_EQ(report->metadata.at(std::string(3000, 'k')), "v") << "keys stay whole";
}

TEST(PerformanceRecording, TheReportCarriesTheRecordingsSetting) {
  PerformanceRecording recorder;
  recorder.begin(stream, T0, startDate(), {{"activity", "Video"}, {"display", "5120 x 2880"}});
  const auto report = recorder.finish(T0 + second, "Stopped by the user.");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->schemaVersion, 1);
  EXPECT_EQ(report->startedAt, startDate());
  EXPECT_EQ(report->stopReason, "Stopped by the user.");
  EXPECT_EQ(report->metadata.size(), 2u);
  EXPECT_EQ(report->notes, PerformanceRecordingReport::standardNotes());
  EXPECT_EQ(report->notes.size(), 9u);
  // With no events at all there are no timing entries, not even empty ones. An empty entry arises
  // when an observation was made but refused, as with the latency above a day.
  EXPECT_TRUE(report->timings.empty());
  EXPECT_EQ(report->counts, PerformanceCounts{});
}

}  // namespace
}  // namespace olvani
