// The output device's own volume and mute, kept in the settings for as long as the Host's are on
// the device, so that a crash never leaves the other computer's volume on this one.
#pragma once

#include <optional>
#include <string>

#include "platform/settings/Defaults.h"
#include "viewer/audio/AudioDevice.h"

namespace olvani {

struct SavedDeviceValues {
  std::string device;
  std::optional<float> volume;
  std::optional<bool> muted;

  friend bool operator==(const SavedDeviceValues&, const SavedDeviceValues&) = default;
};

// One playback's hold on the record. The record names its owner (this boot, this process and
// this playback), so a playback removes only its own record and the record of a process that
// is gone can be told from one that is still playing.
class AudioDeviceRecord {
 public:
  static const char* const key;

  explicit AudioDeviceRecord(platform::Defaults& defaults);

  // The values another live playback kept for device and has not given back yet: those are the
  // device's own values, while the device itself now shows the Host's.
  std::optional<SavedDeviceValues> keptByOther(const std::string& device) const;
  // Writes the values as this playback's record; call before the device is changed.
  void keep(const SavedDeviceValues& values);
  // Removes the record if it is this playback's.
  void release();

  // Gives the values of a record whose process has ended (it crashed or was killed) back to
  // their device and removes the record. A record whose device is not there now is kept for a
  // later start.
  static void recover(platform::Defaults& defaults, AudioDevice& device);

  struct Stored;

 private:
  platform::Defaults& defaults_;
  std::string owner_;
};

}  // namespace olvani
