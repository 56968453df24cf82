// The default output device's own controls: the playback saves them, mirrors the Host's volume
// and mute onto them and gives them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace olvani {

// Devices are named by the sound server's identifier. Every answer may be absent: no sound
// server, no such device, or a control the device lacks.
class AudioDevice {
 public:
  struct Latency {
    std::optional<std::uint32_t> frames;        // the device's own latency
    std::optional<std::uint32_t> safetyFrames;  // what the device keeps ahead of the output
    std::optional<double> nominalRate;          // the device's rate, frames per second
  };

  virtual ~AudioDevice() = default;

  virtual std::optional<std::string> defaultOutput() = 0;
  // The volume, 0 to 1 at the device's full level (a device boosted past it gives more).
  virtual std::optional<float> volume(const std::string& device) = 0;
  // Whether the volume can be set; absent when the device has no volume.
  virtual std::optional<bool> volumeSettable(const std::string& device) = 0;
  // Whether the write reached the device.
  virtual bool setVolume(const std::string& device, float volume) = 0;
  virtual std::optional<bool> muted(const std::string& device) = 0;
  virtual std::optional<bool> muteSettable(const std::string& device) = 0;
  virtual bool setMuted(const std::string& device, bool muted) = 0;
  virtual Latency latency(const std::string& device) = 0;
};

}  // namespace olvani
