// The monotonic uptime clock: durations and deadlines of the whole system are measured on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace olvani::platform {

// Nanoseconds of monotonic time (CLOCK_MONOTONIC: it does not count time asleep).
std::uint64_t uptimeNanoseconds();
inline double uptimeSeconds() {
  return static_cast<double>(uptimeNanoseconds()) / 1e9;
}
// Milliseconds from one reading of the uptime clock to a later one.
inline double millisecondsBetween(std::uint64_t from, std::uint64_t to) {
  return static_cast<double>(to - from) / 1'000'000.0;
}

// Components that measure time take one of these, so tests can inject a clock; the default
// reads uptimeNanoseconds().
using UptimeSource = std::function<std::uint64_t()>;
inline UptimeSource systemUptime() {
  return [] { return uptimeNanoseconds(); };
}

// A clock for tests that moves only when told.
class ManualClock {
 public:
  explicit ManualClock(std::uint64_t start = 1'000'000'000) : now_(start) {}
  std::uint64_t now() const { return now_.load(); }
  void advance(std::uint64_t nanoseconds) { now_ += nanoseconds; }
  void advanceSeconds(double seconds) { now_ += static_cast<std::uint64_t>(seconds * 1e9); }
  UptimeSource source() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace olvani::platform
