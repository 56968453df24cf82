/*
 * Stores a device's own volume and mute as one text value in the settings, tagged with its owner.
 * A playback keeps the values before changing the device and releases them afterwards; recover
 * gives them back for a process that ended without doing so. There is a single key, so a new keep
 * replaces the earlier record, and the owner line decides who may remove it.
 */
#include "viewer/audio/AudioDeviceRecord.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace olvani {

const char* const AudioDeviceRecord::key = "audioDeviceBeforeSession";

// The record's text: four lines, the owner, the volume, the mute state ("-" for a value the
// device did not give) and the device.
struct AudioDeviceRecord::Stored {
  std::string owner;
  SavedDeviceValues values;

  std::string text() const {
    char volume[32] = "-";
    // Nine significant digits bring back exactly the same float: 0.1f is written as 0.100000001.
    if (values.volume) std::snprintf(volume, sizeof volume, "%.9g", static_cast<double>(*values.volume));
    const char* muted = !values.muted ? "-" : (*values.muted ? "1" : "0");
    return owner + "\n" + volume + "\n" + muted + "\n" + values.device;
  }

  // Reads what text() wrote: "B/41/2", "0.5", "-", "speakers" on four lines give volume 0.5 and no
  // mute state. A missing line, an empty device or a malformed value rejects the whole record.
  static std::optional<Stored> parse(const std::string& text) {
    std::istringstream lines(text);
    Stored stored;
    std::string volume, muted;
    if (!std::getline(lines, stored.owner) || !std::getline(lines, volume) || !std::getline(lines, muted) ||
        !std::getline(lines, stored.values.device) || stored.values.device.empty()) {
      return std::nullopt;
    }
    if (volume != "-") {
      char* end = nullptr;
      const float value = std::strtof(volume.c_str(), &end);
      // The first test catches a line with no number, the second anything after it, as in "0.5x".
      if (end == volume.c_str() || *end != '\0') return std::nullopt;
      stored.values.volume = value;
    }
    if (muted == "0" || muted == "1") {
      stored.values.muted = muted == "1";
    } else if (muted != "-") {
      return std::nullopt;
    }
    return stored;
  }
};

namespace {

std::string bootIdentifier() {
  static const std::string boot = [] {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(file, line);
    return line;
  }();
  return boot;
}

std::string currentProcess() {
  return bootIdentifier() + "/" + std::to_string(getpid());
}

// The process followed by a number of its own for each playback.
std::string newOwner() {
  static std::atomic<unsigned long> playbacks{0};
  return currentProcess() + "/" + std::to_string(++playbacks);
}

// Cuts the playback number off: "B/41/2" becomes "B/41", which compares equal for all playbacks of
// one process.
std::string processPart(const std::string& owner) {
  const auto slash = owner.rfind('/');
  return slash == std::string::npos ? owner : owner.substr(0, slash);
}

// Whether the process that wrote the record has ended: it ran before this boot, or no process
// of its number exists now.
bool ownerIsGone(const std::string& owner) {
  const std::string process = processPart(owner);
  const auto slash = process.rfind('/');
  // The boot is compared first because process numbers start over after a restart and mean nothing
  // across boots.
  if (slash == std::string::npos || process.substr(0, slash) != bootIdentifier()) return true;
  const long pid = std::strtol(process.c_str() + slash + 1, nullptr, 10);
  if (pid <= 0) return true;
  // Signal 0 delivers nothing and only tests for the process. Other errors, such as a lack of
  // permission, do not prove it gone.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<AudioDeviceRecord::Stored> load(const platform::Defaults& defaults) {
  const auto text = defaults.stringValue(AudioDeviceRecord::key);
  if (!text) return std::nullopt;
  return AudioDeviceRecord::Stored::parse(*text);
}

}  // namespace

AudioDeviceRecord::AudioDeviceRecord(platform::Defaults& defaults) : defaults_(defaults), owner_(newOwner()) {}

// Does not test whether the owner still runs, so values left by an ended process count too.
std::optional<SavedDeviceValues> AudioDeviceRecord::keptByOther(const std::string& device) const {
  const auto stored = load(defaults_);
  if (!stored || stored->owner == owner_ || stored->values.device != device) return std::nullopt;
  return stored->values;
}

void AudioDeviceRecord::keep(const SavedDeviceValues& values) {
  defaults_.setString(key, Stored{owner_, values}.text());
}

void AudioDeviceRecord::release() {
  const auto stored = load(defaults_);
  // If another playback has since replaced the record, it stays for that one to release.
  if (stored && stored->owner == owner_) defaults_.remove(key);
}

void AudioDeviceRecord::recover(platform::Defaults& defaults, AudioDevice& device) {
  const auto text = defaults.stringValue(key);
  if (!text) return;
  const auto stored = Stored::parse(*text);
  if (!stored) {
    defaults.remove(key);  // unreadable: nothing can be given back
    return;
  }
  // A record of this process or of another running one is still in use and is left alone.
  if (processPart(stored->owner) == currentProcess() || !ownerIsGone(stored->owner)) return;
  const auto current = device.defaultOutput();
  // Being the default output is enough, so a device that reports neither volume nor mute can still
  // count as present.
  const bool present = (current && *current == stored->values.device) || device.volume(stored->values.device) ||
                       device.muted(stored->values.device);
  if (!present) return;
  if (stored->values.volume) device.setVolume(stored->values.device, *stored->values.volume);
  if (stored->values.muted) device.setMuted(stored->values.device, *stored->values.muted);
  defaults.remove(key);
}

}  // namespace olvani
