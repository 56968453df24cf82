// The Host's pacing of automatic connection attempts: back off after failures, start afresh
// when a link changes or a connection succeeds.
#pragma once

#include <cstdint>

namespace olvani {

struct AutomaticConnectionPolicy {
  static constexpr int maximumFailures = 5;
  static constexpr std::uint64_t firstDelay = 250'000'000;  // doubles per failure, up to 4 s

  bool enabled = false;
  int failures = 0;
  std::uint64_t retryAt = 0;  // uptime nanoseconds; 0 = at once

  explicit AutomaticConnectionPolicy(bool enabled) : enabled(enabled) {}

  void pause() { *this = AutomaticConnectionPolicy(false); }
  void resume() { *this = AutomaticConnectionPolicy(true); }
  void linkChanged() { failures = 0, retryAt = 0; }
  void connected() { failures = 0, retryAt = 0; }
  bool canAttempt(std::uint64_t now) const { return enabled && now >= retryAt; }
  void failed(std::uint64_t now);
};

}  // namespace olvani
