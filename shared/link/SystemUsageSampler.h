// Measures the Viewer's and the computer's processor and memory use between two readings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "shared/link/SystemUsage.h"

namespace olvani {

// Takes readings at creation and at each successful sample; a sample reports the use since the
// previous successful one. Confined to its owner's queue (no lock).
//
// On Linux the figures come from /proc: processor ticks from the "cpu" line of /proc/stat,
// the process's processor time from its CPU-time clock, memory in use as MemTotal minus
// MemAvailable from /proc/meminfo, the process's footprint as its resident size, and pressure
// from the stall averages of /proc/pressure/memory (see the thresholds below).
class SystemUsageSampler {
 public:
  // Cumulative processor ticks of the whole computer, in wrapping 32-bit arithmetic.
  struct CpuTicks {
    std::uint32_t busy = 0;
    std::uint32_t total = 0;
  };
  struct Memory {
    std::uint64_t usedBytes = 0;
    std::uint64_t physicalBytes = 0;
  };

  // Where the readings come from: the system's by default; tests give their own.
  struct Readings {
    std::function<std::uint64_t()> uptimeNanoseconds;
    std::function<std::uint64_t()> processNanoseconds;
    std::function<std::optional<CpuTicks>()> cpuTicks;
    std::function<std::optional<Memory>()> memory;
    std::function<std::optional<std::uint64_t>()> footprintBytes;
    std::function<SystemUsage::Pressure()> pressure;
    double cores = 1;
  };
  static Readings systemReadings();

  // Memory pressure from the kernel's stall averages over the last 10 seconds: "elevated" when
  // some task waited for memory at least this share of the time (reclaim and refaults are
  // slowing work down), "high" when all tasks waited together at least this share (the whole
  // computer stalls on memory). Percentages, as the kernel writes them.
  static constexpr double elevatedSomeAverage = 10.0;
  static constexpr double highFullAverage = 10.0;

  SystemUsageSampler();
  explicit SystemUsageSampler(Readings readings);

  // The use since the previous successful sample (or creation); nothing when a reading fails
  // or no time has passed, and then the earlier readings stay.
  std::optional<SystemUsage> sample();

  // Readers of the /proc texts.
  static std::optional<CpuTicks> parseCpuTicks(std::string_view stat);
  static std::optional<Memory> parseMemory(std::string_view meminfo);
  static SystemUsage::Pressure parsePressure(std::string_view pressure);

 private:
  Readings readings_;
  double cores_ = 1;
  std::uint64_t lastWall_ = 0;
  std::uint64_t lastProcess_ = 0;
  std::optional<CpuTicks> lastTicks_;
};

}  // namespace olvani
