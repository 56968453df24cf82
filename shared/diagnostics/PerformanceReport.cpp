/*
 * Converts performance records to JSON and back, and writes a whole report as readable text. The
 * public methods are thin: toJson and fromJson hand over to the write and read functions above
 * them, which nest as the records do and pass a path along for error messages. jsonData wraps the
 * report and its text into one document, and fromJsonData takes the report out of such a document
 * again. Writers and readers must agree on every key, so a field added to one side needs its
 * counterpart on the other.
 */
#include "shared/diagnostics/PerformanceReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <regex>

#include "shared/diagnostics/MeasurementText.h"
#include "shared/diagnostics/PerformanceJson.h"
#include "shared/foundation/CorvelError.h"
#include "shared/foundation/ProductIdentity.h"

namespace olvani {

using performance_json::Fields;
using performance_json::keyOf;
using performance_json::number;
using performance_json::pathOf;

namespace {

using Date = PerformanceRecordingReport::Date;

// "2025-01-31T09:05:00Z": the date's whole second in UTC.
std::string isoDate(Date date) {
  using namespace std::chrono;
  // floor goes to the earlier second also for dates before 1970, where a plain cast would round
  // towards zero; the time of day below is therefore never negative. Fractions of a second are
  // lost, so a report read back starts on a whole second.
  const auto second = floor<seconds>(date);
  const auto day = floor<days>(second);
  const year_month_day ymd{day};
  // What is left after the whole days, split into hours, minutes and seconds.
  const hh_mm_ss time{second - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The internet date-time form without fractions of a second: a date, a time and "Z" or an offset
// of hours and minutes. Anything else is not a date of these documents.
std::optional<Date> parseIsoDate(const std::string& text) {
  using namespace std::chrono;
  // Groups 1 to 3 are the date, 4 to 6 the time, 7 the whole zone, and 8 to 10 the sign, hours and
  // minutes of an offset, which are unmatched when the zone is "Z". Being static, the expression
  // is compiled once.
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  // stoi cannot fail on the groups it is used for, since each is two or four digits. Groups 9 and
  // 10 may be read only when the zone is not "Z", as an empty text would make it throw.
  const auto field = [&m](int i) { return std::stoi(m[i].str()); };
  const year_month_day ymd{year{field(1)}, month{static_cast<unsigned>(field(2))},
                           day{static_cast<unsigned>(field(3))}};
  // The pattern checks only digits; ok() refuses days that the calendar lacks, such as 2025-02-30.
  // A leap second written as 60 is refused too.
  if (!ymd.ok() || field(4) > 23 || field(5) > 59 || field(6) > 59) return std::nullopt;
  seconds offset{0};
  if (m[7] != "Z") {
    if (field(9) > 23 || field(10) > 59) return std::nullopt;
    offset = hours{field(9)} + minutes{field(10)};
    if (m[8] == "-") offset = -offset;
  }
  const sys_seconds local = sys_days{ymd} + hours{field(4)} + minutes{field(5)} + seconds{field(6)};
  // An offset says how far local time is ahead of UTC, so it is subtracted: 09:05:00+02:00 becomes
  // 07:05:00 UTC, and 09:05:00-02:00 becomes 11:05:00.
  return time_point_cast<Date::duration>(local - offset);
}

// --- writing

QJsonObject writeCounts(const PerformanceCounts& c) {
  QJsonObject codecs;
  // Codec names become keys of their own object, so the reader has to walk that object instead of
  // asking for fixed names.
  for (const auto& [name, frames] : c.codecFrames) codecs.insert(keyOf(name), qint64{frames});
  return QJsonObject{
      {"captures", qint64{c.captures}},
      {"encoded", qint64{c.encoded}},
      {"unchanged", qint64{c.unchanged}},
      {"coalesced", qint64{c.coalesced}},
      {"refreshes", qint64{c.refreshes}},
      {"acknowledged", qint64{c.acknowledged}},
      {"acknowledgedPayloadBytes", qint64{c.acknowledgedPayloadBytes}},
      {"denseAcknowledgements", qint64{c.denseAcknowledgements}},
      {"codecFrames", codecs},
  };
}

void putOptional(QJsonObject& object, const char* key, const std::optional<double>& value, std::string_view path) {
  // An absent figure leaves its key out, which optionalNumber reads back as absent. A figure that
  // is present but not finite throws.
  if (value) object.insert(key, number(*value, pathOf(path, key)));
}

QJsonObject writeDistribution(const PerformanceDistribution& d, std::string_view path) {
  QJsonObject object{
      {"count", qint64{d.count}},
      {"over25MS", qint64{d.over25MS}},
      {"over50MS", qint64{d.over50MS}},
      {"over100MS", qint64{d.over100MS}},
  };
  // These figures are missing from the JSON of an empty distribution, while the counts above are
  // written even when they are 0.
  putOptional(object, "meanMS", d.meanMS, path);
  putOptional(object, "p50MS", d.p50MS, path);
  putOptional(object, "p95MS", d.p95MS, path);
  putOptional(object, "p99MS", d.p99MS, path);
  putOptional(object, "maximumMS", d.maximumMS, path);
  return object;
}

QJsonObject writeNumbers(const std::map<std::string, double, std::less<>>& values, std::string_view path) {
  QJsonObject object;
  // The path is extended by the entry's name, so an error points at the one stage whose figure is
  // not finite.
  for (const auto& [name, value] : values) object.insert(keyOf(name), number(value, pathOf(path, name)));
  return object;
}

QJsonObject writeInterval(const PerformanceInterval& i, std::string_view path) {
  QJsonObject object{
      {"offsetSeconds", qint64{i.offsetSeconds}},
      {"durationSeconds", number(i.durationSeconds, pathOf(path, "durationSeconds"))},
      {"counts", writeCounts(i.counts)},
      {"captureFPS", number(i.captureFPS, pathOf(path, "captureFPS"))},
      {"gpuAcknowledgedFPS", number(i.gpuAcknowledgedFPS, pathOf(path, "gpuAcknowledgedFPS"))},
      {"payloadGbitPerSecond", number(i.payloadGbitPerSecond, pathOf(path, "payloadGbitPerSecond"))},
      {"stageMeansMS", writeNumbers(i.stageMeansMS, pathOf(path, "stageMeansMS"))},
      {"stageMaximaMS", writeNumbers(i.stageMaximaMS, pathOf(path, "stageMaximaMS"))},
  };
  // Both keys are missing for a second without acknowledgements.
  putOptional(object, "callbackToACKMeanMS", i.callbackToACKMeanMS, path);
  putOptional(object, "callbackToACKMaximumMS", i.callbackToACKMaximumMS, path);
  return object;
}

QJsonObject writeReport(const PerformanceRecordingReport& r, std::string_view path) {
  QJsonObject metadata;
  for (const auto& [key, value] : r.metadata) metadata.insert(keyOf(key), QString::fromStdString(value));
  QJsonObject timings;
  for (const auto& [name, distribution] : r.timings) {
    // With the path "recording", the figures of captureCallbackGap are reported under
    // "recording.timings.captureCallbackGap".
    timings.insert(keyOf(name), writeDistribution(distribution, pathOf(pathOf(path, "timings"), name)));
  }
  QJsonArray timeline;
  for (std::size_t i = 0; i < r.timeline.size(); ++i) {
    // The array keeps the order of the intervals, and the index in the path matches the one the
    // reader uses in its messages.
    timeline.append(writeInterval(r.timeline[i], pathOf(path, "timeline[" + std::to_string(i) + "]")));
  }
  QJsonArray notes;
  for (const auto& note : r.notes) notes.append(QString::fromStdString(note));
  return QJsonObject{
      {"schemaVersion", qint64{r.schemaVersion}},
      {"metadata", metadata},
      {"startedAt", QString::fromStdString(isoDate(r.startedAt))},
      {"durationSeconds", number(r.durationSeconds, pathOf(path, "durationSeconds"))},
      {"stopReason", QString::fromStdString(r.stopReason)},
      {"counts", writeCounts(r.counts)},
      {"timings", timings},
      {"timeline", timeline},
      {"notes", notes},
  };
}

// --- reading

PerformanceCounts readCounts(const Fields& f) {
  // Every counter is required, so a document that lacks one is refused instead of being read as 0.
  PerformanceCounts c;
  c.captures = f.integer("captures");
  c.encoded = f.integer("encoded");
  c.unchanged = f.integer("unchanged");
  c.coalesced = f.integer("coalesced");
  c.refreshes = f.integer("refreshes");
  c.acknowledged = f.integer("acknowledged");
  c.acknowledgedPayloadBytes = f.integer("acknowledgedPayloadBytes");
  c.denseAcknowledgements = f.integer("denseAcknowledgements");
  const Fields codecs = f.object("codecFrames");
  // Names are taken as they come; a codec name that this program does not know is kept with its
  // count. An empty object gives an empty map.
  for (auto it = codecs.raw().begin(); it != codecs.raw().end(); ++it) {
    const std::string name = it.key().toStdString();
    c.codecFrames[name] = Fields::integerValue(it.value(), codecs.pathOf(name));
  }
  return c;
}

PerformanceDistribution readDistribution(const Fields& f) {
  PerformanceDistribution d;
  d.count = f.integer("count");
  // A missing or null figure becomes absent, the counterpart of putOptional; the counts have to be
  // there.
  d.meanMS = f.optionalNumber("meanMS");
  d.p50MS = f.optionalNumber("p50MS");
  d.p95MS = f.optionalNumber("p95MS");
  d.p99MS = f.optionalNumber("p99MS");
  d.maximumMS = f.optionalNumber("maximumMS");
  d.over25MS = f.integer("over25MS");
  d.over50MS = f.integer("over50MS");
  d.over100MS = f.integer("over100MS");
  return d;
}

std::map<std::string, double, std::less<>> readNumbers(const Fields& f) {
  std::map<std::string, double, std::less<>> values;
  for (auto it = f.raw().begin(); it != f.raw().end(); ++it) {
    const std::string name = it.key().toStdString();
    // Each entry must be a finite number; one bad entry throws and no part of the map is returned.
    values[name] = Fields::numberValue(it.value(), f.pathOf(name));
  }
  return values;
}

PerformanceInterval readInterval(const Fields& f) {
  PerformanceInterval i;
  i.offsetSeconds = f.integer("offsetSeconds");
  i.durationSeconds = f.number("durationSeconds");
  // f.object extends the path, so a bad counter in the fourth interval is reported as
  // "recording.timeline[3].counts.captures" when a whole export is read.
  i.counts = readCounts(f.object("counts"));
  i.captureFPS = f.number("captureFPS");
  i.gpuAcknowledgedFPS = f.number("gpuAcknowledgedFPS");
  i.payloadGbitPerSecond = f.number("payloadGbitPerSecond");
  i.callbackToACKMeanMS = f.optionalNumber("callbackToACKMeanMS");
  i.callbackToACKMaximumMS = f.optionalNumber("callbackToACKMaximumMS");
  // The two stage maps must be present even when they are empty, as the writer puts them into
  // every interval.
  i.stageMeansMS = readNumbers(f.object("stageMeansMS"));
  i.stageMaximaMS = readNumbers(f.object("stageMaximaMS"));
  return i;
}

PerformanceRecordingReport readReport(const Fields& f) {
  PerformanceRecordingReport r;
  r.schemaVersion = f.integer("schemaVersion");
  const Fields metadata = f.object("metadata");
  // Metadata keys are free, but each value has to be a string; a number is refused and not
  // converted.
  for (auto it = metadata.raw().begin(); it != metadata.raw().end(); ++it) {
    const std::string key = it.key().toStdString();
    r.metadata[key] = Fields::textValue(it.value(), metadata.pathOf(key));
  }
  // text() has already refused a missing date or one that is not a string, so only the form of the
  // text is left to judge.
  const std::optional<Date> startedAt = parseIsoDate(f.text("startedAt"));
  if (!startedAt) {
    throw CorvelError("Performance JSON holds a date that is not ISO 8601 at \"" + f.pathOf("startedAt") + "\".");
  }
  r.startedAt = *startedAt;
  r.durationSeconds = f.number("durationSeconds");
  r.stopReason = f.text("stopReason");
  r.counts = readCounts(f.object("counts"));
  const Fields timings = f.object("timings");
  for (auto it = timings.raw().begin(); it != timings.raw().end(); ++it) {
    const std::string name = it.key().toStdString();
    // An entry that is not an object fails here with its own name in the path, before any of its
    // figures are read.
    r.timings[name] = readDistribution(Fields::objectValue(it.value(), timings.pathOf(name)));
  }
  // The array must exist but may be empty.
  const QJsonArray timeline = f.array("timeline");
  for (qsizetype i = 0; i < timeline.size(); ++i)
    r.timeline.push_back(readInterval(f.element(timeline, "timeline", i)));
  const QJsonArray notes = f.array("notes");
  for (qsizetype i = 0; i < notes.size(); ++i) {
    // Notes are plain strings, not objects, so f.element cannot read them and the indexed path is
    // built here.
    r.notes.push_back(Fields::textValue(notes.at(i), f.pathOf("notes[" + std::to_string(i) + "]")));
  }
  return r;
}

// --- text

double perSecond(std::int64_t count, double seconds) {
  // The division is done in double, so a count below the number of seconds keeps its fraction: 5
  // updates in 10 s are 0.5. Reports made by a recording have a duration above zero.
  return static_cast<double>(count) / seconds;
}

std::string codecLine(const PerformanceCounts& counts) {
  std::string line = "Acknowledged codecs: ";
  bool first = true;
  // The map is sorted, so the names appear in the same order in every report. Without
  // acknowledgements only the label remains.
  for (const auto& [name, frames] : counts.codecFrames) {
    if (!first) line += ", ";
    first = false;
    line += name + ": " + std::to_string(frames);
  }
  return line;
}

// The acknowledgement rates of the whole seconds, when the timeline has any.
std::optional<std::string> wholeSecondLine(const std::vector<PerformanceInterval>& timeline) {
  std::vector<double> rates;
  std::int64_t silent = 0;
  for (const auto& interval : timeline) {
    // Leaves out the partial last second, whose rate would rest on a fraction of a second; the
    // margin allows for rounding. A recording of 2.5 s contributes its first two seconds.
    if (interval.durationSeconds < 0.999999) continue;
    rates.push_back(interval.gpuAcknowledgedFPS);
    if (interval.counts.acknowledged == 0) ++silent;
  }
  // A recording shorter than a second has no rates, and front() and back() below need at least
  // one.
  if (rates.empty()) return std::nullopt;
  // Sorting puts the minimum first and the maximum last, and the median is read by position. With
  // an even number it is the lower of the middle two: for 0, 30, 58 and 60 the index is 1 and the
  // median 30.
  std::sort(rates.begin(), rates.end());
  return "Whole-second GPU ACK rate: min " + fixed(rates.front(), 0) + " / median " +
         fixed(rates[(rates.size() - 1) / 2], 0) + " / max " + fixed(rates.back(), 0) + " updates/s; " +
         std::to_string(silent) + " seconds with zero ACKs";
}

std::optional<std::string> timingLine(const std::string& name, const PerformanceDistribution& d) {
  // A histogram summary sets these five together or not at all, so an empty timing gets no line.
  // The test also covers distributions read from JSON, where a single figure may be missing, and
  // keeps the dereferences below valid.
  if (!d.meanMS || !d.p50MS || !d.p95MS || !d.p99MS || !d.maximumMS) return std::nullopt;
  return name + ": mean " + fixed(*d.meanMS, 2) + " / p50 " + fixed(*d.p50MS, 2) + " / p95 " + fixed(*d.p95MS, 2) +
         " / p99 " + fixed(*d.p99MS, 2) + " / max " + fixed(*d.maximumMS, 2) + " (n=" + std::to_string(d.count) +
         "; >50 ms=" + std::to_string(d.over50MS) + "; >100 ms=" + std::to_string(d.over100MS) + ")";
}

}  // namespace

// The empty path makes error messages start at this record: "codecFrames.BC7", without the names
// of the records around it.
QJsonObject PerformanceCounts::toJson() const {
  return writeCounts(*this);
}

PerformanceCounts PerformanceCounts::fromJson(const QJsonObject& object) {
  // Throws CorvelError at the first missing key or wrong type; keys that the record does not know
  // are ignored.
  return readCounts(Fields(object, ""));
}

QJsonObject PerformanceDistribution::toJson() const {
  return writeDistribution(*this, "");
}

PerformanceDistribution PerformanceDistribution::fromJson(const QJsonObject& object) {
  return readDistribution(Fields(object, ""));
}

QJsonObject PerformanceInterval::toJson() const {
  return writeInterval(*this, "");
}

PerformanceInterval PerformanceInterval::fromJson(const QJsonObject& object) {
  return readInterval(Fields(object, ""));
}

QJsonObject PerformanceRecordingReport::toJson() const {
  // jsonData calls writeReport with "recording" instead, because there the report sits one level
  // deeper.
  return writeReport(*this, "");
}

PerformanceRecordingReport PerformanceRecordingReport::fromJson(const QJsonObject& object) {
  return readReport(Fields(object, ""));
}

const std::vector<std::string>& PerformanceRecordingReport::standardNotes() {
  // Built on first use and kept until the program ends, so the returned reference stays valid. A
  // report copies the notes, and reading one back takes the notes from its document, not from
  // here.
  static const std::vector<std::string> notes{
      "GPU ACKs confirm receiver GPU work completed; they are not panel presentation timestamps or physical "
      "input-to-photon latency. Cursor latency is not measured.",
      "A static desktop can produce few or no updates. Zero-ACK seconds and gaps are not automatically stalls. A "
      "24/30 fps video does not require 60 distinct frames each second.",
      "Coalesced captures are older pending captures replaced with a newer capture, not measured lost video frames. "
      "Quality refreshes may encode without a new capture.",
      "Counters use event time in the same recording window. In-flight frames at either boundary can make capture, "
      "encode and ACK counts differ.",
      "Percentiles use every observation in bounded histograms, with at most 2% or 0.05 ms upward quantization. "
      "Means, maxima and counts are not sampled.",
      "Timing stages overlap and must not be added together. Callback-to-ACK includes return travel. Socket writes "
      "measure kernel acceptance, not remote delivery.",
      "Payload throughput excludes protocol, encryption, TCP and USB overhead; it is not a cable speed test.",
      "BC7 and BC1 preserve resolution but compress colour lossily; codec counts and the timeline expose "
      "motion-quality changes.",
      "Only performance counters, supplied notes and setup metadata are recorded. No screen images, sound, typed "
      "text, browsing history or keys are collected.",
  };
  return notes;
}

std::string PerformanceRecordingReport::text() const {
  std::vector<std::string> lines;
  lines.push_back(ProductIdentity::name + " performance recording");
  // The activity gets a line near the top, under its own label, and is skipped in the loop below
  // so that it does not appear twice.
  const auto activity = metadata.find("activity");
  lines.push_back("Activity: " + (activity != metadata.end() ? activity->second : std::string("Everyday use")));
  lines.push_back("Started: " + isoDate(startedAt));
  lines.push_back("Duration: " + fixed(durationSeconds, 2) + " seconds \u2022 ended: " + stopReason);
  // The remaining metadata follows in key order, one line for each entry.
  for (const auto& [key, value] : metadata) {
    if (key != "activity") lines.push_back(key + ": " + value);
  }
  // An empty string becomes a blank line between sections when the lines are joined.
  lines.emplace_back();
  // Means over the whole duration, the partial last second included, unlike the whole-second line
  // further down.
  lines.push_back("Complete captures: " + fixed(perSecond(counts.captures, durationSeconds), 2) +
                  "/s \u2022 encoded updates: " + fixed(perSecond(counts.encoded, durationSeconds), 2) +
                  "/s \u2022 GPU-acknowledged updates: " + fixed(perSecond(counts.acknowledged, durationSeconds), 2) +
                  "/s");
  lines.push_back("Captured " + std::to_string(counts.captures) + " \u2022 encoded " + std::to_string(counts.encoded) +
                  " \u2022 acknowledged " + std::to_string(counts.acknowledged));
  lines.push_back("Unchanged captures omitted " + std::to_string(counts.unchanged) +
                  " \u2022 older pending captures replaced " + std::to_string(counts.coalesced) +
                  " \u2022 quality refreshes " + std::to_string(counts.refreshes));
  const double payload = static_cast<double>(counts.acknowledgedPayloadBytes);
  // The rate uses decimal gigabits and the total binary mebibytes: 125,000,000 bytes in 10 s read
  // as 0.100 Gbit/s and 119.21 MiB.
  lines.push_back("Acknowledged payload: " + fixed(payload * 8 / durationSeconds / 1e9, 3) + " Gbit/s mean \u2022 " +
                  fixed(payload / 1048576, 2) + " MiB total");
  lines.push_back(codecLine(counts));
  lines.push_back("Dense updates (at least 25% of tiles changed): " + std::to_string(counts.denseAcknowledgements));
  // Left out entirely when the timeline holds no whole second.
  if (auto line = wholeSecondLine(timeline)) lines.push_back(std::move(*line));
  lines.emplace_back();
  lines.push_back("Timing distributions (milliseconds; percentiles cover the whole recording):");
  for (const auto& [name, distribution] : timings) {
    // Timings without figures are skipped, so the heading above may stand alone.
    if (auto line = timingLine(name, distribution)) lines.push_back(std::move(*line));
  }
  lines.emplace_back();
  lines.push_back("How to read this report:");
  // Uses the notes stored in this report, so one that was read from a document shows the notes it
  // was saved with.
  for (const auto& note : notes) lines.push_back("\u2022 " + note);

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before every line but the first, so the text ends without a line break.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Bytes PerformanceRecordingReport::jsonData() const {
  // The summary repeats the recording as text for people who open the document; reading takes the
  // figures from "recording" alone. A figure that is not finite throws before any bytes are made.
  const QJsonObject document{
      {"recording", writeReport(*this, "recording")},
      {"summary", QString::fromStdString(text())},
  };
  const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Indented);
  return Bytes(json.begin(), json.end());
}

PerformanceRecordingReport PerformanceRecordingReport::fromJsonData(ByteView data) {
  QJsonParseError error;
  // fromRawData wraps the caller's bytes without copying them, so data must stay valid while the
  // document is parsed.
  const QJsonDocument document = QJsonDocument::fromJson(
      QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())), &error);
  if (error.error != QJsonParseError::NoError) {
    throw CorvelError("Performance JSON could not be read: " + error.errorString().toStdString() + ".");
  }
  // Valid JSON may also be an array at the top. The empty path selects the message about the top
  // level.
  if (!document.isObject()) performance_json::wrongType("");
  const Fields exported(document.object(), "");
  // Called only for its check: a document whose summary is missing or is not a string is refused.
  // The text itself is not compared with the figures.
  exported.text("summary");
  // The nested object brings the prefix "recording" along, so read errors show the same paths that
  // jsonData uses when writing.
  return readReport(exported.object("recording"));
}

}  // namespace olvani
