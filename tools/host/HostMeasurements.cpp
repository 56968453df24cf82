/*
 * Joins the two events of a frame, its encoding and its acknowledgement, into the times that are
 * reported. The first stores the picture's times and the facts from the packet's header under the
 * frame id; the second takes that entry out, works out milliseconds and feeds the recording, the
 * frozen-activity measurement and the live figures. Nothing here is locked, so calls have to come
 * one at a time, as they do on the Host's queue.
 */
#include "tools/host/HostMeasurements.h"

#include <cstring>

#include "shared/codec/formats/TileGeometry.h"
#include "shared/diagnostics/MeasurementText.h"

namespace olvani::host {

std::optional<PacketFacts> PacketFacts::of(ByteView packet) {
  // The three desktop formats open alike: magic, version, format, a byte, a byte, then the width,
  // height, frame id and tile count at the same places.
  if (packet.size() < 28) return std::nullopt;
  PacketFacts facts;
  if (std::memcmp(packet.data(), "WQT2", 4) == 0) {
    facts.codec = "CPU tiles";
  } else if (std::memcmp(packet.data(), "WQG3", 4) == 0) {
    facts.codec = "GPU blocks";
  } else if (std::memcmp(packet.data(), "WQBC", 4) == 0 && (packet[5] == 1 || packet[5] == 7)) {
    // Byte 5 names the texture format, 1 or 7; a packet with another value is treated as unknown.
    facts.codec = packet[5] == 7 ? "BC7" : "BC1";
  } else {
    return std::nullopt;
  }
  const std::uint32_t width = loadBE32(packet.data() + 8);
  const std::uint32_t height = loadBE32(packet.data() + 12);
  // The sides come straight from the packet and can be any 32-bit number, so they are checked
  // before tiles are counted from them.
  if (!TileGeometry::validSize(width, height)) return std::nullopt;
  facts.width = width;
  facts.height = height;
  // The last field read, bytes 24 to 27, which is why shorter packets were turned away above.
  facts.tiles = loadBE32(packet.data() + 24);
  facts.totalTiles = TileGeometry::tiles(width, height);
  return facts;
}

void HostMeasurements::record(std::uint64_t now, const std::map<std::string, std::string, std::less<>>& metadata) {
  // The system clock's time goes in beside `now`, which counts uptime and says nothing about the
  // date.
  recording_.begin(stream_, now, std::chrono::system_clock::now(), metadata);
}

void HostMeasurements::measureFrozen(std::uint64_t now, std::uint64_t duration) {
  frozen_.begin(stream_, now, duration);
}

void HostMeasurements::encoded(std::uint64_t id, const PictureTimes& times, const std::optional<Bytes>& packet) {
  // Captures and encodes are recorded before the early return, so a picture that gave no packet is
  // counted as well.
  recording_.recordCapture(stream_, times.capturedAt, times.coalesced);
  frozen_.recordCapture(stream_, times.capturedAt);
  recording_.recordEncode(times.encodedAt, packet.has_value(), false);
  frozen_.recordEncode(times.encodedAt, packet.has_value());
  if (!packet) return;
  if (auto facts = PacketFacts::of(*packet)) {
    frames_[id] = Frame{times, std::move(*facts), static_cast<std::int64_t>(packet->size())};
  }
}

void HostMeasurements::acknowledged(const FrameAcknowledgement& ack, std::uint64_t sentAt, std::uint64_t receivedAt) {
  const auto found = frames_.find(ack.id);
  // An id is unknown when its packet's header could not be read or when it was acknowledged
  // before, as the entry is erased at the first acknowledgement.
  if (found == frames_.end()) return;
  const Frame frame = std::move(found->second);
  frames_.erase(found);

  const PictureTimes& t = frame.times;
  const double capture = t.captureMilliseconds;
  // Nanoseconds to milliseconds: 5'000'000 to 9'500'000 gives 4.5.
  const double encode = static_cast<double>(t.encodedAt - t.capturedAt) / 1e6;
  const double decode = static_cast<double>(ack.decodeNanoseconds) / 1e6;
  const double render = static_cast<double>(ack.renderNanoseconds) / 1e6;
  // The times are unsigned, so a difference below zero would wrap to a huge number; it is reported
  // as 0 instead.
  const double returned = receivedAt >= sentAt ? static_cast<double>(receivedAt - sentAt) / 1e6 : 0.0;
  stages_["capture"] = capture;
  stages_["encode"] = encode;
  stages_["sentToAcknowledgement"] = returned;
  if (ack.hasTimings) {
    stages_["viewerDecode"] = decode;
    stages_["viewerRender"] = render;
  } else {
    // The map is reused from frame to frame. Without the erase, a frame that has no timings would
    // be recorded with those of an earlier one.
    stages_.erase("viewerDecode");
    stages_.erase("viewerRender");
  }
  const PacketFacts& f = frame.facts;
  recording_.recordAcknowledgement(receivedAt, t.capturedAt, frame.bytes, f.tiles, f.totalTiles, f.codec, stages_);
  // Runs from the capture to the acknowledgement and so includes the encoding, unlike the time
  // above, which starts at the sending.
  const double processing = receivedAt >= t.capturedAt ? static_cast<double>(receivedAt - t.capturedAt) / 1e6 : 0.0;
  // The description is passed as a function, so the text need not be built here for each frame. It
  // refers to locals and is valid only during this call.
  frozen_.recordAcknowledgement(
      receivedAt, t.capturedAt, capture, encode, decode, render, returned, f.tiles, frame.bytes, [&] {
        return "Frame " + std::to_string(ack.id) + ": " + fixed(processing, 1) +
               " ms from capture to acknowledgement; " + std::to_string(f.width) + " \u00d7 " +
               std::to_string(f.height) + " " + f.codec + ", " + std::to_string(f.tiles) + " of " +
               std::to_string(f.totalTiles) + " tiles, " + fixed(static_cast<double>(frame.bytes) / 1e6, 2) +
               " MB; capture " + fixed(capture, 1) + ", encode " + fixed(encode, 1) + ", Viewer decode " +
               fixed(decode, 1) + ", render " + fixed(render, 1) + ", sent to acknowledged " + fixed(returned, 1) +
               " ms";
      });
  live_.acknowledge(f.width, f.height, f.codec, frame.bytes, processing);
}

std::string HostMeasurements::liveLine(std::uint64_t now) {
  const LivePerformance live = live_.sample(now);
  std::string line = fixed(live.framesPerSecond, 1) + " frames/s  " + fixed(live.payloadMegabitsPerSecond, 1) +
                     " Mbit/s  processing " +
                     (live.processingMilliseconds ? fixed(*live.processingMilliseconds, 1) + " ms" : "-") + "  ";
  if (!live.hasPicture()) return line + "no picture yet";
  return line + std::to_string(live.width) + " \u00d7 " + std::to_string(live.height) + " " + live.codec;
}

}  // namespace olvani::host
