// The test Host's live figures: one line per second, and a summary at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/link/Message.h"

namespace olvani::host {

// Collects the frames sent and acknowledged; confined to one queue (no lock).
class StreamStatistics {
 public:
  void sent(std::size_t wireBytes);
  void acknowledged(const FrameAcknowledgement& ack, std::uint64_t sentAt, std::uint64_t receivedAt);

  // "59.8 frames/s  121.4 MB/s  ack 12.1 ms median, 19.8 ms p99  decode 3.2 ms  render 6.0 ms"
  // for what happened since the previous line, over `seconds`; then starts a new interval.
  std::string line(double seconds);
  // The same figures over the whole run.
  std::string summary(double seconds) const;
  std::uint64_t acknowledgedFrames() const { return total_.frames; }

  // The value below which `share` (0 to 1) of the values lie: the nearest-rank percentile of
  // the sorted values; 0 for none.
  static double percentile(std::vector<double> values, double share);

 private:
  struct Interval {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::vector<double> latency;  // milliseconds
    std::vector<double> decode;
    std::vector<double> render;
  };
  static std::string describe(const Interval& interval, double seconds);

  Interval current_;
  Interval total_;
};

}  // namespace olvani::host
