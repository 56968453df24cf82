/*
 * Reads the monotonic clock and joins seconds and nanoseconds into one count: 1.5 s gives
 * 1'500'000'000.
 */
#include "platform/dispatch/Uptime.h"

#include <time.h>

namespace olvani::platform {

std::uint64_t uptimeNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace olvani::platform
