/*
 * Packs four figures about the sound output into a fixed 12-byte message and reads them back. The
 * figures are 64-bit in memory but narrower on the wire, so they are held to the wire ranges
 * before they are narrowed. The message carries no version, so both ends must agree on the field
 * order and widths.
 */
#include "shared/channels/AudioStatus.h"

#include <algorithm>
#include <limits>

namespace olvani {

namespace {

// These limits follow the field widths written in data(); a change to one needs the other.
constexpr std::int64_t maximumMilliseconds = std::numeric_limits<std::uint16_t>::max();
constexpr std::int64_t maximumCount = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Clamping keeps an extreme figure extreme: 70,000 ms becomes 65,535, where a plain 16-bit cast
// would wrap to 4,464, and -1 becomes 0 instead of 65,535.
AudioStatus::AudioStatus(std::int64_t bufferedMilliseconds, std::int64_t outputMilliseconds, std::int64_t underruns,
                         std::int64_t lostFrames)
    : bufferedMilliseconds(std::clamp<std::int64_t>(bufferedMilliseconds, 0, maximumMilliseconds)),
      outputMilliseconds(std::clamp<std::int64_t>(outputMilliseconds, 0, maximumMilliseconds)),
      underruns(std::clamp<std::int64_t>(underruns, 0, maximumCount)),
      lostFrames(std::clamp<std::int64_t>(lostFrames, 0, maximumCount)) {}

Bytes AudioStatus::data() const {
  // Clamped once more: the fields are public and may have been set directly.
  const AudioStatus clamped(bufferedMilliseconds, outputMilliseconds, underruns, lostFrames);
  return ByteWriter(size)
      .u16(static_cast<std::uint16_t>(clamped.bufferedMilliseconds))
      .u16(static_cast<std::uint16_t>(clamped.outputMilliseconds))
      .u32(static_cast<std::uint32_t>(clamped.underruns))
      .u32(static_cast<std::uint32_t>(clamped.lostFrames))
      .take();
}

std::optional<AudioStatus> AudioStatus::fromData(ByteView bytes) {
  // With 2 + 2 + 4 + 4 bytes present, each read below has a value. No range checks follow, since
  // every value the fields can hold is allowed.
  if (bytes.size() != size) return std::nullopt;
  ByteReader reader(bytes);
  AudioStatus status;
  status.bufferedMilliseconds = *reader.u16();
  status.outputMilliseconds = *reader.u16();
  status.underruns = *reader.u32();
  status.lostFrames = *reader.u32();
  return status;
}

}  // namespace olvani
