// A bounded histogram of one timing in milliseconds: 1200 geometric bins, so every observation
// of an hour counts toward its percentiles in fixed memory, at the price of reporting each
// percentile up to one bin (2 %, or 0.05 ms in the first bin) above the exact value.
#pragma once

#include <array>
#include <cstdint>

#include "shared/diagnostics/PerformanceReport.h"

namespace olvani {

class PerformanceHistogram {
 public:
  static constexpr int binCount = 1200;
  // Upper edge of bin 0; bin i ends at firstEdge × growth^i.
  static constexpr double firstEdge = 0.05;
  static constexpr double growth = 1.02;
  // ln 1.02, fixed so that every build puts a value into the same bin.
  static constexpr double logGrowth = 0.01980262729617973;
  // One day: the largest value accepted. It falls into bin 1075.
  static constexpr double largestValue = 86'400'000;

  // The bin a value in 0...largestValue falls into.
  static int binOf(double milliseconds);
  // The largest value bin i holds.
  static double upperEdge(int bin);

  // Offers one value. A value that is not finite, negative or above largestValue changes
  // nothing; -0 counts as 0.
  void add(double milliseconds);
  // Count, mean, p50/p95/p99, maximum and the threshold counts; the optional figures are absent
  // while empty.
  PerformanceDistribution summary() const;

  const std::array<std::int64_t, binCount>& bins() const { return bins_; }
  std::int64_t count() const { return count_; }

 private:
  double percentile(double fraction) const;

  std::array<std::int64_t, binCount> bins_{};
  std::int64_t count_ = 0;
  std::int64_t over25_ = 0;
  std::int64_t over50_ = 0;
  std::int64_t over100_ = 0;
  double sum_ = 0;
  double maximum_ = 0;
};

}  // namespace olvani
