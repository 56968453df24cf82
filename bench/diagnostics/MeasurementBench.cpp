// What the Host pays for its measurements per acknowledged frame: the recorder's
// recordAcknowledgement with five stage timings, time and allocations per call, in the steady
// state of one second and at 120 frames a second, where a new second's figures start every 120
// calls; the frozen-activity measurement's acknowledgement for comparison.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench/support/AllocationCount.h"
#include "bench/support/BenchMain.h"
#include "shared/diagnostics/PerformanceRecording.h"
#include "shared/diagnostics/ScrollingMeasurement.h"

namespace olvani::bench {
namespace {

constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t start = 10 * second;
const int streamObject = 0;

// Allocations per acknowledgement of the last run of each recorder benchmark, for the figures.
std::optional<double> sameSecondAllocations;
std::optional<double> perSecondAllocations;

// The stage names and values a Host reports, kept in one map whose values it overwrites.
PerformanceRecording::Stages fiveStages() {
  return {{"capture", 0.4}, {"encode", 3.1}, {"send", 0.7}, {"viewerDecode", 1.9}, {"viewerRender", 2.3}};
}

void begin(PerformanceRecording& recorder) {
  recorder.begin(&streamObject, start, std::chrono::system_clock::now(),
                 {{"activity", "benchmark"}, {"display", "5120 x 2880"}});
}

// Every call lands in the same second: the figures exist, nothing is created.
void BM_RecordAcknowledgement_SameSecond(benchmark::State& state) {
  PerformanceRecording recorder;
  begin(recorder);
  PerformanceRecording::Stages stages = fiveStages();
  std::uint64_t at = start + second / 2;
  recorder.recordAcknowledgement(at, at - 9'000'000, 250'000, 400, 1800, "BC7", stages);
  const std::size_t before = allocationCount();
  for (auto _ : state) {
    ++at;
    stages.find("encode")->second = static_cast<double>(at % 97) * 0.1;
    recorder.recordAcknowledgement(at, at - 9'000'000, 250'000, 400, 1800, "BC7", stages);
  }
  sameSecondAllocations = static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
  state.counters["allocs/call"] = *sameSecondAllocations;
}

// 120 frames a second: every 120th call opens a new second. When the hour is used up the
// recording starts over, outside the measured time and allocations.
void BM_RecordAcknowledgement_120PerSecond(benchmark::State& state) {
  PerformanceRecording recorder;
  begin(recorder);
  PerformanceRecording::Stages stages = fiveStages();
  constexpr std::uint64_t frame = second / 120;
  std::uint64_t at = start;
  std::size_t restarts = 0;
  const std::size_t before = allocationCount();
  for (auto _ : state) {
    at += frame;
    if (at >= start + PerformanceRecording::maximumDuration) {
      state.PauseTiming();
      const std::size_t pause = allocationCount();
      benchmark::DoNotOptimize(recorder.finish(at, "restart"));
      begin(recorder);
      at = start + frame;
      restarts += allocationCount() - pause;
      state.ResumeTiming();
    }
    recorder.recordAcknowledgement(at, at - 9'000'000, 250'000, 400, 1800, "BC7", stages);
  }
  perSecondAllocations =
      static_cast<double>(allocationCount() - before - restarts) / static_cast<double>(state.iterations());
  state.counters["allocs/call"] = *perSecondAllocations;
}

void BM_ScrollingAcknowledgement(benchmark::State& state) {
  ScrollingMeasurement measurement;
  measurement.begin(&streamObject, start, ScrollingMeasurement::maximumDuration);
  std::uint64_t at = start;
  const std::size_t before = allocationCount();
  for (auto _ : state) {
    // Stays inside the minute however many iterations run.
    at = start + (at - start + 1) % ScrollingMeasurement::maximumDuration;
    measurement.recordAcknowledgement(at, start, 0.4, 3.1, 1.9, 2.3, 0.7, 400, 250'000);
  }
  state.counters["allocs/call"] =
      static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
}

// The report of a full hour at 120 frames a second, as a Host makes it when a recording ends.
void BM_FinishAnHour(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PerformanceRecording recorder;
    begin(recorder);
    const PerformanceRecording::Stages stages = fiveStages();
    for (std::uint64_t at = start; at < start + PerformanceRecording::maximumDuration; at += second / 120) {
      recorder.recordAcknowledgement(at, at - 9'000'000, 250'000, 400, 1800, "BC7", stages);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(recorder.finish(start + PerformanceRecording::maximumDuration, "hour"));
  }
}

BENCHMARK(BM_RecordAcknowledgement_SameSecond);
BENCHMARK(BM_RecordAcknowledgement_120PerSecond);
BENCHMARK(BM_ScrollingAcknowledgement);
BENCHMARK(BM_FinishAnHour)->Unit(benchmark::kMillisecond)->Iterations(3);

// Within a second an acknowledgement allocates nothing (the count covers every thread of the
// program, hence the small margin); a new second's figures (its bucket, the codec's count and one
// entry per stage) are made once, so at 120 frames a second well under one allocation in ten calls.
const bool figures = [] {
  addFigure(
      "recorder-ack-allocs-same-second", [] { return sameSecondAllocations; }, "<=", 0.001);
  addFigure(
      "recorder-ack-allocs-120-per-second", [] { return perSecondAllocations; }, "<=", 0.1);
  return true;
}();

}  // namespace
}  // namespace olvani::bench

OLVANI_BENCHMARK_MAIN()
