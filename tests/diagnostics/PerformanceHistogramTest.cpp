// The bounded timing histogram: its geometric bins, the values it refuses, and percentiles that
// are never below the exact value and at most one bin above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "shared/diagnostics/PerformanceHistogram.h"

namespace olvani {
namespace {

using H = PerformanceHistogram;

TEST(PerformanceHistogram, EveryBinHoldsWhatLiesBetweenItsEdges) {
  EXPECT_EQ(H::binCount, 1200);
  // The bins grow by 2% from 0.05 ms, so bin 0 ends at 0.05, bin 1 at 0.051 and bin 2 at 0.05202.
  for (int i = 0; i < H::binCount; ++i) {
    ASSERT_DOUBLE_EQ(H::upperEdge(i), 0.05 * std::pow(1.02, i)) << i;
    // The probe sits a relative 1e-12 off the edge. That is far more than the rounding of a double
    // and far less than the 2% width of a bin, so the answer does not hang on how the edge itself
    // was rounded.
    ASSERT_EQ(H::binOf(H::upperEdge(i) * (1 - 1e-12)), i) << "just below the upper edge of bin " << i;
    // The last bin has no neighbour above it; i + 1 would be 1200, one past the last index.
    if (i + 1 < H::binCount) {
      ASSERT_EQ(H::binOf(H::upperEdge(i) * (1 + 1e-12)), i + 1) << "just above bin " << i;
    }
  }
}

TEST(PerformanceHistogram, ValuesAtTheEndsFallIntoTheFirstAndLastBins) {
  struct Case {
    double value;
    int bin;
  };
  // The index is that of the first bin whose upper edge is not below the value. For a day,
  // log(86'400'000 / 0.05) / log(1.02) is about 1074.1, which rounds up to 1075. binOf does no
  // refusing of its own: 1e12 gets an index here, although add turns it away in the next test.
  const Case cases[] = {
      {0, 0},       {-0.0, 0},          {0.001, 0}, {0.05, 0},  // bin 0 holds values up to and including 0.05 ms
      {0.0501, 1},                                              // bin 1 ends at 0.051 ms
      {0.051, 1},   {86'400'000, 1075},                         // the largest value accepted
      {1e12, 1199},                                             // beyond the last edge the index stays on the last bin
  };
  for (const auto& c : cases) EXPECT_EQ(H::binOf(c.value), c.bin) << c.value;
}

TEST(PerformanceHistogram, RefusesWhatIsNotAFiniteDurationOfAtMostADay) {
  H histogram;
  for (double value : {-0.001, -1.0, 86'400'000.001, 1e12, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    histogram.add(value);
  }
  // Comparing the whole summary with a default one also catches a refused value that left the
  // count alone but moved the maximum or a threshold count.
  EXPECT_EQ(histogram.summary(), PerformanceDistribution{});

  // Negative zero is not less than zero, so it passes the check that refuses -0.001.
  histogram.add(-0.0);
  histogram.add(86'400'000);
  const PerformanceDistribution d = histogram.summary();
  EXPECT_EQ(d.count, 2);
  EXPECT_EQ(histogram.bins()[0], 1);
  EXPECT_EQ(histogram.bins()[1075], 1);
  EXPECT_EQ(d.maximumMS, 86'400'000);
  EXPECT_FALSE(std::signbit(*d.p50MS)) << "-0 is counted as 0";
}

TEST(PerformanceHistogram, EmptyHasNoFigures) {
  const PerformanceDistribution d = H().summary();
  EXPECT_EQ(d.count, 0);
  // These are optionals, which are true when they hold any number. A figure reported as 0 would
  // therefore fail here just as 5 would.
  EXPECT_FALSE(d.meanMS || d.p50MS || d.p95MS || d.p99MS || d.maximumMS);
  EXPECT_EQ(d.over25MS + d.over50MS + d.over100MS, 0);
}

TEST(PerformanceHistogram, PercentilesAreCappedAtTheLargestValue) {
  H histogram;
  histogram.add(1);  // its bin ends at 1.0144 ms
  const PerformanceDistribution d = histogram.summary();
  // Without the cap the percentiles would be the bin's edge, 1.0144, and so lie above the maximum
  // of 1.
  EXPECT_EQ(d.p50MS, 1);
  EXPECT_EQ(d.p95MS, 1);
  EXPECT_EQ(d.p99MS, 1);
  EXPECT_EQ(d.meanMS, 1);
  EXPECT_EQ(d.maximumMS, 1);
}

TEST(PerformanceHistogram, ThresholdsCountValuesStrictlyAbove) {
  H histogram;
  // The three counts overlap: 100.25 is in all of them, while 50.0 is over 25 but not over 50.
  // Since 25.0 and 25.001 share bin 314, these counts cannot be taken from the bins and must come
  // from the values themselves.
  for (double value : {25.0, 25.001, 50.0, 50.5, 100.0, 100.25, 3.0}) histogram.add(value);
  const PerformanceDistribution d = histogram.summary();
  EXPECT_EQ(d.over25MS, 5);
  EXPECT_EQ(d.over50MS, 3);
  EXPECT_EQ(d.over100MS, 1);
  EXPECT_DOUBLE_EQ(*d.meanMS, (25.0 + 25.001 + 50.0 + 50.5 + 100.0 + 100.25 + 3.0) / 7);
}

// Random data of several shapes against the exact values of the sorted array: each percentile
// lies at or above the value at rank ceil(q × n) and at most one bin above it.
TEST(PerformanceHistogram, PercentilesStayWithinOneBinOfTheSortedValues) {
  struct Shape {
    const char* name;
    std::size_t count;
    double (*draw)(std::mt19937_64&);
  };
  const Shape shapes[] = {
      {"log-uniform 1 us to 100 s", 20'000,
       [](std::mt19937_64& g) { return std::exp(std::uniform_real_distribution(std::log(0.001), std::log(1e5))(g)); }},
      {"frame times around 8 ms", 7'777,
       [](std::mt19937_64& g) { return std::max(0.0, std::normal_distribution(8.3, 1.5)(g)); }},
      {"mostly tiny with rare stalls", 5'001,
       [](std::mt19937_64& g) {
         // About 50 of the 5'001 draws are stalls, and the p99 rank of 4'951 leaves 50 values
         // above it, so p99 falls close to the jump between the two ranges.
         return std::bernoulli_distribution(0.01)(g) ? std::uniform_real_distribution(100.0, 900.0)(g)
                                                     : std::uniform_real_distribution(0.0, 0.06)(g);
       }},
      {"three values", 3, [](std::mt19937_64& g) { return std::uniform_real_distribution(0.0, 40.0)(g); }},
  };
  // One seeded generator feeds the shapes in turn, so adding or reordering a shape changes the
  // data of those after it.
  std::mt19937_64 generator(21);
  for (const auto& shape : shapes) {
    H histogram;
    std::vector<double> values;
    for (std::size_t i = 0; i < shape.count; ++i) {
      values.push_back(shape.draw(generator));
      histogram.add(values.back());
    }
    std::sort(values.begin(), values.end());
    const PerformanceDistribution d = histogram.summary();
    ASSERT_EQ(d.count, static_cast<std::int64_t>(values.size())) << shape.name;
    EXPECT_EQ(d.maximumMS, values.back()) << shape.name;
    const std::pair<double, std::optional<double>> percentiles[] = {{0.5, d.p50MS}, {0.95, d.p95MS}, {0.99, d.p99MS}};
    for (const auto& [q, reported] : percentiles) {
      // Ranks count from 1: for 5'001 values and q = 0.95 the product is 4750.95, the rank 4751
      // and the index 4750. With three values both p95 and p99 take rank 3, the largest.
      const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
      const double exact = values[rank - 1];
      ASSERT_TRUE(reported) << shape.name;
      EXPECT_GE(*reported, exact) << shape.name << " q=" << q;
      // Bin 0 reaches from 0 to 0.05, so a 2% bound does not hold there: an exact 0.001 may be
      // reported as 0.05. The last factor leaves room for rounding.
      EXPECT_LE(*reported, std::max(exact * 1.02, 0.05) * (1 + 1e-12)) << shape.name << " q=" << q;
    }
  }
}

}  // namespace
}  // namespace olvani
