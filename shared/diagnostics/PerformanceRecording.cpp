/*
 * Collects events into one Window and turns that window into a report. Each accepted event is
 * added twice, to the totals of the recording and to the bucket of its second, while gaps,
 * latencies and stage times also go into named histograms. The window exists from begin to finish,
 * and the record calls do nothing without it. The lock guards the pointer and all that the window
 * holds, until finish takes the window out and builds the report from it alone.
 */
#include "shared/diagnostics/PerformanceRecording.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dispatch/Uptime.h"
#include "shared/codec/FrameCodec.h"
#include "shared/diagnostics/MeasurementText.h"
#include "shared/diagnostics/PerformanceHistogram.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {

constexpr double nanosecondsPerMillisecond = 1e6;
constexpr double nanosecondsPerSecond = 1e9;

// Adds to a name's count, creating the entry at 0; only a new name allocates.
template <typename Map>
auto& entry(Map& map, std::string_view name) {
  // The maps compare with std::less<>, so a string_view is looked up without building a string
  // first.
  auto found = map.find(name);
  if (found == map.end()) found = map.emplace(std::string(name), typename Map::mapped_type{}).first;
  return found->second;
}

// The codecs a report tells apart; any other name is counted as "unknown".
std::string_view codecName(std::string_view codec) {
  // Folding all other names into one keeps codecFrames at four keys at most, whatever callers
  // pass.
  if (codec == "BC7" || codec == "BC1" || codec == "CPU tiles") return codec;
  return "unknown";
}

// Running figures of one named stage within one second; the mean is taken only when the report is
// built.
struct Stage {
  std::int64_t count = 0;
  double sum = 0;
  double maximum = 0;
};

// The figures of one whole second.
struct Bucket {
  PerformanceCounts counts;
  double callbackSum = 0;  // ms
  double callbackMax = 0;  // ms
  std::map<std::string, Stage, std::less<>> stages;
};

// Called once with the recording's totals and once with its second's counts, so the timeline adds
// up to the totals.
void countCapture(PerformanceCounts& counts, bool coalesced) {
  counts.captures += 1;
  if (coalesced) counts.coalesced += 1;
}

void countEncode(PerformanceCounts& counts, bool changed, bool refresh) {
  (changed ? counts.encoded : counts.unchanged) += 1;
  // A refresh is counted in addition to encoded or unchanged, not instead of them.
  if (refresh) counts.refreshes += 1;
}

void countAcknowledgement(PerformanceCounts& counts, std::int64_t bytes, bool dense, std::string_view codec) {
  counts.acknowledged += 1;
  counts.acknowledgedPayloadBytes += bytes;
  entry(counts.codecFrames, codec) += 1;
  if (dense) counts.denseAcknowledgements += 1;
}

bool validStage(double milliseconds) {
  // The limit equals the histogram's largestValue, so a stage that passes here is not dropped
  // there.
  return std::isfinite(milliseconds) && milliseconds >= 0 && milliseconds <= PerformanceRecording::largestStage;
}

}  // namespace

// Everything one recording gathers. It has no lock of its own and relies on the recorder's lock_
// for as long as window_ points to it.
class PerformanceRecording::Window {
 public:
  using Metadata = std::map<std::string, std::string, std::less<>>;

  Window(CaptureStream stream, std::uint64_t start, PerformanceRecordingReport::Date date, Metadata metadata)
      : stream(stream), start(start), end(start + maximumDuration), date(date), metadata(std::move(metadata)) {}

  // The end is excluded, so the last possible bucket is 3599 and a full hour has 3600 intervals.
  bool contains(std::uint64_t at) const { return start <= at && at < end; }

  Bucket& bucket(std::uint64_t at) {
    // Whole seconds since the start: an event 2.5 s in goes to bucket 2. The caller must have
    // checked contains(at), because an earlier time would wrap around in the unsigned subtraction.
    return buckets[static_cast<std::int64_t>((at - start) / static_cast<std::uint64_t>(nanosecondsPerSecond))];
  }

  void timing(std::string_view name, double milliseconds) { entry(timings, name).add(milliseconds); }

  // The maximum is needed because an encode and an acknowledgement, for example, may arrive out of
  // time order.
  void moveLatest(std::uint64_t at) { latestEvent = latestEvent ? std::max(*latestEvent, at) : at; }

  PerformanceRecordingReport report(std::uint64_t at, std::string reason) const;

  const CaptureStream stream;
  const std::uint64_t start;
  const std::uint64_t end;
  const PerformanceRecordingReport::Date date;
  const Metadata metadata;
  PerformanceCounts counts;
  std::map<std::int64_t, Bucket> buckets;
  std::map<std::string, PerformanceHistogram, std::less<>> timings;
  std::optional<std::uint64_t> previousCapture;
  std::optional<std::uint64_t> previousACK;
  std::optional<std::uint64_t> latestEvent;
};

PerformanceRecordingReport PerformanceRecording::Window::report(std::uint64_t at, std::string reason) const {
  // A finish that comes before the latest event (another thread's, say) still covers it.
  const std::uint64_t stop = latestEvent ? std::min(end, std::max(at, *latestEvent + 1)) : std::min(end, at);
  // Recorded events lie before end, so stop is later than the latest of them and its second is
  // part of the timeline. finish lets only a time after the start through, which keeps the
  // duration above zero.
  const double duration = static_cast<double>(stop - start) / nanosecondsPerSecond;

  PerformanceRecordingReport report;
  report.schemaVersion = 1;
  report.metadata = metadata;
  report.startedAt = date;
  report.durationSeconds = duration;
  report.stopReason = std::move(reason);
  report.counts = counts;
  for (const auto& [name, histogram] : timings) report.timings.emplace(name, histogram.summary());

  // Seconds without events still get an interval, with zero counts and no stage figures.
  const Bucket empty;
  // 2.5 s gives three intervals, the last 0.5 s long; 15 captures in that one make a rate of 30
  // per second.
  const auto intervals = static_cast<std::int64_t>(std::ceil(duration));
  report.timeline.reserve(static_cast<std::size_t>(intervals));
  for (std::int64_t i = 0; i < intervals; ++i) {
    const auto found = buckets.find(i);
    const Bucket& bucket = found != buckets.end() ? found->second : empty;
    PerformanceInterval interval;
    interval.offsetSeconds = i;
    interval.durationSeconds = std::min(duration - static_cast<double>(i), 1.0);
    interval.counts = bucket.counts;
    interval.captureFPS = static_cast<double>(bucket.counts.captures) / interval.durationSeconds;
    interval.gpuAcknowledgedFPS = static_cast<double>(bucket.counts.acknowledged) / interval.durationSeconds;
    interval.payloadGbitPerSecond =
        static_cast<double>(bucket.counts.acknowledgedPayloadBytes) * 8 / interval.durationSeconds / 1e9;
    // Without an acknowledgement there is nothing to average, so both latencies stay absent
    // instead of reading 0.
    if (bucket.counts.acknowledged >= 1) {
      interval.callbackToACKMeanMS = bucket.callbackSum / static_cast<double>(bucket.counts.acknowledged);
      interval.callbackToACKMaximumMS = bucket.callbackMax;
    }
    for (const auto& [name, stage] : bucket.stages) {
      interval.stageMeansMS[name] = stage.sum / static_cast<double>(stage.count);
      interval.stageMaximaMS[name] = stage.maximum;
    }
    report.timeline.push_back(std::move(interval));
  }
  report.notes = PerformanceRecordingReport::standardNotes();
  return report;
}

PerformanceRecording::PerformanceRecording() = default;
PerformanceRecording::~PerformanceRecording() = default;

void PerformanceRecording::begin(CaptureStream stream, std::uint64_t start, PerformanceRecordingReport::Date date,
                                 const std::map<std::string, std::string, std::less<>>& metadata) {
  // Written as a subtraction so that the check itself cannot overflow; start + maximumDuration in
  // the Window then fits.
  if (start > std::numeric_limits<std::uint64_t>::max() - maximumDuration) {
    throw CorvelError("Invalid recording start time.");
  }
  Window::Metadata cut;
  for (const auto& [key, value] : metadata) cut.emplace(key, firstCharacters(value, metadataLimit));
  // The metadata is cut and the window allocated before locking, so threads that record do not
  // wait for it. If a recording already runs, this window is simply discarded.
  auto window = std::make_unique<Window>(stream, start, date, std::move(cut));

  std::lock_guard guard(lock_);
  if (window_) throw CorvelError("A performance recording is already running.");
  window_ = std::move(window);
}

void PerformanceRecording::recordCapture(CaptureStream stream, std::uint64_t at, bool coalesced) {
  std::lock_guard guard(lock_);
  Window* w = window_.get();
  if (!w || w->stream != stream || !w->contains(at)) return;
  // The first capture has no predecessor and gives no gap; a capture at the same time as the
  // previous one gives a gap of 0.
  if (w->previousCapture) {
    if (at < *w->previousCapture) return;
    w->timing("captureCallbackGap", platform::millisecondsBetween(*w->previousCapture, at));
  }
  w->previousCapture = at;
  w->moveLatest(at);
  countCapture(w->counts, coalesced);
  countCapture(w->bucket(at).counts, coalesced);
}

void PerformanceRecording::recordEncode(std::uint64_t at, bool changed, bool refresh) {
  std::lock_guard guard(lock_);
  Window* w = window_.get();
  if (!w || !w->contains(at)) return;
  w->moveLatest(at);
  countEncode(w->counts, changed, refresh);
  countEncode(w->bucket(at).counts, changed, refresh);
}

void PerformanceRecording::recordAcknowledgement(std::uint64_t at, std::uint64_t callback, std::int64_t bytes,
                                                 std::int64_t tiles, std::int64_t totalTiles, std::string_view codec,
                                                 const Stages& stages) {
  // Every check comes before the first change.
  if (callback > at || bytes < 0 || bytes > FrameCodec::maximumPacket || tiles < 0 || tiles > totalTiles ||
      totalTiles < 1 || totalTiles > largestTileCount) {
    return;
  }
  // One bad stage drops the whole acknowledgement. The test reads only the arguments, so it needs
  // no lock.
  if (!std::all_of(stages.begin(), stages.end(), [](const auto& stage) { return validStage(stage.second); })) return;

  std::lock_guard guard(lock_);
  Window* w = window_.get();
  // Only the acknowledgement has to lie in the window; its capture callback may have come before
  // the start.
  if (!w || !w->contains(at)) return;
  if (w->previousACK) {
    if (at < *w->previousACK) return;
    w->timing("gpuAcknowledgementGap", platform::millisecondsBetween(*w->previousACK, at));
  }
  w->previousACK = at;
  const double latency = platform::millisecondsBetween(callback, at);
  w->timing("callbackToGPUAcknowledgement", latency);
  // Stages share the map with the fixed timing names, so a stage called "gpuAcknowledgementGap"
  // would be mixed into that histogram.
  for (const auto& [name, value] : stages) w->timing(name, value);
  const std::string_view counted = codecName(codec);
  // At least a quarter, in whole numbers: 450 of 1800 tiles is dense, 449 is not.
  const bool dense = 4 * tiles >= totalTiles;
  w->moveLatest(at);
  countAcknowledgement(w->counts, bytes, dense, counted);

  Bucket& bucket = w->bucket(at);
  countAcknowledgement(bucket.counts, bytes, dense, counted);
  bucket.callbackSum += latency;
  bucket.callbackMax = std::max(bucket.callbackMax, latency);
  for (const auto& [name, value] : stages) {
    Stage& stage = entry(bucket.stages, name);
    stage.count += 1;
    stage.sum += value;
    stage.maximum = std::max(stage.maximum, value);
  }
}

std::optional<PerformanceRecording::Progress> PerformanceRecording::progress(std::uint64_t at) const {
  std::lock_guard guard(lock_);
  if (!window_) return std::nullopt;
  const Window& w = *window_;
  // A time before the start reads as 0, because the unsigned subtraction would wrap around; a time
  // after the end stays at the full hour.
  const double seconds =
      at <= w.start ? 0.0 : static_cast<double>(std::min(at, w.end) - w.start) / nanosecondsPerSecond;
  return Progress{seconds, w.counts.acknowledged};
}

std::optional<PerformanceRecordingReport> PerformanceRecording::finish(std::uint64_t at, std::string reason) {
  std::unique_ptr<Window> window;
  {
    std::lock_guard guard(lock_);
    // Taking the window out makes the recorder idle at once: later events are ignored and begin
    // may start a new recording while this report is still being built.
    window = std::move(window_);
  }
  // The recording has ended even when this returns nothing; its figures are then dropped.
  if (!window || at <= window->start) return std::nullopt;
  return window->report(at, std::move(reason));
}

}  // namespace olvani
