// The Host's frozen-activity measurement: a test of at most a minute that measures the cadence of
// captures and acknowledgements, the time from capture callback to acknowledgement, the mean
// stage times and payload, and keeps a description of the three slowest updates.
//
// Times are the caller's monotonic nanoseconds. Calls may come from several threads; each holds
// the measurement's lock for its body. The description of a slow update is asked for after the
// lock is let go, so the callback that writes it may itself call the measurement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/diagnostics/CaptureStream.h"

namespace olvani {

// One kind of timing in milliseconds, summarised. Percentiles cover the first 4096 observations;
// counts, means and maxima cover all.
struct TimingSummary {
  std::int64_t count = 0;
  std::int64_t sampled = 0;  // observations behind the percentiles
  std::optional<double> mean;
  std::optional<double> median;
  std::optional<double> p95;
  std::optional<double> maximum;
  std::int64_t over25 = 0;

  // "median %.1f / p95 %.1f / max %.1f ms", or "not enough observations".
  std::string text() const;
  friend bool operator==(const TimingSummary&, const TimingSummary&) = default;
};

// The observations of one kind of timing: every one counted, the first 4096 kept.
class TimingSamples {
 public:
  static constexpr std::size_t sampleLimit = 4096;

  // Refuses a value that is not finite or is negative (-0 counts as 0); there is no upper limit.
  void add(double milliseconds);
  TimingSummary summary() const;

 private:
  std::vector<double> values_;
  std::int64_t count_ = 0;
  std::int64_t over25_ = 0;
  double sum_ = 0;
  double maximum_ = 0;
};

struct ScrollingReport {
  double seconds = 0;  // the full test window
  std::int64_t captures = 0;
  std::int64_t encoded = 0;
  std::int64_t unchanged = 0;
  std::int64_t acknowledged = 0;
  TimingSummary captureGaps;
  TimingSummary acknowledgementGaps;
  TimingSummary latency;  // capture callback to acknowledgement
  double meanGPU = 0;
  double meanEncode = 0;
  double meanDecode = 0;
  double meanRender = 0;
  double meanACK = 0;
  double meanTiles = 0;
  std::int64_t largestPacketBytes = 0;
  std::int64_t payloadBytes = 0;
  std::vector<std::string> slowUpdates;  // descriptions, slowest first

  double captureFPS() const { return static_cast<double>(captures) / seconds; }
  double encodedFPS() const { return static_cast<double>(encoded) / seconds; }
  double acknowledgementFPS() const { return static_cast<double>(acknowledged) / seconds; }

  // The report for people, beginning "Frozen activity measurement".
  std::string text() const;
  friend bool operator==(const ScrollingReport&, const ScrollingReport&) = default;
};

class ScrollingMeasurement {
 public:
  // One minute.
  static constexpr std::uint64_t maximumDuration = 60'000'000'000;
  static constexpr std::int64_t largestTileCount = 1800;
  // Descriptions of slow updates keep this many user-perceived characters.
  static constexpr std::size_t detailLimit = 2048;
  static constexpr std::size_t slowestKept = 3;

  using Detail = std::function<std::string()>;

  ScrollingMeasurement();
  ~ScrollingMeasurement();
  ScrollingMeasurement(const ScrollingMeasurement&) = delete;
  ScrollingMeasurement& operator=(const ScrollingMeasurement&) = delete;

  // Starts a test of `stream` from `start` for `duration` nanoseconds, dropping any test that
  // runs. Throws CorvelError "Invalid measurement duration." for a duration of 0 or above a
  // minute, or one that would run past the clock's end.
  void begin(CaptureStream stream, std::uint64_t start, std::uint64_t duration);
  void recordCapture(CaptureStream stream, std::uint64_t at);
  // Any stream's encodings count.
  void recordEncode(std::uint64_t at, bool changed);
  // The Viewer acknowledged a frame at `at` whose capture callback came at `callback`, with its
  // five stage times in milliseconds. `detail` is asked for the update's description only when
  // the update is among the three slowest so far.
  void recordAcknowledgement(std::uint64_t at, std::uint64_t callback, double gpu, double encode, double decode,
                             double render, double ack, std::int64_t tiles, std::int64_t bytes,
                             const Detail& detail = {});
  // The report once the window has run out (at or after its end), which ends the test; absent
  // earlier, when the test goes on, or when none runs.
  std::optional<ScrollingReport> finish(std::uint64_t at);
  void cancel();

 private:
  class Window;

  // Offers a slow update described outside the lock to the test it was measured in.
  void keepSlowUpdate(std::uint64_t test, double latency, std::string detail);

  std::mutex lock_;  // guards window_ and tests_; never held while a description is written
  std::unique_ptr<Window> window_;
  std::uint64_t tests_ = 0;  // tells a test from the one begun after it
};

}  // namespace olvani
