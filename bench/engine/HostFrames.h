// A Host's frames into a Viewer, shared by the benchmarks that measure the Viewer's side: the
// 5K exact-tile packets, the bare decoder on them, and a session's frames sent one or two in
// flight.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/Peer.h"

namespace olvani::bench {

// A full update of the benchmarks' desktop picture (5K unless another panel is given), and an
// update of a moved window's tiles (180 tiles, 10 % of 5K) against it, both as the Host's
// exact-tile encoder writes them. Made once per size.
struct ExactTilePackets {
  Bytes full;
  Bytes partial;
};
const ExactTilePackets& exactTilePackets(PanelSize size = PanelSize::fiveK);

// Frame ids sit at bytes 16 to 23 of an exact-tile packet.
void setFrameID(Bytes& packet, std::uint64_t id);

double percentile(std::vector<double> values, double share);

// The bare decoder on the same packets, one frame id after the other.
void decodeFrames(benchmark::State& state, bool partialUpdates, PanelSize size = PanelSize::fiveK);

// What a run of frames needs of its caller: `acknowledged(count)` waits until count frames
// were acknowledged and answers false once the session ended (`closed` then says why).
struct Acknowledging {
  std::function<bool(std::size_t)> acknowledged;
  std::function<std::string()> closed;
};

// Frames from a ready Host session, at most `inFlight` (1 or 2) unacknowledged: a full frame and
// one of the measured kind first, outside the measurement (the baseline and the decoder's second
// buffer), then each iteration sends the next frame and waits for the oldest one's
// acknowledgement. Two in flight keep the Viewer busy, as a Host does (its throughput); one in
// flight leaves each frame the Viewer to itself (the time of one frame's own way through).
// Returns the send time of each frame by id - 1 and the index of the first measured frame, or
// nothing (the state then carries the error) when the session ended.
struct SentFrames {
  std::vector<std::uint64_t> sentAt;
  std::size_t first = 0;
};
std::optional<SentFrames> sendFrames(benchmark::State& state, platform::DispatchQueue& queue, Peer& host,
                                     bool partialUpdates, const Acknowledging& acks, PanelSize size = PanelSize::fiveK,
                                     std::size_t inFlight = 2);

// The acknowledgement latency (median, 99th percentile) from the frames' send and
// acknowledgement times, and the packet's size.
void latencyCounters(benchmark::State& state, const SentFrames& sent, const std::vector<std::uint64_t>& receivedAt,
                     bool partialUpdates, PanelSize size = PanelSize::fiveK);

}  // namespace olvani::bench
