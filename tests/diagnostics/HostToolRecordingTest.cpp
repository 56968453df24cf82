// The test Host tool's measurements against the Viewer's engine across the namespaces' cable:
// a recording whose report, written as JSON and text, counts every acknowledgement the tool
// received, the frozen-activity report, and the live figures once a second.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "shared/diagnostics/PerformanceReport.h"
#include "tests/engine/EngineNetnsSupport.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using testing::RenderedFrame;

// A folder of its own for the reports, removed at the end.
struct ReportFolder {
  std::filesystem::path path;
  ReportFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olvani-reports-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ReportFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs the tool in the Host's namespace against a Viewer engine in its own that completes every
// frame at once. Nothing when the namespaces cannot be made here, with the reason in `why`.
std::optional<ToolRun> runAgainstEngine(std::vector<std::string> arguments, std::string& why) {
  auto net = testing::CableNetns::create(false, why);
  if (!net) return std::nullopt;
  ToolRun run;
  testing::EngineUnderTest engine;
  engine.onFrame = [](RenderedFrame& frame) { frame.completion(std::nullopt); };
  engine.make(net->viewer.ns);
  engine.listenOn(net->viewer);
  EXPECT_TRUE(engine.saw("Cable connected. Open Olvani on your Mac; it connects by itself."));
  arguments.insert(arguments.begin(), {OLV_HOST_TOOL, "--interface", "en6", "--size", "640x360"});
  auto tool = net->spawn(net->host.ns, arguments);
  run.status = tool->wait(run.output, 120s);
  engine.shutdown();
  return run;
}

TEST(HostToolRecording, TheReportCountsEveryAcknowledgementTheToolReceived) {
  ReportFolder folder;
  ASSERT_FALSE(folder.path.empty());
  std::string why;
  const auto run =
      runAgainstEngine({"--rate", "120", "--record", "5", "--frozen", "2", "--output", folder.path.string()}, why);
  if (!run) GTEST_SKIP() << why;
  const auto& [status, output] = *run;
  ASSERT_EQ(status, 0) << output;
  // The run's live lines and reports, for whoever reads the test log.
  std::cout << output;

  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match, std::regex(R"((\d+) frames in \d+ s:)"))) << output;
  const std::int64_t received = std::stoll(match[1]);
  EXPECT_GT(received, 0);
  ASSERT_TRUE(
      std::regex_search(output, match, std::regex(R"(Performance report written to (\S+\.json) and (\S+\.txt)\.)")))
      << output;
  const std::string json = fileText(match[1]);
  const std::string text = fileText(match[2]);

  const PerformanceRecordingReport report = PerformanceRecordingReport::fromJsonData(asBytes(json));
  EXPECT_EQ(report.counts.acknowledged, received) << output;
  EXPECT_EQ(text, report.text() + "\n");
  EXPECT_NE(output.find(report.text()), std::string::npos) << "the tool also prints the report";
  EXPECT_EQ(report.stopReason, "The time asked for passed.");
  EXPECT_EQ(report.metadata.at("activity"), "Test Host stream");
  EXPECT_EQ(report.metadata.at("encoder"), "cpu");
  EXPECT_GE(report.durationSeconds, 5.0);
  EXPECT_EQ(report.timeline.size(), static_cast<std::size_t>(std::ceil(report.durationSeconds)));

  std::int64_t acknowledgedInSeconds = 0;
  for (const auto& interval : report.timeline) acknowledgedInSeconds += interval.counts.acknowledged;
  EXPECT_EQ(acknowledgedInSeconds, received);
  EXPECT_EQ(report.counts.codecFrames, (std::map<std::string, std::int64_t, std::less<>>{{"CPU tiles", received}}));
  EXPECT_GE(report.counts.captures, received);
  EXPECT_EQ(report.counts.encoded + report.counts.unchanged, report.counts.captures);
  for (const char* timing :
       {"callbackToGPUAcknowledgement", "capture", "encode", "viewerDecode", "viewerRender", "sentToAcknowledgement"}) {
    ASSERT_TRUE(report.timings.contains(timing)) << timing;
    EXPECT_EQ(report.timings.at(timing).count, received) << timing;
  }
  EXPECT_EQ(report.timings.at("gpuAcknowledgementGap").count, received - 1);

  EXPECT_NE(output.find("Frozen activity measurement \u2014 2.0 seconds"), std::string::npos) << output;
  // The slowest three, slowest first, each with its time from capture to acknowledgement.
  const std::regex slow(R"(\nFrame \d+: (\d+\.\d) ms from capture to acknowledgement; 640 × 360 CPU tiles, )");
  const auto slowest = output.find("Slowest callback-to-ACK updates within this test:");
  ASSERT_NE(slowest, std::string::npos) << output;
  std::vector<double> latencies;
  for (auto it = std::sregex_iterator(output.begin() + static_cast<std::ptrdiff_t>(slowest), output.end(), slow);
       it != std::sregex_iterator(); ++it) {
    latencies.push_back(std::stod((*it)[1]));
  }
  EXPECT_EQ(latencies.size(), 3u) << output;
  EXPECT_TRUE(std::is_sorted(latencies.rbegin(), latencies.rend())) << output;
  EXPECT_TRUE(std::regex_search(
      output, std::regex(R"(\d+\.\d frames/s  \d+\.\d Mbit/s  processing \d+\.\d ms  640 × 360 CPU tiles)")))
      << output;
}

TEST(HostToolRecording, AReportThatCannotBeWrittenFailsTheRun) {
  ReportFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string missing = (folder.path / "missing").string();
  std::string why;
  const auto run = runAgainstEngine({"--record", "1", "--output", missing}, why);
  if (!run) GTEST_SKIP() << why;
  EXPECT_EQ(run->status, 1) << run->output;
  EXPECT_NE(run->output.find("The performance report could not be written to " + missing + "/olvani-performance-"),
            std::string::npos)
      << run->output;
  EXPECT_EQ(run->output.find("Performance report written"), std::string::npos) << run->output;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace olvani
