// Stands for a Viewer that dies mid-session: it mirrors a Host's volume and mute (25 %, muted)
// onto the default sink, with the settings file given as its argument, and then kills itself.
// Started by audio_playback_pulse; not a test of its own.
#include <signal.h>

#include <cstdio>

#include "platform/dispatch/Uptime.h"
#include "viewer/audio/AudioPlayback.h"
#include "viewer/audio/PulseAudioDevice.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  olvani::platform::Defaults defaults(argv[1]);
  auto playback = olvani::AudioPlayback::create(
      {nullptr, olvani::PulseAudioDevice::shared(), &defaults, olvani::platform::systemUptime()});
  playback->receive(olvani::AudioPacket(true, 0.25, 48'000, 40, 0, std::vector<std::int16_t>(512, 0)));
  playback->flush();
  std::fflush(nullptr);
  raise(SIGKILL);
  return 1;
}
