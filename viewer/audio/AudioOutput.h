// The audio output the sound playback runs: stereo output at a packet's rate, pulling from the
// jitter buffer on the output's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "shared/channels/AudioJitterBuffer.h"

namespace olvani {

class AudioOutput {
 public:
  // One running output. Destroying it stops the output and waits until the buffer is no longer
  // read.
  class Stream {
   public:
    virtual ~Stream() = default;
    // The frames the output holds between the buffer and the device, when known.
    virtual std::optional<std::uint32_t> bufferFrames() const = 0;
  };

  virtual ~AudioOutput() = default;

  // Starts output at rate frames per second on the default output device, pulling from buffer.
  // Nothing when it cannot start (no device, no sound server). onChange may be called once, on
  // any thread, when the running output must be started again: its device went away or another
  // device became the default.
  virtual std::unique_ptr<Stream> start(int rate, std::shared_ptr<AudioJitterBuffer> buffer,
                                        std::function<void()> onChange) = 0;
};

}  // namespace olvani
