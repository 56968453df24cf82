/*
 * Turns one block of stereo sound into datagram bytes and back. Writing puts a 20-byte header in
 * front of the samples. Reading checks the header fields and the exact length before it allocates
 * room for samples, so a damaged packet costs no copy. Both directions list the same fields in the
 * same order, and a change to the layout has to be made in both.
 */
#include "shared/channels/AudioPacket.h"

#include <algorithm>
#include <cmath>

#include "shared/link/Message.h"

namespace olvani {

namespace {

constexpr std::uint8_t version = 1;

}  // namespace

AudioPacket::AudioPacket(bool muted, double volume, int sampleRate, int delayMilliseconds, std::uint64_t firstFrame,
                         std::vector<std::int16_t> samples)
    : muted(muted),
      volume(std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0),
      sampleRate(sampleRate),
      delayMilliseconds(std::clamp(delayMilliseconds, 0, maximumDelayMilliseconds)),
      firstFrame(firstFrame),
      samples(std::move(samples)) {}

Bytes AudioPacket::data() const {
  ByteWriter writer(headerSize + 2 * samples.size());
  writer.u8(version)
      .u8(muted ? 1 : 0)
      .u16(perMille(volume))
      .u32(static_cast<std::uint32_t>(sampleRate))
      .u16(static_cast<std::uint16_t>(std::clamp(delayMilliseconds, 0, maximumDelayMilliseconds)))
      .u64(firstFrame)
      .u16(static_cast<std::uint16_t>(frames()));
  Bytes out = writer.take();
  // The samples start where the header really ended: 1 + 1 + 2 + 4 + 2 + 8 + 2 = 20 bytes. A full
  // packet of 256 frames has 512 samples and grows to 20 + 1024 = 1044 bytes.
  const std::size_t header = out.size();
  out.resize(header + 2 * samples.size());
  // Samples are the one little-endian field of the packet.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Shifting the unsigned bit pattern splits negative samples correctly: -2 becomes 0xFFFE and
    // goes out as FE, FF.
    const auto value = static_cast<std::uint16_t>(samples[i]);
    out[header + 2 * i] = static_cast<std::uint8_t>(value);
    out[header + 2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return out;
}

std::optional<AudioPacket> AudioPacket::fromData(ByteView bytes) {
  // A bare header is refused as well. Past this line all 20 header bytes exist, which the
  // unchecked dereferences below rely on.
  if (bytes.size() <= static_cast<std::size_t>(headerSize)) return std::nullopt;
  ByteReader reader(bytes);
  const std::uint8_t packetVersion = *reader.u8();
  const std::uint8_t mutedByte = *reader.u8();
  const std::uint16_t volume = *reader.u16();
  const std::uint32_t rate = *reader.u32();
  const std::uint16_t delay = *reader.u16();
  const std::uint64_t firstFrame = *reader.u64();
  const std::uint16_t frames = *reader.u16();
  if (packetVersion != version || mutedByte > 1) return std::nullopt;
  if (volume > 1000) return std::nullopt;
  // Compared while still unsigned: a rate above the range of int could turn negative in the cast
  // further down.
  if (rate < static_cast<std::uint32_t>(minimumRate) || rate > static_cast<std::uint32_t>(maximumRate)) {
    return std::nullopt;
  }
  if (delay > maximumDelayMilliseconds) return std::nullopt;
  if (frames < 1 || frames > maximumFrames) return std::nullopt;
  // Four bytes per frame, so 256 frames need exactly 1024 more. Short and overlong packets both
  // fail, and the indexing of the body below stays in bounds.
  if (reader.remaining() != 4 * std::size_t{frames}) return std::nullopt;

  AudioPacket packet;
  packet.muted = mutedByte == 1;
  packet.volume = volume / 1000.0;
  packet.sampleRate = static_cast<int>(rate);
  packet.delayMilliseconds = delay;
  packet.firstFrame = firstFrame;
  packet.samples.resize(2 * std::size_t{frames});
  const ByteView body = reader.rest();
  for (std::size_t i = 0; i < packet.samples.size(); ++i) {
    // The bytes widen to int before they are joined: FE, FF gives 65534, which the cast turns back
    // into -2.
    packet.samples[i] = static_cast<std::int16_t>(body[2 * i] | (body[2 * i + 1] << 8));
  }
  return packet;
}

}  // namespace olvani
