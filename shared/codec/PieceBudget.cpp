#include "shared/codec/PieceBudget.h"

#include <algorithm>
#include <cstdint>

namespace olvani {

void PieceBudget::confirmed(double milliseconds, bool still) {
  // 64-bit steps, so that a budget set from outside cannot overflow on the way.
  const std::int64_t u = units;
  if (still) {
    if (milliseconds < 60) {
      units = static_cast<int>(std::min<std::int64_t>(3 * u / 2, mostStill));
    } else if (milliseconds > 90) {
      units = u < 722 ? fewest : static_cast<int>(2 * u / 3);
    }
    return;
  }
  const std::int64_t capped = std::min<std::int64_t>(u, most);
  units = static_cast<int>(capped);
  if (milliseconds < 25) {
    units = static_cast<int>(std::min<std::int64_t>(capped, 2420) + fewest);
  } else if (milliseconds > 45) {
    units = 2 * capped < 1443 ? fewest : static_cast<int>(2 * capped / 3);
  }
}

}  // namespace olvani
