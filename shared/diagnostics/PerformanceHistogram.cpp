/*
 * Sorts timings into bins whose width grows by a fixed ratio and reads percentiles back from the
 * running counts. Adding a value updates bins, sum, maximum and threshold counts together, so a
 * summary needs no stored values.
 */
#include "shared/diagnostics/PerformanceHistogram.h"

#include <algorithm>
#include <cmath>

namespace olvani {

int PerformanceHistogram::binOf(double milliseconds) {
  if (!(milliseconds > firstEdge)) return 0;
  // 1 ms gives ln 20 / ln 1.02 = 151.3, so bin 152, which ends at about 1.014 ms.
  const double index = std::ceil(std::log(milliseconds / firstEdge) / logGrowth);
  return static_cast<int>(std::min(index, double{binCount - 1}));
}

double PerformanceHistogram::upperEdge(int bin) {
  return firstEdge * std::pow(growth, bin);
}

void PerformanceHistogram::add(double milliseconds) {
  if (!std::isfinite(milliseconds) || milliseconds < 0 || milliseconds > largestValue) return;
  const double value = milliseconds == 0 ? 0.0 : milliseconds;  // -0 is stored as 0
  bins_[static_cast<std::size_t>(binOf(value))] += 1;
  count_ += 1;
  sum_ += value;
  maximum_ = std::max(maximum_, value);
  if (value > 25) over25_ += 1;
  if (value > 50) over50_ += 1;
  if (value > 100) over100_ += 1;
}

double PerformanceHistogram::percentile(double fraction) const {
  // The rank of the wanted value: 0.95 of 10 values is 9.5, so the tenth smallest.
  const double target = std::ceil(fraction * static_cast<double>(count_));
  std::int64_t seen = 0;
  for (int i = 0; i < binCount; ++i) {
    seen += bins_[static_cast<std::size_t>(i)];
    // The cap keeps a percentile from exceeding the largest value seen: a single 1 ms timing
    // reports 1, not 1.014.
    if (static_cast<double>(seen) >= target) return std::min(upperEdge(i), maximum_);
  }
  return maximum_;
}

PerformanceDistribution PerformanceHistogram::summary() const {
  PerformanceDistribution d;
  d.count = count_;
  d.over25MS = over25_;
  d.over50MS = over50_;
  d.over100MS = over100_;
  if (count_ == 0) return d;
  d.meanMS = sum_ / static_cast<double>(count_);
  d.p50MS = percentile(0.5);
  d.p95MS = percentile(0.95);
  d.p99MS = percentile(0.99);
  d.maximumMS = maximum_;
  return d;
}

}  // namespace olvani
