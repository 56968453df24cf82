// The main of every benchmark program: runs the registered benchmarks and then prints one line
// per ratio, in the form "ratio NAME VALUE target OP NUMBER" (or "target none"), which
// scripts/bench gathers. A ratio compares two benchmarks of the same run: the reference's time
// over ours, so higher is better (for throughput, ours over the reference).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace olvani::bench {

// Registers a ratio of two benchmarks (their full names as printed, e.g. "BM_Seal/16777216").
// op is ">=" or "<=" with a target; an empty op reports the ratio without a target. A ratio
// whose benchmarks did not both run (a filter) is not printed; one whose benchmark stopped with
// an error (say, a facility this machine lacks) is printed as "ratio NAME skipped: REASON".
void addRatio(std::string name, std::string ours, std::string reference, std::string op = "", double target = 0);
// Registers the ratio of ours against the slowest of several stages it is built from (each a
// benchmark of the same run): the slowest stage's time over ours, so 1 means ours runs at the
// speed of its slowest stage.
void addLimitRatio(std::string name, std::string ours, std::vector<std::string> stages, std::string op = "",
                   double target = 0);
// Registers a ratio of times as they are: numerator's time over denominator's (for example a
// decode against memcpy of the same bytes, where lower is better).
void addTimeRatio(std::string name, std::string numerator, std::string denominator, std::string op = "",
                  double target = 0);

// Registers a figure the benchmarks measure themselves (a count, not a time), printed in the
// same form after the ratios; value is read once every benchmark has run, and a figure whose
// value is absent (its benchmark did not run) is not printed.
void addFigure(std::string name, std::function<std::optional<double>()> value, std::string op = "", double target = 0);

int runBenchmarks(int argc, char** argv);

}  // namespace olvani::bench

#define OLVANI_BENCHMARK_MAIN()                      \
  int main(int argc, char** argv) {                  \
    return olvani::bench::runBenchmarks(argc, argv); \
  }
