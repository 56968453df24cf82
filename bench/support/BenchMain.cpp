/*
 * Collects ratios and figures in two lists, runs the benchmarks, then prints a line for the
 * entries it has values for. The registering functions only append, so they must be called before
 * runBenchmarks walks the lists. During the run a reporter stores times and error messages under
 * benchmark names, and the ratios are joined to them afterwards by exact name.
 */
#include "bench/support/BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace olvani::bench {

namespace {

struct Ratio {
  std::string name;
  std::vector<std::string> numerators;  // the slowest one's time goes on top
  std::string denominator;              // its time goes below
  std::string op;
  double target;
};

std::vector<Ratio>& ratios() {
  // Built on first use, so a registration made while another source file's statics are being
  // initialized still finds a constructed list.
  static std::vector<Ratio> list;
  return list;
}

struct Figure {
  std::string name;
  std::function<std::optional<double>()> value;
  std::string op;
  double target;
};

std::vector<Figure>& figures() {
  static std::vector<Figure> list;
  return list;
}

// Passes everything to the usual reporter and keeps each run's real time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  std::map<std::string, std::string> skipped;  // why a benchmark did not measure

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) skipped[run.benchmark_name()] = run.error_message;
      // A failed run leaves a message but no time, and one without iterations leaves neither.
      if (run.error_occurred || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        // With repetitions, the median is stored under the run's name without the "_median"
        // suffix, so it replaces the single repetitions' time and registered names still match.
        name = run.run_name.str();
      }
      // Seconds, so two benchmarks with different display units compare rightly.
      times[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

void addRatio(std::string name, std::string ours, std::string reference, std::string op, double target) {
  // Throughput of ours over the reference is the reference's time over ours.
  ratios().push_back({std::move(name), {std::move(reference)}, std::move(ours), std::move(op), target});
}

void addLimitRatio(std::string name, std::string ours, std::vector<std::string> stages, std::string op, double target) {
  ratios().push_back({std::move(name), std::move(stages), std::move(ours), std::move(op), target});
}

void addFigure(std::string name, std::function<std::optional<double>()> value, std::string op, double target) {
  figures().push_back({std::move(name), std::move(value), std::move(op), target});
}

void addTimeRatio(std::string name, std::string numerator, std::string denominator, std::string op, double target) {
  ratios().push_back({std::move(name), {std::move(numerator)}, std::move(denominator), std::move(op), target});
}

int runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& ratio : ratios()) {
    // A ratio whose benchmark could not run here says so, rather than vanishing.
    auto why = reporter.skipped.find(ratio.denominator);
    for (const auto& numerator : ratio.numerators) {
      // The denominator's error is reported first, then that of the first failed numerator in list
      // order.
      if (why == reporter.skipped.end()) why = reporter.skipped.find(numerator);
    }
    if (why != reporter.skipped.end()) {
      std::printf("ratio %s skipped: %s\n", ratio.name.c_str(), why->second.c_str());
      continue;
    }
    std::optional<double> top;
    for (const auto& numerator : ratio.numerators) {
      auto found = reporter.times.find(numerator);
      if (found == reporter.times.end()) {
        // One missing stage drops the whole ratio, since the slowest of the remaining ones could
        // understate the top.
        top.reset();
        break;
      }
      top = std::max(top.value_or(0.0), found->second);
    }
    auto bottom = reporter.times.find(ratio.denominator);
    if (!top || bottom == reporter.times.end() || bottom->second <= 0) continue;
    // Stages of 2 ms and 5 ms against 4 ms below give 0.005 / 0.004, printed as 1.250.
    double value = *top / bottom->second;
    // The empty op is what marks a missing target, because 0 is a valid target number.
    if (ratio.op.empty()) {
      std::printf("ratio %s %.3f target none\n", ratio.name.c_str(), value);
    } else {
      std::printf("ratio %s %.3f target %s %g\n", ratio.name.c_str(), value, ratio.op.c_str(), ratio.target);
    }
  }
  for (const auto& figure : figures()) {
    const auto value = figure.value();
    if (!value) continue;
    if (figure.op.empty()) {
      // %g prints a count such as 3 without decimals, where the ratios above use three.
      std::printf("ratio %s %g target none\n", figure.name.c_str(), *value);
    } else {
      std::printf("ratio %s %g target %s %g\n", figure.name.c_str(), *value, figure.op.c_str(), figure.target);
    }
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  // Targets are only printed, so a missed one still exits with 0; unrecognized arguments exit with
  // 1 before anything runs.
  return 0;
}

}  // namespace olvani::bench
