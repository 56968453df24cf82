/*
 * Builds one full and one partial exact-tile packet per panel size, keeps them for the life of the
 * process, and replays them under rising frame ids. The replay goes either straight into a decoder
 * or through a Host session, where the caller's callbacks pace the sends. Callers copy the cached
 * packets before stamping ids into them. Send times are stored by id - 1, which lets the latency
 * step pair them with the acknowledgement times.
 */
#include "bench/engine/HostFrames.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "bench/codec/DesktopPicture.h"
#include "platform/dispatch/Uptime.h"
#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/TileEncoder.h"

namespace olvani::bench {
namespace {

// Both packets come from one encoder, full first, so the second encode is a change against the
// first.
ExactTilePackets makePackets(PanelSize size) {
  const int width = size.width, height = size.height;
  ExactTilePackets made;
  auto pixels =
      size == PanelSize::fiveK
          ? fiveKPicture().pixels
          : DesktopPicture::make(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)).pixels;
  TileEncoder encoder;
  const auto encode = [&](std::uint64_t id) {
    return encoder
        .encode(reinterpret_cast<const std::uint8_t*>(pixels.data()), width * 4, width, height, id, false, 0, false)
        ->packet;
  };
  made.full = encode(1);
  for (std::uint16_t tile : movedWindowTiles()) {
    // The window's place on the 5K picture, which lies inside the smaller panel too.
    const int x0 = tile % 40 * 128, y0 = tile / 40 * 64;
    for (int y = y0; y < y0 + 64; ++y) {
      // Flipping the top bit of the three low bytes changes every pixel of the tile.
      for (int x = x0; x < x0 + 128; ++x) pixels[std::size_t(y) * width + x] ^= 0x00808080;
    }
  }
  made.partial = encode(2);
  return made;
}

}  // namespace

// The lock is held while packets are made, so a second caller waits instead of making them again.
// Entries are never removed, so the reference stays valid.
const ExactTilePackets& exactTilePackets(PanelSize size) {
  static std::mutex lock;
  static std::map<std::pair<int, int>, std::unique_ptr<ExactTilePackets>> made;
  std::lock_guard guard(lock);
  auto& packets = made[{size.width, size.height}];
  if (!packets) packets = std::make_unique<ExactTilePackets>(makePackets(size));
  return *packets;
}

void setFrameID(Bytes& packet, std::uint64_t id) {
  storeBE64(packet.data() + 16, id);
}

// Takes the value at rank share * size, without interpolation: of four values, 0.5 picks the
// third. The clamp covers a share of 1, and an empty list gives 0.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

void decodeFrames(benchmark::State& state, bool partialUpdates, PanelSize size) {
  DesktopDecoder decoder;
  Bytes full = exactTilePackets(size).full;
  Bytes partial = exactTilePackets(size).partial;
  std::uint64_t id = 1;
  decoder.decode(full);  // the baseline, and the decoder's buffers
  for (auto _ : state) {
    Bytes& packet = partialUpdates ? partial : full;
    setFrameID(packet, ++id);
    benchmark::DoNotOptimize(decoder.decode(packet));
  }
  state.SetItemsProcessed(state.iterations());
}

std::optional<SentFrames> sendFrames(benchmark::State& state, platform::DispatchQueue& queue, Peer& host,
                                     bool partialUpdates, const Acknowledging& acks, PanelSize size,
                                     std::size_t inFlight) {
  Bytes full = exactTilePackets(size).full;
  Bytes partial = exactTilePackets(size).partial;
  Bytes& measured = partialUpdates ? partial : full;
  SentFrames sent;
  const auto send = [&](Bytes& packet) {
    const std::uint64_t id = sent.sentAt.size() + 1;
    // Waiting for the queue keeps the packet and sentAt from being touched by two threads at once.
    queue.sync([&] {
      setFrameID(packet, id);
      sent.sentAt.push_back(platform::uptimeNanoseconds());
      host.send(Message::frame, packet);  // sealed inside the call, so the buffer is free after it
    });
  };
  const auto ended = [&] {
    state.SkipWithError(("session ended: " + acks.closed()).c_str());
    return std::nullopt;
  };
  send(full);
  if (inFlight < 2 && !acks.acknowledged(1)) return ended();
  send(measured);
  if (!acks.acknowledged(2)) return ended();
  // Two frames are out by now, so first is 2. With two in flight the loop below sends a third; the
  // first iteration then sends the fourth and waits for three acknowledgements.
  sent.first = sent.sentAt.size();
  while (sent.sentAt.size() - sent.first + 1 < inFlight) send(measured);
  for (auto _ : state) {
    send(measured);
    if (!acks.acknowledged(sent.sentAt.size() + 1 - inFlight)) return ended();
  }
  acks.acknowledged(sent.sentAt.size());
  state.SetItemsProcessed(state.iterations());
  return sent;
}

void latencyCounters(benchmark::State& state, const SentFrames& sent, const std::vector<std::uint64_t>& receivedAt,
                     bool partialUpdates, PanelSize size) {
  std::vector<double> latency;
  // Pairing by index relies on acknowledgements arriving in frame order; frames without one are
  // left out.
  for (std::size_t i = sent.first; i < receivedAt.size() && i < sent.sentAt.size(); ++i) {
    latency.push_back(static_cast<double>(receivedAt[i] - sent.sentAt[i]) / 1e6);
  }
  state.counters["ack_ms_median"] = percentile(latency, 0.5);
  state.counters["ack_ms_p99"] = percentile(latency, 0.99);
  const Bytes& packet = partialUpdates ? exactTilePackets(size).partial : exactTilePackets(size).full;
  state.counters["packet_MB"] = static_cast<double>(packet.size()) / 1e6;
}

}  // namespace olvani::bench
