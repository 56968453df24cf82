// The report of one Host-side performance recording and its two outward forms: a text for people
// and a JSON document that carries the text and the figures together and can be read back.
//
// Every record is a plain value. In JSON each record is an object whose keys are its field names;
// an absent optional is left out; keys are sorted; the start date is ISO 8601 in UTC to the
// second. Writing fails on a figure that is not a finite number, which JSON cannot hold, rather
// than writing null in its place. Reading fails on a missing key or a value of the wrong type.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/Bytes.h"

// The JSON forms are Qt objects; only the code that reads or writes them needs Qt's headers.
class QJsonObject;

namespace olvani {

// Events counted over the whole recording or over one second of it.
struct PerformanceCounts {
  std::int64_t captures = 0;   // capture callbacks
  std::int64_t encoded = 0;    // changed updates encoded
  std::int64_t unchanged = 0;  // encodings that found no change, so the capture was omitted
  std::int64_t coalesced = 0;  // captures that replaced older pending captures
  std::int64_t refreshes = 0;  // quality refreshes encoded
  std::int64_t acknowledged = 0;
  std::int64_t acknowledgedPayloadBytes = 0;
  std::int64_t denseAcknowledgements = 0;  // a quarter of the tiles or more changed
  // Acknowledgements per codec: "BC7", "BC1", "CPU tiles" or "unknown".
  std::map<std::string, std::int64_t, std::less<>> codecFrames;

  QJsonObject toJson() const;
  static PerformanceCounts fromJson(const QJsonObject& object);
  friend bool operator==(const PerformanceCounts&, const PerformanceCounts&) = default;
};

// The summary of one timing, in milliseconds. The five optional figures are absent when nothing
// was observed.
struct PerformanceDistribution {
  std::int64_t count = 0;
  std::optional<double> meanMS;
  std::optional<double> p50MS;
  std::optional<double> p95MS;
  std::optional<double> p99MS;
  std::optional<double> maximumMS;
  std::int64_t over25MS = 0;
  std::int64_t over50MS = 0;
  std::int64_t over100MS = 0;

  QJsonObject toJson() const;
  static PerformanceDistribution fromJson(const QJsonObject& object);
  friend bool operator==(const PerformanceDistribution&, const PerformanceDistribution&) = default;
};

// The figures of one second of a recording (the last may be shorter).
struct PerformanceInterval {
  std::int64_t offsetSeconds = 0;
  double durationSeconds = 0;
  PerformanceCounts counts;
  double captureFPS = 0;
  double gpuAcknowledgedFPS = 0;
  double payloadGbitPerSecond = 0;               // 10^9 bits per second
  std::optional<double> callbackToACKMeanMS;     // absent without acknowledgements
  std::optional<double> callbackToACKMaximumMS;  // absent without acknowledgements
  std::map<std::string, double, std::less<>> stageMeansMS;
  std::map<std::string, double, std::less<>> stageMaximaMS;

  QJsonObject toJson() const;
  static PerformanceInterval fromJson(const QJsonObject& object);
  friend bool operator==(const PerformanceInterval&, const PerformanceInterval&) = default;
};

struct PerformanceRecordingReport {
  using Date = std::chrono::system_clock::time_point;

  std::int64_t schemaVersion = 1;
  std::map<std::string, std::string, std::less<>> metadata;  // "activity" names what was done
  Date startedAt;                                            // the text and JSON carry it to the whole second
  double durationSeconds = 0;
  std::string stopReason;
  PerformanceCounts counts;
  std::map<std::string, PerformanceDistribution, std::less<>> timings;
  std::vector<PerformanceInterval> timeline;
  std::vector<std::string> notes;

  // The explanations every recorder report carries, in their order.
  static const std::vector<std::string>& standardNotes();

  // The report for people, lines joined by line feeds, none at the end.
  std::string text() const;
  // The pretty-printed document {"recording": the report, "summary": its text}. Throws
  // CorvelError when a figure is not a finite number.
  Bytes jsonData() const;
  // Reads a document that jsonData wrote. Throws CorvelError when it is not JSON or the report
  // lacks a key or holds a value of the wrong type.
  static PerformanceRecordingReport fromJsonData(ByteView data);

  QJsonObject toJson() const;
  static PerformanceRecordingReport fromJson(const QJsonObject& object);
  friend bool operator==(const PerformanceRecordingReport&, const PerformanceRecordingReport&) = default;
};

}  // namespace olvani
