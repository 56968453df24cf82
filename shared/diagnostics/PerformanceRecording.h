// The Host's recorder of one performance recording: for at most an hour it counts capture
// callbacks, encodings and the Viewer's frame acknowledgements, per second and in bounded
// histograms, and then makes a PerformanceRecordingReport.
//
// Times are the caller's readings of one monotonic clock in nanoseconds; the recorder reads no
// clock. Any thread may call it; each call holds the recorder's lock for its body, but `finish`
// builds the report after letting go. Events outside the window, captures of another stream,
// events earlier than the previous accepted one of their kind and acknowledgements that fail a
// check are ignored whole, so that a bad event never leaves half its figures behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/diagnostics/CaptureStream.h"
#include "shared/diagnostics/PerformanceReport.h"

namespace olvani {

class PerformanceRecording {
 public:
  // One hour.
  static constexpr std::uint64_t maximumDuration = 3'600'000'000'000;
  // Metadata values keep this many user-perceived characters.
  static constexpr std::size_t metadataLimit = 2048;
  // The largest stage time accepted: one day.
  static constexpr double largestStage = 86'400'000;
  // The tile count of the largest picture.
  static constexpr std::int64_t largestTileCount = 1800;

  // Stage name to milliseconds. A caller that keeps one map and overwrites its values records
  // without allocating.
  using Stages = std::map<std::string, double, std::less<>>;

  struct Progress {
    double seconds = 0;  // recorded so far, at most an hour
    std::int64_t acknowledged = 0;
  };

  PerformanceRecording();
  ~PerformanceRecording();
  PerformanceRecording(const PerformanceRecording&) = delete;
  PerformanceRecording& operator=(const PerformanceRecording&) = delete;

  // Starts a recording of `stream` at `start` (nanoseconds) begun at wall-clock `date`. Throws
  // CorvelError "Invalid recording start time." when the hour would run past the clock's end, and
  // "A performance recording is already running." while one runs, which goes on untouched.
  void begin(CaptureStream stream, std::uint64_t start, PerformanceRecordingReport::Date date,
             const std::map<std::string, std::string, std::less<>>& metadata);

  // A capture callback of `stream`; `coalesced` when it replaced older pending captures.
  void recordCapture(CaptureStream stream, std::uint64_t at, bool coalesced);
  // An update encoded, of any stream: changed or found unchanged, and whether it was a quality
  // refresh.
  void recordEncode(std::uint64_t at, bool changed, bool refresh);
  // The Viewer acknowledged a frame at `at` whose capture callback came at `callback`.
  void recordAcknowledgement(std::uint64_t at, std::uint64_t callback, std::int64_t bytes, std::int64_t tiles,
                             std::int64_t totalTiles, std::string_view codec, const Stages& stages);

  // Absent while idle.
  std::optional<Progress> progress(std::uint64_t at) const;
  // Ends the running recording, if any, and reports it; absent when idle or when `at` is not
  // after the start. The report covers every recorded event, even one later than `at`, and at
  // most an hour.
  std::optional<PerformanceRecordingReport> finish(std::uint64_t at, std::string reason);

 private:
  class Window;

  mutable std::mutex lock_;  // guards window_; never held while a report is built
  std::unique_ptr<Window> window_;
};

}  // namespace olvani
