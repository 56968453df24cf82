// Fakes of the playback's two ports: an output that starts or fails on demand and a set of
// devices with controls the test chooses. Both may be called from the playback's queue while
// the test reads them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "viewer/audio/AudioDevice.h"
#include "viewer/audio/AudioOutput.h"

namespace olvani::testing {

// Stands in for the real output and devices and keeps a log of what the playback asked of them.
// The output notes each start with its change notice, then returns a stream or nothing, and counts
// the streams that are alive. The device fake holds named devices with controls that may be
// absent, fixed or settable, and logs each attempted write before deciding whether it takes
// effect. Each fake has one mutex that is not recursive, so test hooks are called outside it; a
// hook may block or call back while the test goes on reading.
class FakeAudioOutput : public AudioOutput {
 public:
  struct Start {
    int rate;
    std::function<void()> onChange;
  };

  std::unique_ptr<Stream> start(int rate, std::shared_ptr<AudioJitterBuffer> buffer,
                                std::function<void()> onChange) override {
    std::function<void()> hook;
    {
      std::lock_guard guard(lock_);
      // Noted before the outcome is decided, so rates() also counts failed attempts.
      starts_.push_back({rate, std::move(onChange)});
      buffer_ = std::move(buffer);
      // Copied under the lock and called after it is released, so a hook that blocks does not stop
      // rates() or running().
      hook = onStart;
    }
    if (hook) hook();
    std::lock_guard guard(lock_);
    if (!succeed) return nullptr;
    ++running_;
    // The stream takes the buffer size as it is now; changing bufferFrames later affects only
    // later starts.
    return std::make_unique<FakeStream>(*this, bufferFrames);
  }

  std::vector<int> rates() {
    std::lock_guard guard(lock_);
    std::vector<int> out;
    for (const auto& start : starts_) out.push_back(start.rate);
    return out;
  }
  // The change notice handed to the n-th start.
  std::function<void()> onChange(std::size_t n) {
    std::lock_guard guard(lock_);
    // Returns a copy, so a test can still call the notice of an output that has been replaced. An
    // index with no start throws.
    return starts_.at(n).onChange;
  }
  int running() {
    std::lock_guard guard(lock_);
    return running_;
  }

  // Set before use, or under lock through these.
  bool succeed = true;
  std::optional<std::uint32_t> bufferFrames = 512;
  std::function<void()> onStart;  // runs on the playback's queue inside start()

 private:
  // Its lifetime is what running() measures: start counts it in and the destructor counts it out.
  // It refers back to the fake, which must outlive it, and must not be destroyed while the lock is
  // held.
  class FakeStream : public Stream {
   public:
    FakeStream(FakeAudioOutput& output, std::optional<std::uint32_t> frames) : output_(output), frames_(frames) {}
    ~FakeStream() override {
      std::lock_guard guard(output_.lock_);
      --output_.running_;
    }
    std::optional<std::uint32_t> bufferFrames() const override { return frames_; }

   private:
    FakeAudioOutput& output_;
    std::optional<std::uint32_t> frames_;
  };

  std::mutex lock_;
  std::vector<Start> starts_;
  std::shared_ptr<AudioJitterBuffer> buffer_;
  int running_ = 0;
};

class FakeAudioDevice : public AudioDevice {
 public:
  // An empty volume or muted means the device lacks that control; an empty settable flag means the
  // device cannot say.
  struct Device {
    std::optional<float> volume = 0.8f;
    std::optional<bool> volumeSettable = true;
    std::optional<bool> muted = false;
    std::optional<bool> muteSettable = true;
    Latency latency;
  };
  struct Write {
    std::string device;
    std::string control;  // "volume" or "mute"
    // Volumes are floats widened to double, so compare with 0.3f rather than 0.3.
    double value;
    friend bool operator==(const Write&, const Write&) = default;
    // GoogleTest finds this by argument lookup and uses it to print writes in failure messages.
    friend void PrintTo(const Write& write, std::ostream* out) {
      *out << write.device << " " << write.control << " " << write.value;
    }
  };

  void add(const std::string& name, Device device) {
    std::lock_guard guard(lock_);
    // Replaces a device of the same name completely, which tests use to reset it between cases.
    devices_[name] = device;
  }
  void setDefault(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    default_ = std::move(name);
  }
  Device device(const std::string& name) {
    std::lock_guard guard(lock_);
    return devices_.at(name);
  }
  std::vector<Write> writes() {
    std::lock_guard guard(lock_);
    return writes_;
  }
  void clearWrites() {
    std::lock_guard guard(lock_);
    writes_.clear();
  }
  // Runs before every write reaches a device (tests look at the settings there).
  std::function<void(const Write&)> beforeWrite;

  std::optional<std::string> defaultOutput() override {
    std::lock_guard guard(lock_);
    return default_;
  }
  std::optional<float> volume(const std::string& name) override {
    std::lock_guard guard(lock_);
    return find(name) ? find(name)->volume : std::nullopt;
  }
  std::optional<bool> volumeSettable(const std::string& name) override {
    std::lock_guard guard(lock_);
    // Without a volume control the answer is unknown, whatever the flag says.
    return find(name) && find(name)->volume ? find(name)->volumeSettable : std::nullopt;
  }
  bool setVolume(const std::string& name, float volume) override {
    return write({name, "volume", volume}, [&](Device& device) {
      // Comparing with true refuses both false and unknown.
      if (!device.volume || device.volumeSettable != true) return false;
      device.volume = volume;
      return true;
    });
  }
  std::optional<bool> muted(const std::string& name) override {
    std::lock_guard guard(lock_);
    return find(name) ? find(name)->muted : std::nullopt;
  }
  std::optional<bool> muteSettable(const std::string& name) override {
    std::lock_guard guard(lock_);
    return find(name) && find(name)->muted ? find(name)->muteSettable : std::nullopt;
  }
  bool setMuted(const std::string& name, bool muted) override {
    return write({name, "mute", muted ? 1.0 : 0.0}, [&](Device& device) {
      if (!device.muted || device.muteSettable != true) return false;
      device.muted = muted;
      return true;
    });
  }
  Latency latency(const std::string& name) override {
    std::lock_guard guard(lock_);
    // An unknown device yields the default figures, not an error.
    return find(name) ? find(name)->latency : Latency{};
  }

 private:
  // The caller must hold the lock, also while it uses the returned pointer.
  Device* find(const std::string& name) {
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : &it->second;
  }
  bool write(const Write& write, const std::function<bool(Device&)>& apply) {
    // Called before locking, so the hook may block or read the fake, and it sees the device
    // unchanged. Set or clear it only while no write can be running.
    if (beforeWrite) beforeWrite(write);
    std::lock_guard guard(lock_);
    // Logged even when the device is missing or refuses, so writes() shows attempts and the return
    // value tells whether one took effect.
    writes_.push_back(write);
    Device* device = find(write.device);
    return device && apply(*device);
  }

  std::mutex lock_;
  std::map<std::string, Device> devices_;
  std::optional<std::string> default_;
  std::vector<Write> writes_;
};

}  // namespace olvani::testing
