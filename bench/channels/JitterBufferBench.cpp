// The jitter buffer on the output's real-time path: one read of a 512-frame block at 48 kHz,
// with the time of the read alone and the allocations it makes (there must be none), beside
// the write of one packet on the receiver's side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "bench/support/AllocationCount.h"
#include "bench/support/BenchMain.h"
#include "shared/channels/AudioJitterBuffer.h"

namespace {

std::uint64_t readAllocations = 0;
bool readMeasured = false;

}  // namespace

namespace olvani {
namespace {

constexpr int rate = 48'000;

AudioPacket tonePacket() {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < AudioPacket::maximumFrames; ++i) {
    const auto value = static_cast<std::int16_t>(std::lround(16'000 * std::sin(2 * std::numbers::pi * i / 64.0)));
    samples.push_back(value);
    samples.push_back(value);
  }
  return AudioPacket(false, 0.7, rate, 40, 0, std::move(samples));
}

// Reads blocks of state.range(0) frames from a buffer kept at its target: before each read the
// block's frames are written (outside the measured time), as the receiver does between reads.
void BM_JitterRead(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const std::uint64_t beforeSetUp = olvani::bench::allocationCount();
  AudioJitterBuffer buffer;
  buffer.setSoftwareVolume(true);  // the gain ramp too: the longest path
  AudioPacket packet = tonePacket();
  std::vector<float> left(frames), right(frames);
  std::uint64_t next = 0;
  auto feed = [&](int count) {
    for (int written = 0; written < count; written += AudioPacket::maximumFrames) {
      packet.firstFrame = next;
      buffer.write(packet);
      next += AudioPacket::maximumFrames;
    }
  };
  feed(2'048);
  buffer.read(left.data(), right.data(), 0);  // primed
  if (olvani::bench::allocationCount() == beforeSetUp) {
    state.SkipWithError("allocations are not counted: the set-up's own went unseen");
    return;
  }
  std::uint64_t counted = 0;
  for (auto _ : state) {
    feed(frames);
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t before = olvani::bench::allocationCount();
    buffer.read(left.data(), right.data(), frames);
    const std::uint64_t after = olvani::bench::allocationCount();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    counted += after - before;
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  readAllocations += counted;
  readMeasured = true;
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
  state.counters["underruns"] = static_cast<double>(buffer.snapshot().underruns);
}
BENCHMARK(BM_JitterRead)->Arg(512)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One packet of 256 frames placed in the ring, as the receiver's queue does it.
void BM_JitterWrite(benchmark::State& state) {
  AudioJitterBuffer buffer;
  AudioPacket packet = tonePacket();
  std::uint64_t next = 0;
  for (auto _ : state) {
    packet.firstFrame = next;
    buffer.write(packet);
    next += AudioPacket::maximumFrames;
  }
}
BENCHMARK(BM_JitterWrite)->Unit(benchmark::kMicrosecond);

const bool figures = [] {
  bench::addFigure(
      "jitter-read-allocs",
      []() -> std::optional<double> {
        if (!readMeasured) return std::nullopt;
        return static_cast<double>(readAllocations);
      },
      "<=", 0);
  return true;
}();

}  // namespace
}  // namespace olvani

OLVANI_BENCHMARK_MAIN()
