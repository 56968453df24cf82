// Plays one session's sound on this computer: packets from the sound receiver go into a jitter
// buffer that the audio output drains, and the Host's volume and mute are mirrored onto the
// default output device, whose own values are given back when the session ends.
//
// Use (the Viewer engine, once per ready session):
//   auto playback = AudioPlayback::create();             // before the sound receiver
//   receiver callback:  playback->receive(packet);       // on the receiver's queue
//   every 2 s:          if (auto s = playback->status()) send(s->data());
//   session ended:      playback->stop();  then release it
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Uptime.h"
#include "platform/settings/Defaults.h"
#include "shared/channels/AudioJitterBuffer.h"
#include "shared/channels/AudioPacket.h"
#include "shared/channels/AudioStatus.h"
#include "shared/foundation/LatestValueMailbox.h"
#include "viewer/audio/AudioDevice.h"
#include "viewer/audio/AudioDeviceRecord.h"
#include "viewer/audio/AudioOutput.h"

namespace olvani {

// The playback does its work on its own queue, "olvani.audio.playback"; `receive` writes into
// the buffer on the caller's thread first, and `status` reads published figures without
// waiting for the queue.
class AudioPlayback : public std::enable_shared_from_this<AudioPlayback> {
 public:
  struct Ports {
    std::shared_ptr<AudioOutput> output;
    std::shared_ptr<AudioDevice> device;
    platform::Defaults* defaults = nullptr;  // where the device's own values are kept meanwhile
    platform::UptimeSource clock;
  };

  // An output that fails to start is tried again with a later packet, and a running one is
  // restarted for a new rate, at most this often (timed from the end of the last start).
  static constexpr std::chrono::seconds startRetry{1};
  // A volume write happens only when the Host's volume moves by more than this.
  static constexpr double volumeStep = 0.004;
  // The output latency assumed when no default output device can be read.
  static constexpr double latencyWithoutDevice = 0.015;

  // The sound server's output (Qt Multimedia) and device controls (libpulse), and the user's
  // settings. A record of device values left by a crashed run is given back first.
  static std::shared_ptr<AudioPlayback> create();
  static std::shared_ptr<AudioPlayback> create(Ports ports);
  ~AudioPlayback();

  // Takes one packet from the sound receiver: written into the buffer at once, then handled on
  // the playback's queue (starting the output, the delay, the device's volume and mute).
  void receive(const AudioPacket& packet);
  // The sound status for the Host: nothing before the first packet has been handled. Safe from
  // any thread; never waits for the playback's queue.
  std::optional<AudioStatus> status() const;
  // Stops the output, gives the device its own volume and mute back and empties the buffer.
  // Final: later packets are not played. Returns at once.
  void stop();
  // Waits until the work queued before this call is done (tests; an orderly shutdown).
  void flush();

  const std::shared_ptr<AudioJitterBuffer>& buffer() const { return buffer_; }

  struct Private {};
  AudioPlayback(Private, Ports ports);

 private:
  // What the handling needs of a packet once its sound is in the buffer.
  struct Facts {
    double volume = 1;
    bool muted = false;
    int delayMilliseconds = 0;
  };

  void handle(const Facts& packet);
  void startEngine(int rate);
  void stopEngine();
  void restoreVolume();
  void save(const std::string& device);
  void mirror(const std::string& device, const Facts& packet);
  void configurationChanged(std::uint64_t generation);
  void requestDelay();
  double measureOutputSeconds(const AudioOutput::Stream& stream);

  const std::shared_ptr<AudioJitterBuffer> buffer_ = std::make_shared<AudioJitterBuffer>();
  // The newest packet's facts for the one handling job that may wait on the queue; always open.
  LatestValueMailbox<bool, Facts> facts_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  Ports ports_;

  // Confined to the queue.
  std::unique_ptr<AudioOutput::Stream> engine_;
  std::uint64_t generation_ = 0;  // names the running output; its change notices carry it
  int rate_ = 0;
  std::uint64_t retryAt_ = 0;  // uptime before which no start is tried again
  double outputSeconds_ = 0;
  int hint_ = -1;
  bool stopped_ = false;
  std::optional<SavedDeviceValues> saved_;
  std::optional<AudioDeviceRecord> record_;
  double appliedVolume_ = -1;
  std::optional<bool> appliedMuted_;

  // Published for status().
  std::atomic<bool> receiving_{false};
  std::atomic<int> publishedRate_{0};
  std::atomic<double> publishedOutputSeconds_{0};
};

}  // namespace olvani
