// The performance report's text and JSON: the text rules on a table of reports, a JSON round
// trip, the exact document of one fixed report, and the documents that writing or reading refuses.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "shared/diagnostics/PerformanceRecording.h"
#include "shared/diagnostics/PerformanceReport.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using Report = PerformanceRecordingReport;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A distribution with every figure; over25 counts are not printed.
PerformanceDistribution figures(std::int64_t count, double value, std::int64_t over50, std::int64_t over100) {
  // The values are positional and depend on the order in which the fields are declared: the count,
  // five figures from mean to maximum, then the three threshold counts.
  return {count, value, value, value, value, value, 0, over50, over100};
}

Report::Date date(int y, unsigned m, unsigned d, std::chrono::seconds time) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + time;
}

// The rates are derived from the counts and the duration, as in a recorded interval: 30
// acknowledgements in 0.5 s give 60 per second. With no acknowledgements the codecs, latencies and
// stages stay empty, which is how a quiet second looks.
PerformanceInterval interval(std::int64_t offset, double duration, std::int64_t acknowledged) {
  PerformanceInterval i;
  i.offsetSeconds = offset;
  i.durationSeconds = duration;
  i.counts.acknowledged = acknowledged;
  i.counts.captures = acknowledged + 1;
  i.counts.acknowledgedPayloadBytes = acknowledged * 5924;
  if (acknowledged > 0) i.counts.codecFrames = {{"BC7", acknowledged}};
  i.captureFPS = static_cast<double>(acknowledged + 1) / duration;
  i.gpuAcknowledgedFPS = static_cast<double>(acknowledged) / duration;
  i.payloadGbitPerSecond = static_cast<double>(acknowledged) * 5924 * 8 / duration / 1e9;
  if (acknowledged > 0) {
    i.callbackToACKMeanMS = 20.5;
    i.callbackToACKMaximumMS = 75.5;
    // One third has no exact decimal form, so the round trip holds only if the JSON keeps enough
    // digits to restore the same double.
    i.stageMeansMS = {{"encode", 3.25}, {"viewerDecode", 1.0 / 3}};
    i.stageMaximaMS = {{"encode", 9.0}, {"viewerDecode", 2.75}};
  }
  return i;
}

// A report built field by field: its text is written out below in full, and its JSON is kept in
// data/fixed-performance-report.json.
Report fixedReport() {
  Report r;
  // The capital in "Viewer" matters for the order of the text: upper case sorts before lower case,
  // so the line comes before "build".
  r.metadata = {{"activity", "Scrolling a long page"}, {"build", "dev"}, {"Viewer", "5120 \u00d7 2880 on en5"}};
  r.startedAt = date(2025, 1, 31, 9h + 5min);
  r.durationSeconds = 4.5;
  r.stopReason = "Stopped by the user.";
  r.counts = {.captures = 250,
              .encoded = 230,
              .unchanged = 20,
              .coalesced = 3,
              .refreshes = 2,
              .acknowledged = 177,
              .acknowledgedPayloadBytes = 1'048'576,
              .denseAcknowledgements = 40,
              .codecFrames = {{"CPU tiles", 7}, {"BC7", 170}}};
  // The "encode" entry has no observations. The text leaves it out, while the JSON keeps it with
  // its four counts alone.
  r.timings = {
      {"callbackToGPUAcknowledgement",
       {.count = 177,
        .meanMS = 21.438,
        .p50MS = 19.5,
        .p95MS = 40.25,
        .p99MS = 61,
        .maximumMS = 75.5,
        .over25MS = 12,
        .over50MS = 3,
        .over100MS = 0}},
      {"encode", {}},
  };
  // The acknowledgements add up to the 177 above, but the captures do not: the intervals hold 182
  // and the counts 250. The text and JSON tests rely on such a report being accepted as it stands.
  r.timeline = {interval(0, 1, 60), interval(1, 1, 0), interval(2, 1, 58), interval(3, 1, 59), interval(4, 0.5, 0)};
  r.notes = Report::standardNotes();
  return r;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // std::getline does not show whether the last line ended in a newline. The extra empty line
  // makes a trailing newline visible to the comparisons.
  if (!text.empty() && text.back() == '\n') lines.emplace_back();
  return lines;
}

TEST(PerformanceReportText, FixedReportReadsInFull) {
  // The rates divide by the 4.5 s: 250 / 4.5 is 55.56, 230 / 4.5 is 51.11 and 177 / 4.5 is 39.33.
  // The ACK line uses the whole seconds alone, with rates of 0, 58, 59 and 60. The lower middle of
  // the four is 58, and the final half second is left out, so one second with zero ACKs is
  // reported and not two.
  std::string expected =
      "Olvani performance recording\n"
      "Activity: Scrolling a long page\n"
      "Started: 2025-01-31T09:05:00Z\n"
      "Duration: 4.50 seconds \u2022 ended: Stopped by the user.\n"
      "Viewer: 5120 \u00d7 2880 on en5\n"
      "build: dev\n"
      "\n"
      "Complete captures: 55.56/s \u2022 encoded updates: 51.11/s \u2022 GPU-acknowledged updates: 39.33/s\n"
      "Captured 250 \u2022 encoded 230 \u2022 acknowledged 177\n"
      "Unchanged captures omitted 20 \u2022 older pending captures replaced 3 \u2022 quality refreshes 2\n"
      "Acknowledged payload: 0.002 Gbit/s mean \u2022 1.00 MiB total\n"
      "Acknowledged codecs: BC7: 170, CPU tiles: 7\n"
      "Dense updates (at least 25% of tiles changed): 40\n"
      "Whole-second GPU ACK rate: min 0 / median 58 / max 60 updates/s; 1 seconds with zero ACKs\n"
      "\n"
      "Timing distributions (milliseconds; percentiles cover the whole recording):\n"
      "callbackToGPUAcknowledgement: mean 21.44 / p50 19.50 / p95 40.25 / p99 61.00 / max 75.50 (n=177; >50 ms=3; "
      ">100 ms=0)\n"
      "\n"
      "How to read this report:";
  // The newline goes before each note, so the text ends without one.
  for (const auto& note : Report::standardNotes()) expected += "\n\u2022 " + note;
  EXPECT_EQ(fixedReport().text(), expected);
}

// Each case changes the fixed report and names lines that must then be present, in this order
// and next to each other, and lines that must be absent.
struct TextCase {
  const char* name;
  std::function<void(Report&)> change;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

bool containsRun(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
  // The run must appear as adjacent lines, which is how the cases pin both order and the absence
  // of anything in between. An empty run is always found in a text that has lines.
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

TEST(PerformanceReportText, FollowsItsRulesForEachKindOfReport) {
  const TextCase cases[] = {
      {"no activity",
       [](Report& r) { r.metadata.erase("activity"); },
       {"Activity: Everyday use", "Started: 2025-01-31T09:05:00Z"},
       {"Activity: Scrolling a long page"}},
      {"activity only once",
       [](Report& r) {
         // The activity has its own line at the top and must not be repeated among the other
         // metadata, where "zone" follows the duration directly.
         r.metadata = {{"activity", "Video"}, {"zone", "a"}};
       },
       {"Activity: Video", "Started: 2025-01-31T09:05:00Z", "Duration: 4.50 seconds \u2022 ended: Stopped by the user.",
        "zone: a", ""},
       {"activity: Video"}},
      {"metadata in code-point order",
       [](Report& r) {
         // The order is that of the code points, not of a dictionary: "Z" comes before "_", which
         // comes before "a", and the accented letter follows all of ASCII.
         r.metadata = {{"\u00e9t\u00e9", "1"}, {"Zed", "2"}, {"alpha", "3"}, {"_", "4"}};
       },
       {"Zed: 2", "_: 4", "alpha: 3", "\u00e9t\u00e9: 1", ""},
       {}},
      {"start date in UTC without fractions",
       [](Report& r) { r.startedAt = date(1999, 12, 31, 23h + 59min + 59s) + 999ms; },
       {"Started: 1999-12-31T23:59:59Z"},
       {}},
      {"empty timeline",
       [](Report& r) { r.timeline.clear(); },
       {"Dense updates (at least 25% of tiles changed): 40", "",
        "Timing distributions (milliseconds; percentiles cover the whole recording):"},
       {}},
      {"only a partial first second",
       [](Report& r) {
         r.durationSeconds = 0.5;
         // No interval here is a whole second, so the ACK rate line is dropped and the blank line
         // follows the dense updates directly.
         r.timeline = {interval(0, 0.5, 30)};
       },
       {"Dense updates (at least 25% of tiles changed): 40", "",
        "Timing distributions (milliseconds; percentiles cover the whole recording):"},
       {}},
      {"two whole seconds take the lower middle",
       [](Report& r) {
         // A duration of 0.999999 still counts as a whole second; without that tolerance the
         // minimum would be 61. With two values the median is the lower one, 59, and not their
         // mean.
         r.timeline = {interval(0, 1, 61), interval(1, 0.999999, 59)};
       },
       {"Whole-second GPU ACK rate: min 59 / median 59 / max 61 updates/s; 0 seconds with zero ACKs"},
       {}},
      {"no codecs",
       [](Report& r) { r.counts.codecFrames.clear(); },
       {"Acknowledged codecs: ", "Dense updates (at least 25% of tiles changed): 40"},
       {}},
      {"timings in code-point order, those without figures left out",
       [](Report& r) {
         PerformanceDistribution partial = figures(3, 1, 0, 0);
         // One missing figure is enough to drop the whole line, even though the count is 3 and the
         // other figures are present.
         partial.maximumMS.reset();
         r.timings = {{"send", figures(2, 1, 0, 0)}, {"Encode", figures(1, 120, 1, 1)}, {"partial", partial}};
       },
       {"Timing distributions (milliseconds; percentiles cover the whole recording):",
        "Encode: mean 120.00 / p50 120.00 / p95 120.00 / p99 120.00 / max 120.00 (n=1; >50 ms=1; >100 ms=1)",
        "send: mean 1.00 / p50 1.00 / p95 1.00 / p99 1.00 / max 1.00 (n=2; >50 ms=0; >100 ms=0)", "",
        "How to read this report:"},
       {}},
      {"no notes", [](Report& r) { r.notes.clear(); }, {"", "How to read this report:"}, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh report, so one change does not carry over into the next.
    Report report = fixedReport();
    c.change(report);
    const std::string text = report.text();
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_TRUE(containsRun(lines, c.present)) << c.name << "\n" << text;
    for (const auto& line : c.absent) {
      EXPECT_EQ(std::find(lines.begin(), lines.end(), line), lines.end()) << c.name << ": " << line;
    }
    EXPECT_NE(text.back(), '\n') << c.name;
  }
}

// A file that cannot be opened gives no bytes and no error, so the caller has to check for an
// empty result.
Bytes fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

TEST(PerformanceReportJson, FixedReportIsWrittenExactly) {
  const Bytes json = fixedReport().jsonData();
  const Bytes expected = fileBytes(OLVANI_DIAGNOSTICS_DATA "/fixed-performance-report.json");
  ASSERT_FALSE(expected.empty());
  if (json != expected) {
    // The written document goes to the working directory when it differs, so that it can be
    // compared with the expected file.
    std::ofstream("fixed-performance-report.actual.json", std::ios::binary)
        .write(reinterpret_cast<const char*>(json.data()), static_cast<std::streamsize>(json.size()));
  }
  // Comparing inside EXPECT_TRUE makes a failure print the message instead of the bytes of both
  // documents.
  EXPECT_TRUE(json == expected) << "the written document is in fixed-performance-report.actual.json";

  const std::string text(json.begin(), json.end());
  EXPECT_LT(text.find("\"recording\""), text.find("\"summary\"")) << "keys are sorted";
  // Qt returns an empty object for a key that is missing or not an object, so a lost "encode"
  // entry would show up below as an empty list of keys.
  const QJsonObject encode = QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())))
                                 .object()["recording"]
                                 .toObject()["timings"]
                                 .toObject()["encode"]
                                 .toObject();
  EXPECT_EQ(encode.keys(), (QStringList{"count", "over100MS", "over25MS", "over50MS"}))
      << "a timing without observations has no figures";
}

PerformanceRecordingReport recordedReport() {
  const int streamObject = 0;
  constexpr std::uint64_t ms = 1'000'000;
  constexpr std::uint64_t start = 100'000'000 * ms;  // a day and more after the clock's zero
  PerformanceRecording recorder;
  // The quotes, backslash, newline and accented letter in this value need escaping or encoding in
  // JSON and must come back unchanged.
  recorder.begin(&streamObject, start, date(2024, 2, 29, 23h + 59min + 58s),
                 {{"activity", "Scrolling"}, {"host", "test \"quoted\" \\ slash / \u00e9\n"}});
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Frames are 17 ms apart, and the extra 0 to 6 ns keep the gaps from being whole milliseconds.
    // The drift never reorders events, so all 200 frames are counted.
    const std::uint64_t at = start + i * 17 * ms + i % 7;
    recorder.recordCapture(&streamObject, at, i % 5 == 0);
    recorder.recordEncode(at + ms, i % 9 != 0, i % 50 == 0);
    recorder.recordAcknowledgement(at + 9 * ms, at, 20'000 + static_cast<std::int64_t>(i) * 313, 100, 1800,
                                   i % 3 ? "BC7" : "CPU tiles",
                                   {{"encode", 0.1 * static_cast<double>(i)}, {"send", 1e-9 * static_cast<double>(i)}});
  }
  // The acknowledgement itself is accepted and lies in second 5, but its latency is measured from
  // reading 0. The histogram refuses it, which leaves that timing at 200 observations instead of
  // 201.
  recorder.recordAcknowledgement(start + 5500 * ms, 0, 1, 1, 1, "BC1", {});  // its latency is above a day
  // The 6.5 s and 3 ns make seven intervals, the last one partial and without acknowledgements.
  return *recorder.finish(start + 6500 * ms + 3, "The Viewer went away.");
}

TEST(PerformanceReportJson, ReadsBackWhatItWrote) {
  // The default report covers the empty case: no metadata, timings, timeline or notes.
  for (const Report& report : {recordedReport(), fixedReport(), Report{}}) {
    const Bytes json = report.jsonData();
    EXPECT_EQ(Report::fromJsonData(json), report) << std::string(json.begin(), json.end());
  }
  const Report recorded = recordedReport();
  // These checks guard the test data itself. If the recording lost its quiet last second or its
  // refused latency, the round trip would still pass but cover less.
  ASSERT_EQ(recorded.timeline.size(), 7u);
  EXPECT_FALSE(recorded.timeline[6].callbackToACKMeanMS) << "the round trip covers absent figures";
  EXPECT_EQ(recorded.timings.at("callbackToGPUAcknowledgement").count, 200);
}

TEST(PerformanceReportJson, EachRecordReadsBackAlone) {
  const Report report = fixedReport();
  EXPECT_EQ(PerformanceCounts::fromJson(report.counts.toJson()), report.counts);
  // The empty "encode" entry takes the path on which the optional figures are absent; intervals 1
  // and 4 do the same for the latencies.
  for (const auto& [name, distribution] : report.timings) {
    EXPECT_EQ(PerformanceDistribution::fromJson(distribution.toJson()), distribution) << name;
  }
  for (const auto& interval : report.timeline) {
    EXPECT_EQ(PerformanceInterval::fromJson(interval.toJson()), interval) << interval.offsetSeconds;
  }
  EXPECT_EQ(Report::fromJson(report.toJson()), report);
}

// Returns the message of the refusal, or an empty string when the report could be written. The
// bytes are dropped, as just the outcome matters.
std::string writeError(const Report& report) {
  try {
    report.jsonData();
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "";
}

TEST(PerformanceReportJson, AFigureThatIsNotFiniteFailsTheWrite) {
  // JSON has no form for NaN or infinity, so the write must fail as a whole. The message locates
  // the figure by joining keys with dots and putting array positions in brackets, counted from 0.
  const std::pair<const char*, std::function<void(Report&)>> cases[] = {
      {"recording.durationSeconds", [](Report& r) { r.durationSeconds = infinity; }},
      {"recording.timeline[1].captureFPS", [](Report& r) { r.timeline[1].captureFPS = nan; }},
      {"recording.timeline[4].payloadGbitPerSecond", [](Report& r) { r.timeline[4].payloadGbitPerSecond = -infinity; }},
      {"recording.timeline[0].stageMeansMS.encode", [](Report& r) { r.timeline[0].stageMeansMS["encode"] = nan; }},
      {"recording.timeline[2].callbackToACKMaximumMS",
       [](Report& r) { r.timeline[2].callbackToACKMaximumMS = infinity; }},
      {"recording.timings.callbackToGPUAcknowledgement.p99MS",
       [](Report& r) { r.timings["callbackToGPUAcknowledgement"].p99MS = nan; }},
  };
  for (const auto& [path, change] : cases) {
    Report report = fixedReport();
    change(report);
    EXPECT_EQ(writeError(report), "Performance JSON cannot hold the figure at \"" + std::string(path) +
                                      "\" because it is not a finite number.");
  }
  PerformanceDistribution distribution;
  distribution.count = 1;
  distribution.meanMS = nan;
  // A record converted on its own applies the same check, without the report around it.
  EXPECT_THROW(distribution.toJson(), CorvelError);
}

// The fixed report's document with one value replaced or (without a value) removed; the path's
// parts name object keys, or array positions in arrays.
QJsonValue edited(const QJsonValue& value, QStringList path, const std::optional<QJsonValue>& replacement) {
  // The path is a copy, so taking a part off does not affect the caller. Each level consumes one
  // part, and the path must not be empty on entry.
  const QString part = path.takeFirst();
  if (value.isArray()) {
    QJsonArray array = value.toArray();
    // A part that is not a number reads as 0 and would quietly edit the first element.
    const qsizetype index = part.toLongLong();
    if (path.isEmpty()) {
      // The cast gives both branches of the conditional the type void, which removeAt returns.
      replacement ? void(array[index] = *replacement) : array.removeAt(index);
    } else {
      // Qt's JSON types are values, so the changed child is a copy and has to be stored back at
      // each level. For "recording/counts/captures" that happens twice on the way up.
      array[index] = edited(array[index], path, replacement);
    }
    return array;
  }
  QJsonObject object = value.toObject();
  if (path.isEmpty()) {
    // Assigning to a key that does not exist adds it, which is how the unknown "comment" key gets
    // into a document further down.
    replacement ? void(object[part] = *replacement) : object.remove(part);
  } else {
    object[part] = edited(object[part], path, replacement);
  }
  return object;
}

// The path is split at slashes, so a key that contains one cannot be reached.
Bytes editedDocument(const QString& path, const std::optional<QJsonValue>& replacement) {
  const Bytes json = fixedReport().jsonData();
  const QJsonDocument document = QJsonDocument::fromJson(
      QByteArray(reinterpret_cast<const char*>(json.data()), static_cast<qsizetype>(json.size())));
  // Qt writes the changed document in its own layout, so these tests also need the reader to be
  // independent of the writer's formatting.
  const QByteArray changed = QJsonDocument(edited(document.object(), path.split('/'), replacement).toObject()).toJson();
  return Bytes(changed.begin(), changed.end());
}

// An empty result means that the document was read; the report itself is dropped.
std::string readError(ByteView json) {
  try {
    Report::fromJsonData(json);
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "";
}

TEST(PerformanceReportJson, ReadingRefusesMissingKeysAndWrongTypes) {
  struct Case {
    QString path;
    std::optional<QJsonValue> value;
    std::string message;
  };
  const std::string lacks = "Performance JSON lacks ";
  const std::string wrong = "Performance JSON holds a value of the wrong type at ";
  // Paths use slashes on the way in, while the messages use dots and brackets. Counts must be
  // whole numbers in the 64-bit range: 1.5 is refused, and so is 1e19, which is above the limit of
  // about 9.2e18. A null is a wrong type for a required figure such as durationSeconds, though an
  // optional one accepts it. Dates with a fraction, an impossible day or no "T" and zone are
  // refused as well.
  const Case cases[] = {
      {"summary", std::nullopt, lacks + "\"summary\"."},
      {"recording", std::nullopt, lacks + "\"recording\"."},
      {"recording/counts", std::nullopt, lacks + "\"recording.counts\"."},
      {"recording/startedAt", std::nullopt, lacks + "\"recording.startedAt\"."},
      {"recording/notes", std::nullopt, lacks + "\"recording.notes\"."},
      {"recording/timeline/1/counts/codecFrames", std::nullopt,
       lacks + "\"recording.timeline[1].counts.codecFrames\"."},
      {"recording/timeline/0/stageMaximaMS", std::nullopt, lacks + "\"recording.timeline[0].stageMaximaMS\"."},
      {"recording/timings/encode/over50MS", std::nullopt, lacks + "\"recording.timings.encode.over50MS\"."},
      {"summary", QJsonValue(5), wrong + "\"summary\"."},
      {"recording/schemaVersion", QJsonValue("1"), wrong + "\"recording.schemaVersion\"."},
      {"recording/counts/captures", QJsonValue(1.5), wrong + "\"recording.counts.captures\"."},
      {"recording/counts/acknowledged", QJsonValue(1e19), wrong + "\"recording.counts.acknowledged\"."},
      {"recording/counts/codecFrames/BC7", QJsonValue("170"), wrong + "\"recording.counts.codecFrames.BC7\"."},
      {"recording/durationSeconds", QJsonValue("4.5"), wrong + "\"recording.durationSeconds\"."},
      {"recording/durationSeconds", QJsonValue(QJsonValue::Null), wrong + "\"recording.durationSeconds\"."},
      {"recording/metadata/activity", QJsonValue(3), wrong + "\"recording.metadata.activity\"."},
      {"recording/metadata", QJsonArray(), wrong + "\"recording.metadata\"."},
      {"recording/timeline", QJsonObject(), wrong + "\"recording.timeline\"."},
      {"recording/timeline/2", QJsonValue(2), wrong + "\"recording.timeline[2]\"."},
      {"recording/timeline/0/callbackToACKMeanMS", QJsonValue("20"),
       wrong + "\"recording.timeline[0].callbackToACKMeanMS\"."},
      {"recording/timeline/0/stageMeansMS/encode", QJsonValue(true),
       wrong + "\"recording.timeline[0].stageMeansMS.encode\"."},
      {"recording/timings/encode", QJsonValue(0), wrong + "\"recording.timings.encode\"."},
      {"recording/notes/2", QJsonValue(true), wrong + "\"recording.notes[2]\"."},
      {"recording/startedAt", QJsonValue(0), wrong + "\"recording.startedAt\"."},
      {"recording/startedAt", QJsonValue("2025-01-31T09:05:00.250Z"),
       "Performance JSON holds a date that is not ISO 8601 at \"recording.startedAt\"."},
      {"recording/startedAt", QJsonValue("2025-02-30T09:05:00Z"),
       "Performance JSON holds a date that is not ISO 8601 at \"recording.startedAt\"."},
      {"recording/startedAt", QJsonValue("2025-01-31 09:05:00"),
       "Performance JSON holds a date that is not ISO 8601 at \"recording.startedAt\"."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readError(editedDocument(c.path, c.value)), c.message) << c.path.toStdString();
  }
  EXPECT_EQ(readError(asBytes("[1, 2]")), "Performance JSON holds a value of the wrong type at its top level.");
  // Only the opening of the message is checked, so the words after the colon may change freely.
  EXPECT_TRUE(readError(asBytes("{\"summary\": ")).starts_with("Performance JSON could not be read: "));
}

TEST(PerformanceReportJson, ReadingAcceptsWhatTheRecordsAllow) {
  const Report fixed = fixedReport();
  // Leaving the key out and writing null must both lead to this report.
  Report withoutMean = fixed;
  withoutMean.timeline[0].callbackToACKMeanMS.reset();
  Report earlier = fixed;
  // An offset is converted to UTC: 09:05 at +01:00 is 08:05Z, one hour before the fixed start.
  earlier.startedAt -= 1h;
  Report whole = fixed;
  // JSON does not separate whole numbers from fractions, so a plain 4 must be accepted where a
  // figure is expected.
  whole.durationSeconds = 4;

  // The unknown key is expected to change nothing, so a document with additional keys still reads
  // as the same report.
  const std::tuple<const char*, QString, std::optional<QJsonValue>, Report> cases[] = {
      {"an optional figure left out", "recording/timeline/0/callbackToACKMeanMS", std::nullopt, withoutMean},
      {"an optional figure as null", "recording/timeline/0/callbackToACKMeanMS", QJsonValue(QJsonValue::Null),
       withoutMean},
      {"a date with an offset", "recording/startedAt", QJsonValue("2025-01-31T09:05:00+01:00"), earlier},
      {"a whole number for a figure", "recording/durationSeconds", QJsonValue(4), whole},
      {"a key the report does not know", "recording/comment", QJsonValue("hello"), fixed},
  };
  for (const auto& [name, path, value, expected] : cases) {
    EXPECT_EQ(Report::fromJsonData(editedDocument(path, value)), expected) << name;
  }
}

}  // namespace
}  // namespace olvani
