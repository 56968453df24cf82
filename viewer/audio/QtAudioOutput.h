// The audio output on Qt Multimedia: a QAudioSink in pull mode, stereo at the packet's rate,
// reading the jitter buffer on a thread of its own.
#pragma once

#include <chrono>
#include <memory>

#include "viewer/audio/AudioDevice.h"
#include "viewer/audio/AudioOutput.h"

namespace olvani {

// Every sink of the process lives on one thread, "olvani.audio.output", with its own event
// loop: Qt's sound server connection and the sinks' pull timers run there, away from the GUI
// thread, and the buffer is read there. The thread is made on the first start and stopped when
// the application object goes. Needs a QCoreApplication; without one nothing starts.
//
// Qt 6.4's sound server backend can block for good when the server goes away at the wrong
// moment; each wait for the output thread is therefore bounded, and a thread that does not
// answer is given nothing more: the playback then goes on without sound until the next start of
// the application, and its queue is held up once, for jobTimeout at most.
class QtAudioOutput : public AudioOutput {
 public:
  // The sound a sink holds ahead of the device: Qt pulls in steps of 20 ms and stalls with less
  // than three of them, and the server may trim a request by its own latency.
  static constexpr int bufferMilliseconds = 80;
  // The longest wait for the output thread to open or close a sink.
  static constexpr std::chrono::seconds jobTimeout{5};

  // The process's output; it asks the sound server's device controls whether there is an output
  // at all before it opens a sink.
  static std::shared_ptr<QtAudioOutput> shared();
  explicit QtAudioOutput(std::shared_ptr<AudioDevice> devices);

  std::unique_ptr<Stream> start(int rate, std::shared_ptr<AudioJitterBuffer> buffer,
                                std::function<void()> onChange) override;

  class Thread;

 private:
  std::shared_ptr<AudioDevice> devices_;
};

}  // namespace olvani
