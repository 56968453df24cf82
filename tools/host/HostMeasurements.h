// The test Host's measurements, fed from its stream's events on the Host's queue: the live
// figures printed once a second, a performance recording and a frozen-activity measurement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "shared/diagnostics/LivePerformance.h"
#include "shared/diagnostics/PerformanceRecording.h"
#include "shared/diagnostics/ScrollingMeasurement.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/Message.h"
#include "tools/host/HostStreamer.h"

namespace olvani::host {

// What a frame packet says of itself.
struct PacketFacts {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t tiles = 0;       // tiles the packet carries
  std::int64_t totalTiles = 0;  // tiles of the picture
  std::string codec;            // "CPU tiles", "GPU blocks", "BC7" or "BC1"

  // Nothing for a packet too short or of another format.
  static std::optional<PacketFacts> of(ByteView packet);
};

class HostMeasurements {
 public:
  // Measurements follow the captures of `stream`, the picture source.
  explicit HostMeasurements(CaptureStream stream) : stream_(stream), live_(0) {}

  // Starts the live figures' first period.
  void startLive(std::uint64_t now) { live_ = LivePerformanceWindow(now); }
  // Starts a performance recording; throws CorvelError when one runs.
  void record(std::uint64_t now, const std::map<std::string, std::string, std::less<>>& metadata);
  // Starts a frozen-activity measurement; throws CorvelError for a length it refuses.
  void measureFrozen(std::uint64_t now, std::uint64_t duration);

  void encoded(std::uint64_t id, const PictureTimes& times, const std::optional<Bytes>& packet);
  void acknowledged(const FrameAcknowledgement& ack, std::uint64_t sentAt, std::uint64_t receivedAt);

  // "59.8 frames/s  812.3 Mbit/s  processing 12.1 ms  1920 × 1080 CPU tiles" for the period
  // since the previous line.
  std::string liveLine(std::uint64_t now);

  std::optional<PerformanceRecordingReport> finishRecording(std::uint64_t now, std::string reason) {
    return recording_.finish(now, std::move(reason));
  }
  // Nothing while the measurement's window has not run out; it goes on then.
  std::optional<ScrollingReport> finishFrozen(std::uint64_t now) { return frozen_.finish(now); }

 private:
  struct Frame {
    PictureTimes times;
    PacketFacts facts;
    std::int64_t bytes = 0;
  };

  CaptureStream stream_;
  PerformanceRecording recording_;
  ScrollingMeasurement frozen_;
  LivePerformanceWindow live_;
  std::map<std::uint64_t, Frame> frames_;  // sent and not yet acknowledged, by frame id
  PerformanceRecording::Stages stages_;    // kept, so recording a frame allocates nothing
};

}  // namespace olvani::host
