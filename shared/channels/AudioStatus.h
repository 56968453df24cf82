// The state of the Viewer's sound output, sent to the Host every two seconds as the payload of
// the audioStatus session message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/foundation/Bytes.h"

namespace olvani {

struct AudioStatus {
  std::int64_t bufferedMilliseconds = 0;  // sound held in the jitter buffer
  std::int64_t outputMilliseconds = 0;    // the output device's latency
  std::int64_t underruns = 0;             // times the buffer ran dry
  std::int64_t lostFrames = 0;            // frames dropped or filled in

  static constexpr std::size_t size = 12;

  AudioStatus() = default;
  // Clamps the two millisecond figures to 0...65,535 and the two counts to 0...4,294,967,295, the
  // ranges of their wire fields.
  AudioStatus(std::int64_t bufferedMilliseconds, std::int64_t outputMilliseconds, std::int64_t underruns,
              std::int64_t lostFrames);

  // 12 big-endian bytes: two UInt16 then two UInt32.
  Bytes data() const;
  // Nothing unless the input is exactly 12 bytes.
  static std::optional<AudioStatus> fromData(ByteView bytes);

  friend bool operator==(const AudioStatus&, const AudioStatus&) = default;
};

}  // namespace olvani
