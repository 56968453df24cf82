/*
 * Works out when the next attempt may start after a failure.
 */
#include "shared/link/AutomaticConnectionPolicy.h"

#include <algorithm>
#include <limits>

namespace olvani {

void AutomaticConnectionPolicy::failed(std::uint64_t now) {
  if (!enabled) return;
  failures = std::min(failures + 1, maximumFailures);
  std::uint64_t delay = firstDelay << (failures - 1);
  std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because now + delay could wrap round to an early time.
  retryAt = now > largest - delay ? largest : now + delay;
}

}  // namespace olvani
