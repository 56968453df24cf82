// The audio output on Qt Multimedia: a QAudioSink in pull mode, stereo at the packet's rate,
// reading the jitter buffer on a thread of its own.
#pragma once

#include <memory>

#include "viewer/audio/AudioOutput.h"

namespace olvani {

// Every sink of the process lives on one thread, "olvani.audio.output", with its own event
// loop: Qt's sound server connection and the sinks' pull timers run there, away from the GUI
// thread, and the buffer is read there. The thread is made on the first start and stopped when
// the application object goes. Needs a QCoreApplication; without one nothing starts.
class QtAudioOutput : public AudioOutput {
 public:
  // The frames a sink holds ahead of the device, in time: enough for the pull timer to miss a
  // turn on a busy machine.
  static constexpr int bufferMilliseconds = 80;

  static std::shared_ptr<QtAudioOutput> shared();

  std::unique_ptr<Stream> start(int rate, std::shared_ptr<AudioJitterBuffer> buffer,
                                std::function<void()> onChange) override;

  class Thread;
};

}  // namespace olvani
