// The default output device's volume, mute and latency from the sound server (PulseAudio, or
// PipeWire's PulseAudio service), through libpulse on a threaded main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Uptime.h"
#include "viewer/audio/AudioDevice.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace olvani {

// Devices are sinks, named by their sink names. The default sink's figures are kept from the
// server's change notices, so reading them costs no round trip to the server; other sinks and
// every write take one, bounded by a time-out. Without a server every answer is absent; a lost
// server is looked for again at most once a second. Safe from any thread (one call at a time).
class PulseAudioDevice : public AudioDevice {
 public:
  // The process's one connection.
  static std::shared_ptr<PulseAudioDevice> shared();

  PulseAudioDevice();
  ~PulseAudioDevice() override;
  PulseAudioDevice(const PulseAudioDevice&) = delete;
  PulseAudioDevice& operator=(const PulseAudioDevice&) = delete;

  std::optional<std::string> defaultOutput() override;
  std::optional<float> volume(const std::string& device) override;
  std::optional<bool> volumeSettable(const std::string& device) override;
  bool setVolume(const std::string& device, float volume) override;
  std::optional<bool> muted(const std::string& device) override;
  std::optional<bool> muteSettable(const std::string& device) override;
  bool setMuted(const std::string& device, bool muted) override;
  Latency latency(const std::string& device) override;

  struct Sink;
  struct Callbacks;

 private:
  bool readyLocked();
  bool connectLocked();
  void dropContextLocked();
  std::optional<Sink> sinkLocked(const std::string& name);
  template <typename Predicate>
  bool waitLocked(Predicate done, std::uint64_t microseconds);

  std::mutex calls_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::uint64_t nextAttempt_ = 0;  // uptime in nanoseconds
  // Guarded by the main loop's lock.
  bool failed_ = false;
  std::uint64_t refreshes_ = 0;
  std::unique_ptr<Sink> defaultSink_;
};

}  // namespace olvani
