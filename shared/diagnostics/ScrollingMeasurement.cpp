/*
 * Collects timing events for one bounded test at a time and turns them into a readable report.
 * `begin` opens a `Window` over a span of nanoseconds, the record calls add events that fall
 * inside it to its totals and samples, and `finish` takes the window out and turns it into a
 * `ScrollingReport`, whose `text` lays out the result. All of them reach the window under one
 * lock, and events that arrive with no test running are dropped. A slow update takes the lock
 * twice: once to be counted, and again to be kept after its description has been written.
 */
#include "shared/diagnostics/ScrollingMeasurement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dispatch/Uptime.h"
#include "shared/codec/FrameCodec.h"
#include "shared/diagnostics/MeasurementText.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {

// NaN and infinity are refused because the stage times go into running sums, where a single one
// would spoil the mean of the whole test.
bool validScrollingStage(double milliseconds) {
  return std::isfinite(milliseconds) && milliseconds >= 0;
}

// Starts with a newline so it can be appended to text that ends without one. Without samples the
// line reads "not enough observations; 0 over 25 ms" after its title.
std::string gapLine(const char* title, const TimingSummary& summary) {
  return std::string("\n") + title + summary.text() + "; " + std::to_string(summary.over25) + " over 25 ms";
}

struct SlowUpdate {
  double latency = 0;
  std::string detail;
};

}  // namespace

void TimingSamples::add(double milliseconds) {
  if (!std::isfinite(milliseconds) || milliseconds < 0) return;
  const double value = milliseconds == 0 ? 0.0 : milliseconds;  // -0 is kept as 0
  count_ += 1;
  sum_ += value;
  maximum_ = std::max(maximum_, value);
  // Strictly above: a gap of exactly 25 ms is not counted.
  if (value > 25) over25_ += 1;
  // Bounds the memory of a long test. Past the limit the count, sum and maximum still advance, so
  // only the percentiles are confined to the earliest values.
  if (values_.size() < sampleLimit) values_.push_back(value);
}

// The optional fields stay empty when nothing was added, which is how `text` knows there is
// nothing to print.
TimingSummary TimingSamples::summary() const {
  TimingSummary s;
  s.count = count_;
  s.over25 = over25_;
  s.sampled = static_cast<std::int64_t>(values_.size());
  if (count_ > 0) {
    s.mean = sum_ / static_cast<double>(count_);
    s.maximum = maximum_;
  }
  if (values_.empty()) return s;
  std::vector<double> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank, so the result is a value that was really observed, never an interpolation. With
  // 10 samples the median is index ceil(5) - 1 = 4, the fifth smallest, and p95 is index ceil(9.5)
  // - 1 = 9, the largest.
  const auto percentile = [&sorted](double fraction) {
    const double index = std::ceil(fraction * static_cast<double>(sorted.size())) - 1;
    return sorted[index < 0 ? 0 : static_cast<std::size_t>(index)];
  };
  s.median = percentile(0.5);
  s.p95 = percentile(0.95);
  return s;
}

std::string TimingSummary::text() const {
  if (!median || !p95 || !maximum) return "not enough observations";
  return "median " + fixed(*median, 1) + " / p95 " + fixed(*p95, 1) + " / max " + fixed(*maximum, 1) + " ms";
}

// The rates divide by `seconds`, so it must not be zero; reports built by a `Window` meet this
// because `begin` refuses a zero duration.
std::string ScrollingReport::text() const {
  std::string text = "Frozen activity measurement \u2014 " + fixed(seconds, 1) + " seconds\nComplete captures " +
                     fixed(captureFPS(), 1) + "/s \u2022 changing updates encoded " + fixed(encodedFPS(), 1) +
                     "/s \u2022 GPU ACKs " + fixed(acknowledgementFPS(), 1) + "/s\nCaptured " +
                     std::to_string(captures) + " \u2022 encoded " + std::to_string(encoded) +
                     " \u2022 identical captures omitted " + std::to_string(unchanged) + " \u2022 acknowledged " +
                     std::to_string(acknowledged);
  text += gapLine("Capture gaps: ", captureGaps);
  text += gapLine("ACK gaps: ", acknowledgementGaps);
  text += "\nCallback-to-ACK: " + latency.text();
  if (acknowledged > 0) {
    // Payload is converted from bytes to decimal gigabits, the packet size to binary mebibytes:
    // 750,000,000 bytes over 60 seconds is 0.1 Gbit/s, and a packet of 3,145,728 bytes is 3 MiB.
    text += "\nWhole-test mean GPU/collect " + fixed(meanGPU, 1) + " / encode " + fixed(meanEncode, 1) +
            " / Viewer decode " + fixed(meanDecode, 1) + " / render-queue " + fixed(meanRender, 1) + " / frame ACK " +
            fixed(meanACK, 1) + " ms\nMean " + fixed(meanTiles, 0) + " tiles \u2022 largest acknowledged packet " +
            fixed(static_cast<double>(largestPacketBytes) / 1048576, 2) + " MiB \u2022 " +
            fixed(static_cast<double>(payloadBytes) * 8 / seconds / 1e9, 3) + " Gbit/s acknowledged payload";
  }
  const auto partlySampled = [](const TimingSummary& s) { return s.sampled < s.count; };
  if (partlySampled(captureGaps) || partlySampled(acknowledgementGaps) || partlySampled(latency)) {
    text += "\nPercentiles use the first 4096 observations; counts, means and maxima cover the whole test.";
  }
  if (!slowUpdates.empty()) {
    text += "\n\nSlowest callback-to-ACK updates within this test:\n";
    for (std::size_t i = 0; i < slowUpdates.size(); ++i) {
      if (i > 0) text += '\n';
      text += slowUpdates[i];
    }
  }
  text +=
      "\nEach counter covers the same fixed time window. Identical/coalesced captures and in-flight boundary frames "
      "can make counts differ. ACK cadence is measured on the Host, not physical panel presentation. Pauses during "
      "this test remain part of its result.";
  return text;
}

// The state of one test. It has no lock of its own: the record calls touch it under the
// measurement's lock, and `finish` calls `report` only once it is the sole owner.
class ScrollingMeasurement::Window {
 public:
  Window(std::uint64_t test, CaptureStream stream, std::uint64_t start, std::uint64_t end)
      : test(test), stream(stream), start(start), end(end) {}

  // Half-open: with start 1000 and end 2000, 1999 counts and 2000 does not, so a `finish` at
  // exactly the end misses no time that belongs to the test.
  bool contains(std::uint64_t at) const { return start <= at && at < end; }
  // Whether an update this slow would enter the slowest three.
  bool slowEnough(double latency) const {
    // `back` is read only when the list is full, so it exists. With 90, 70 and 50 kept, 51 gets in
    // but another 50 does not.
    return slowUpdates.size() < slowestKept || latency > slowUpdates.back().latency;
  }

  ScrollingReport report() const {
    // At least 1, so a test without acknowledgements gives means of 0 instead of dividing by zero.
    const double tests = static_cast<double>(std::max<std::int64_t>(acknowledged, 1));
    ScrollingReport r;
    // The planned length, not the time `finish` was called, so a late `finish` does not lower the
    // rates.
    r.seconds = static_cast<double>(end - start) / 1e9;
    r.captures = captures;
    r.encoded = encoded;
    r.unchanged = unchanged;
    r.acknowledged = acknowledged;
    r.captureGaps = captureGaps.summary();
    r.acknowledgementGaps = ackGaps.summary();
    r.latency = latency.summary();
    r.meanGPU = gpu / tests;
    r.meanEncode = encode / tests;
    r.meanDecode = decode / tests;
    r.meanRender = render / tests;
    r.meanACK = ack / tests;
    r.meanTiles = tiles / tests;
    r.largestPacketBytes = largestPacket;
    r.payloadBytes = bytes;
    for (const auto& slow : slowUpdates) r.slowUpdates.push_back(slow.detail);
    return r;
  }

  const std::uint64_t test;
  const CaptureStream stream;
  const std::uint64_t start;
  const std::uint64_t end;
  std::int64_t captures = 0;
  std::int64_t encoded = 0;
  std::int64_t unchanged = 0;
  std::int64_t acknowledged = 0;
  // Empty until the first event inside the window, so n captures give n - 1 gaps and the wait
  // before the first one is not measured.
  std::optional<std::uint64_t> previousCapture;
  std::optional<std::uint64_t> previousACK;
  TimingSamples captureGaps;
  TimingSamples ackGaps;
  TimingSamples latency;
  double gpu = 0;
  double encode = 0;
  double decode = 0;
  double render = 0;
  double ack = 0;
  double tiles = 0;
  std::int64_t largestPacket = 0;
  std::int64_t bytes = 0;
  std::vector<SlowUpdate> slowUpdates;  // slowest first
};

ScrollingMeasurement::ScrollingMeasurement() = default;
ScrollingMeasurement::~ScrollingMeasurement() = default;

void ScrollingMeasurement::begin(CaptureStream stream, std::uint64_t start, std::uint64_t duration) {
  // Comparing against the maximum minus the duration avoids the wrap that `start + duration` could
  // suffer. This runs before the lock and any change, so a refused call leaves a running test as
  // it was.
  if (duration == 0 || duration > maximumDuration || start > std::numeric_limits<std::uint64_t>::max() - duration) {
    throw CorvelError("Invalid measurement duration.");
  }
  std::lock_guard guard(lock_);
  window_ = std::make_unique<Window>(++tests_, stream, start, start + duration);
}

void ScrollingMeasurement::recordCapture(CaptureStream stream, std::uint64_t at) {
  std::lock_guard guard(lock_);
  Window* w = window_.get();
  if (!w || w->stream != stream || !w->contains(at)) return;
  if (w->previousCapture) {
    // Threads may deliver times out of order. An earlier time is dropped uncounted, which keeps
    // `previousCapture` from moving back; an equal one counts, with a gap of 0.
    if (at < *w->previousCapture) return;
    w->captureGaps.add(platform::millisecondsBetween(*w->previousCapture, at));
  }
  w->previousCapture = at;
  w->captures += 1;
}

void ScrollingMeasurement::recordEncode(std::uint64_t at, bool changed) {
  std::lock_guard guard(lock_);
  Window* w = window_.get();
  if (!w || !w->contains(at)) return;
  (changed ? w->encoded : w->unchanged) += 1;
}

void ScrollingMeasurement::recordAcknowledgement(std::uint64_t at, std::uint64_t callback, double gpu, double encode,
                                                 double decode, double render, double ack, std::int64_t tiles,
                                                 std::int64_t bytes, const Detail& detail) {
  // Checked before any total changes, so a refused acknowledgement leaves no trace. `callback` may
  // lie before the window's start: only `at` decides whether the update belongs to the test.
  if (callback > at || !validScrollingStage(gpu) || !validScrollingStage(encode) || !validScrollingStage(decode) ||
      !validScrollingStage(render) || !validScrollingStage(ack) || tiles < 0 || tiles > largestTileCount || bytes < 0 ||
      bytes > FrameCodec::maximumPacket) {
    return;
  }
  const double latency = platform::millisecondsBetween(callback, at);
  std::optional<std::uint64_t> describeFor;
  {
    std::lock_guard guard(lock_);
    Window* w = window_.get();
    if (!w || !w->contains(at)) return;
    if (w->previousACK) {
      // Leaves before the totals below are touched, so the count, latencies and stage sums all
      // describe the same set of acknowledgements.
      if (at < *w->previousACK) return;
      w->ackGaps.add(platform::millisecondsBetween(*w->previousACK, at));
    }
    w->previousACK = at;
    w->acknowledged += 1;
    w->latency.add(latency);
    w->gpu += gpu;
    w->encode += encode;
    w->decode += decode;
    w->render += render;
    w->ack += ack;
    w->tiles += static_cast<double>(tiles);
    w->bytes += bytes;
    w->largestPacket = std::max(w->largestPacket, bytes);
    // Carries the test's number out of the lock instead of the pointer, since the window may be
    // destroyed while the description is being written.
    if (detail && w->slowEnough(latency)) describeFor = w->test;
  }
  // The description is the caller's code: written without the lock, it may call back in.
  if (describeFor) keepSlowUpdate(*describeFor, latency, firstCharacters(detail(), detailLimit));
}

void ScrollingMeasurement::keepSlowUpdate(std::uint64_t test, double latency, std::string detail) {
  std::lock_guard guard(lock_);
  Window* w = window_.get();
  // Slower updates may have filled the list meanwhile, or the test may have ended or been replaced.
  if (!w || w->test != test || !w->slowEnough(latency)) return;
  w->slowUpdates.push_back({latency, std::move(detail)});
  // Stable, so of two equal latencies the one measured first stays ahead.
  std::stable_sort(w->slowUpdates.begin(), w->slowUpdates.end(),
                   [](const SlowUpdate& a, const SlowUpdate& b) { return a.latency > b.latency; });
  // The list holds four entries for a moment: 70 joining 80, 60 and 40 sorts to 80, 70, 60, 40,
  // and the 40 goes.
  if (w->slowUpdates.size() > slowestKept) w->slowUpdates.pop_back();
}

std::optional<ScrollingReport> ScrollingMeasurement::finish(std::uint64_t at) {
  std::unique_ptr<Window> window;
  {
    std::lock_guard guard(lock_);
    if (!window_ || at < window_->end) return std::nullopt;
    // Taking the window out ends the test exactly once; a second `finish` finds none. The samples
    // are then sorted without holding up threads that record.
    window = std::move(window_);
  }
  return window->report();
}

// Harmless when no test runs. A description still being written for the cancelled test is
// discarded by `keepSlowUpdate`.
void ScrollingMeasurement::cancel() {
  std::lock_guard guard(lock_);
  window_.reset();
}

}  // namespace olvani
