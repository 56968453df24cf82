// The recorder and the frozen-activity measurement fed from several threads at once, as a Host's
// capture, encode and acknowledgement threads do; run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "shared/diagnostics/PerformanceRecording.h"
#include "shared/diagnostics/ScrollingMeasurement.h"

namespace olvani {
namespace {

constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t start = 100 * second;
constexpr int threads = 4;
constexpr int perThread = 2000;

const int streamObject = 0;

// Threads record at equal times, the second half of each after every thread has done its first
// half, so that no event is ignored for arriving after a later one of another thread, and every
// count of the report is known.
TEST(MeasurementThreads, EveryEventOfSeveralThreadsIsCountedOnce) {
  PerformanceRecording recorder;
  recorder.begin(&streamObject, start, std::chrono::system_clock::time_point{}, {{"activity", "threads"}});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) ASSERT_TRUE(recorder.progress(start + second));
  });
  std::barrier halfway(threads);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&recorder, &halfway, t] {
      PerformanceRecording::Stages stages{{"encode", 1}, {"send", 0.5}, {"thread" + std::to_string(t), 2}};
      for (int i = 0; i < perThread; ++i) {
        if (i == perThread / 2) halfway.arrive_and_wait();
        const std::uint64_t at = start + (i < perThread / 2 ? 0 : second);
        recorder.recordCapture(&streamObject, at, i % 2 == 0);
        recorder.recordEncode(at + static_cast<std::uint64_t>(i), i % 4 != 0, false);
        recorder.recordAcknowledgement(at, start, 1000, 10, 100, t % 2 ? "BC7" : "BC1", stages);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  const auto report = recorder.finish(start + 2 * second, "done");
  ASSERT_TRUE(report);
  const std::int64_t total = threads * perThread;
  EXPECT_EQ(report->counts.captures, total);
  EXPECT_EQ(report->counts.coalesced, total / 2);
  EXPECT_EQ(report->counts.encoded + report->counts.unchanged, total);
  EXPECT_EQ(report->counts.acknowledged, total);
  EXPECT_EQ(report->counts.acknowledgedPayloadBytes, total * 1000);
  EXPECT_EQ(report->counts.codecFrames.at("BC7") + report->counts.codecFrames.at("BC1"), total);
  EXPECT_EQ(report->timings.at("encode").count, total);
  EXPECT_EQ(report->timings.at("thread0").count, perThread);
  ASSERT_EQ(report->timeline.size(), 2u);
  EXPECT_EQ(report->timeline[0].counts.acknowledged, total / 2);
  EXPECT_EQ(report->timeline[1].counts.acknowledged, total / 2);
  EXPECT_EQ(report->timings.at("captureCallbackGap").count, total - 1);
}

TEST(MeasurementThreads, AFinishAmidRecordingTakesAConsistentWindow) {
  PerformanceRecording recorder;
  recorder.begin(&streamObject, start, std::chrono::system_clock::time_point{}, {});
  std::atomic<int> recorded{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        recorder.recordAcknowledgement(start + second, start, 1, 1, 1, "BC7", {});
        recorded.fetch_add(1);
      }
    });
  }
  while (recorded.load() < perThread) std::this_thread::yield();
  const auto report = recorder.finish(start + 2 * second, "stopped amid recording");
  for (auto& w : writers) w.join();
  ASSERT_TRUE(report);
  EXPECT_GE(report->counts.acknowledged, perThread);
  EXPECT_EQ(report->timeline[1].counts.acknowledged, report->counts.acknowledged);
  EXPECT_EQ(report->timings.at("callbackToGPUAcknowledgement").count, report->counts.acknowledged);
}

// Slow updates from several threads, each described by a callback that itself records into the
// measurement; the three slowest of all are kept.
TEST(MeasurementThreads, SlowUpdatesFromSeveralThreadsKeepTheSlowestThree) {
  ScrollingMeasurement measurement;
  measurement.begin(&streamObject, start, 60 * second);
  const std::uint64_t at = start + 30 * second;
  std::atomic<int> described{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const int rank = i * threads + t;  // every latency differs
        const std::uint64_t latency = static_cast<std::uint64_t>(rank) * 1000;
        measurement.recordAcknowledgement(at, at - latency, 1, 1, 1, 1, 1, 10, 100, [&, rank] {
          described.fetch_add(1);
          measurement.recordEncode(at, true);
          return std::to_string(rank);
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto report = measurement.finish(start + 60 * second);
  ASSERT_TRUE(report);
  const int total = threads * perThread;
  EXPECT_EQ(report->acknowledged, total);
  EXPECT_EQ(report->encoded, described.load());
  EXPECT_EQ(report->slowUpdates, (std::vector<std::string>{std::to_string(total - 1), std::to_string(total - 2),
                                                           std::to_string(total - 3)}));
}

}  // namespace
}  // namespace olvani
