// The plaintext of one sound datagram: up to 256 stereo frames of 16-bit samples with their place
// in the stream, their rate, the delay the Host asks for and the Host's volume and mute state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "shared/foundation/Bytes.h"

namespace olvani {

struct AudioPacket {
  static constexpr int maximumFrames = 256;
  static constexpr int headerSize = 20;
  // The largest plaintext a valid packet makes: the sound channel's datagram limit.
  static constexpr std::size_t maximumSize = headerSize + 4 * maximumFrames;
  static constexpr int minimumRate = 8'000;
  static constexpr int maximumRate = 192'000;
  static constexpr int maximumDelayMilliseconds = 1000;

  bool muted = false;
  double volume = 1;  // 0 to 1
  int sampleRate = 0;
  int delayMilliseconds = 0;  // 0 to 1000
  std::uint64_t firstFrame = 0;
  std::vector<std::int16_t> samples;  // interleaved stereo: left, right, left, right, ...

  AudioPacket() = default;
  // A volume that is not finite becomes 1, any other is clamped to 0...1; the delay is clamped to
  // 0...1000. Rate, first frame and samples are kept as given.
  AudioPacket(bool muted, double volume, int sampleRate, int delayMilliseconds, std::uint64_t firstFrame,
              std::vector<std::int16_t> samples);

  int frames() const { return static_cast<int>(samples.size() / 2); }

  // The 20-byte big-endian header and every sample, little-endian. Defined for an even sample
  // count of at most 65,535 frames and a rate that fits 32 bits; senders keep to 256 frames.
  Bytes data() const;
  // Nothing unless the bytes are a version-1 packet with a rate of 8,000 to 192,000, a delay of
  // at most 1000, a volume of at most 1000 thousandths, 1 to 256 frames and exactly their length.
  static std::optional<AudioPacket> fromData(ByteView bytes);

  friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

}  // namespace olvani
