/*
 * Gathers bytes sent and frames acknowledged, and turns them into a line of rates and percentiles.
 * Each event is counted in both the current interval and the total; line clears the first, while
 * the total grows for summary.
 */
#include "tools/host/StreamStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace olvani::host {

void StreamStatistics::sent(std::size_t wireBytes) {
  current_.bytes += wireBytes;
  total_.bytes += wireBytes;
}

void StreamStatistics::acknowledged(const FrameAcknowledgement& ack, std::uint64_t sentAt, std::uint64_t receivedAt) {
  // The times are unsigned, so a reversed pair would wrap to a huge number; it counts as 0
  // instead.
  const double latency = receivedAt >= sentAt ? static_cast<double>(receivedAt - sentAt) / 1e6 : 0.0;
  for (Interval* interval : {&current_, &total_}) {
    ++interval->frames;
    interval->latency.push_back(latency);
    // Frames without timings still count for rate and latency.
    if (ack.hasTimings) {
      interval->decode.push_back(static_cast<double>(ack.decodeNanoseconds) / 1e6);
      interval->render.push_back(static_cast<double>(ack.renderNanoseconds) / 1e6);
    }
  }
}

double StreamStatistics::percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 10 values, a share of 0.5 gives rank 5 and 0.99 gives rank 10. A share of 0 is raised to
  // rank 1.
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

std::string StreamStatistics::describe(const Interval& interval, double seconds) {
  // Avoids dividing by zero.
  const double span = seconds > 0 ? seconds : 1;
  char text[200];
  std::snprintf(text, sizeof text,
                "%.1f frames/s  %.1f MB/s  ack %.1f ms median, %.1f ms p99  decode %.1f ms  render %.1f ms",
                static_cast<double>(interval.frames) / span, static_cast<double>(interval.bytes) / 1e6 / span,
                percentile(interval.latency, 0.5), percentile(interval.latency, 0.99), percentile(interval.decode, 0.5),
                percentile(interval.render, 0.5));
  return text;
}

std::string StreamStatistics::line(double seconds) {
  std::string text = describe(current_, seconds);
  current_ = {};
  return text;
}

std::string StreamStatistics::summary(double seconds) const {
  return std::to_string(total_.frames) + " frames in " + std::to_string(static_cast<int>(std::lround(seconds))) +
         " s: " + describe(total_, seconds);
}

}  // namespace olvani::host
