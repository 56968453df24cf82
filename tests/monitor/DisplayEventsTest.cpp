/*
 * Checks a log of display events at both of its outlets: the report, which keeps the recent lines
 * with a time stamp, and the system log, which gets its lines through a writer given at
 * construction. Each test makes its own DisplayEvents, adds lines with note() and reads them back
 * through reportLines(). RecordedLog stands behind the writer and must outlive the DisplayEvents
 * that uses it, because the writer holds its address.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "viewer/monitor/DisplayEvents.h"

namespace olvani {
namespace {

// What reached the system log.
struct RecordedLog {
  std::mutex lock;
  std::vector<std::string> entries;
  DisplayEvents::SystemLogWriter writer() {
    return [this](std::string_view text) {
      std::lock_guard guard(lock);
      entries.emplace_back(text);
    };
  }
};

// Drops everything up to the first newline, which is the report's heading, and splits the rest. A
// report without a newline, such as the one for no events, gives an empty list.
std::vector<std::string> reportLines(const DisplayEvents& events) {
  std::vector<std::string> lines;
  std::string report = events.report();
  std::size_t start = report.find('\n');
  while (start != std::string::npos) {
    std::size_t end = report.find('\n', start + 1);
    lines.push_back(report.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    start = end;
  }
  return lines;
}

TEST(DisplayEvents, ReportsNoneYetThenStampedLinesNewestLast) {
  RecordedLog log;
  DisplayEvents events(log.writer());
  EXPECT_EQ(events.report(), "Display events: none yet.");
  events.note("Window level 0 → 103");
  events.note("Menu bar hidden (options 0 → 4106)");
  std::string report = events.report();
  EXPECT_EQ(report.rfind("Display events (newest last):\n", 0), 0u);
  EXPECT_NE(report.back(), '\n');
  auto lines = reportLines(events);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d\d\d  .+)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  // The stamp takes 14 characters: 12 for a time such as 12:34:56.789 and two spaces, so the noted
  // text starts at index 14.
  EXPECT_EQ(lines[0].substr(14), "Window level 0 → 103");
  EXPECT_EQ(lines[1].substr(14), "Menu bar hidden (options 0 → 4106)");
}

TEST(DisplayEvents, KeepsTheNewest300Lines) {
  DisplayEvents events(nullptr);
  for (int i = 1; i <= 301; ++i) events.note("line " + std::to_string(i));
  auto lines = reportLines(events);
  ASSERT_EQ(lines.size(), DisplayEvents::limit);
  EXPECT_EQ(lines.front().substr(14), "line 2");
  EXPECT_EQ(lines.back().substr(14), "line 301");
}

TEST(DisplayEvents, PointerAndRefreshLinesStayOutOfTheSystemLog) {
  struct Case {
    std::string text;
    bool logged;
  };
  // What counts is how a line starts, in exact case: "Pointer" later in the line or in lower case
  // is still logged.
  const std::vector<Case> cases = {
      {"Pointer warp enabled", false},
      {"Pointer", false},
      {"Full picture refresh after a resize", false},
      {"Window frame {{0, 0}, {800, 600}} → {{0, 0}, {1920, 1080}}", true},
      {"A Pointer later in the line", true},
      {"pointer in lower case", true},
  };
  for (const auto& c : cases) {
    RecordedLog log;
    DisplayEvents events(log.writer());
    events.note(c.text);
    EXPECT_EQ(log.entries.size(), c.logged ? 1u : 0u) << c.text;
    if (c.logged && !log.entries.empty()) {
      EXPECT_EQ(log.entries[0], c.text);
    }
    auto lines = reportLines(events);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].substr(14), c.text);
  }
}

TEST(DisplayEvents, ConcurrentNotesAreAllKept) {
  RecordedLog log;
  DisplayEvents events(log.writer());
  // 4 x 60 = 240 lines stay below the limit of 300, so a missing line is a lost one and not an old
  // one dropped.
  constexpr int threads = 4, perThread = 60;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&events, t] {
      for (int i = 0; i < perThread; ++i) events.note("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  std::thread reader([&events] {
    for (int i = 0; i < 50; ++i) (void)events.report();
  });
  for (auto& writer : writers) writer.join();
  reader.join();
  EXPECT_EQ(reportLines(events).size(), std::size_t(threads * perThread));
  EXPECT_EQ(log.entries.size(), std::size_t(threads * perThread));
}

}  // namespace
}  // namespace olvani
