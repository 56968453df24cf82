#include "viewer/audio/AudioPlayback.h"

#include <algorithm>
#include <cmath>

#include "viewer/audio/PulseAudioDevice.h"
#include "viewer/audio/QtAudioOutput.h"

namespace olvani {

namespace {

// What the output is assumed to hold when it does not say, and the rate assumed for a device
// that does not give its own.
constexpr std::uint32_t defaultBufferFrames = 512;
constexpr double defaultNominalRate = 48'000;

}  // namespace

std::shared_ptr<AudioPlayback> AudioPlayback::create() {
  return create(
      {QtAudioOutput::shared(), PulseAudioDevice::shared(), &platform::Defaults::standard(), platform::systemUptime()});
}

std::shared_ptr<AudioPlayback> AudioPlayback::create(Ports ports) {
  auto playback = std::make_shared<AudioPlayback>(Private{}, std::move(ports));
  playback->queue_->async([playback] {
    if (playback->ports_.defaults && playback->ports_.device) {
      AudioDeviceRecord::recover(*playback->ports_.defaults, *playback->ports_.device);
    }
  });
  return playback;
}

AudioPlayback::AudioPlayback(Private, Ports ports)
    : queue_(platform::DispatchQueue::create("olvani.audio.playback")), ports_(std::move(ports)) {
  if (!ports_.clock) ports_.clock = platform::systemUptime();
  if (ports_.defaults) record_.emplace(*ports_.defaults);
  facts_.activate(true);
}

AudioPlayback::~AudioPlayback() = default;

void AudioPlayback::receive(const AudioPacket& packet) {
  buffer_->write(packet);
  // One handling job waits at a time, and it reads the newest packet's facts: a sound server
  // that keeps the queue waiting makes packets replace each other, not pile up behind it.
  if (!facts_.offer(Facts{packet.volume, packet.muted, packet.delayMilliseconds}, true)) return;
  queue_->async([self = shared_from_this()] {
    if (auto facts = self->facts_.take(true)) self->handle(*facts);
  });
}

std::optional<AudioStatus> AudioPlayback::status() const {
  if (!receiving_.load() || publishedRate_.load() <= 0) return std::nullopt;
  const auto snapshot = buffer_->snapshot();
  const std::int64_t buffered = snapshot.bufferedFrames * 1000 / std::max(snapshot.sampleRate, 1);
  const auto output = static_cast<std::int64_t>(std::llround(publishedOutputSeconds_.load() * 1000));
  return AudioStatus(buffered, output, snapshot.underruns, snapshot.lostFrames);
}

void AudioPlayback::stop() {
  queue_->async([self = shared_from_this()] {
    self->stopped_ = true;
    self->stopEngine();
    self->restoreVolume();
    self->buffer_->reset();
  });
}

void AudioPlayback::flush() {
  queue_->sync([] {});
}

void AudioPlayback::handle(const Facts& packet) {
  if (stopped_) return;
  receiving_ = true;
  // The output plays at the buffer's rate, which follows a new rate only once it persists. A
  // failed start, and a restart for a new rate, come at most once a second, however many
  // packets (some 190 a second) arrive.
  const int rate = buffer_->sampleRate();
  if (rate > 0 && (!engine_ || rate != rate_) && ports_.clock() >= retryAt_) startEngine(rate);
  if (packet.delayMilliseconds != hint_) {
    hint_ = packet.delayMilliseconds;
    requestDelay();
  }
  const auto device = ports_.device ? ports_.device->defaultOutput() : std::nullopt;
  if (!device || device->empty()) return;
  if (!saved_ || saved_->device != *device) {
    restoreVolume();
    save(*device);
  }
  mirror(*device, packet);
}

void AudioPlayback::requestDelay() {
  buffer_->setDelay(std::max(hint_, 0) / 1000.0 - outputSeconds_);
}

void AudioPlayback::startEngine(int rate) {
  stopEngine();
  rate_ = rate;
  publishedRate_ = rate;
  const std::uint64_t generation = generation_;
  // The notice may come on the output's own thread: it only queues a job, so the playback is
  // never held, and so never released, there.
  std::weak_ptr<AudioPlayback> weak = weak_from_this();
  auto onChange = [weak, queue = queue_, generation] {
    queue->async([weak, generation] {
      if (auto self = weak.lock()) self->configurationChanged(generation);
    });
  };
  auto stream = ports_.output ? ports_.output->start(rate, buffer_, std::move(onChange)) : nullptr;
  // Timed from the end of the attempt, which may have waited for the sound server.
  retryAt_ = ports_.clock() + static_cast<std::uint64_t>(std::chrono::nanoseconds(startRetry).count());
  if (!stream) return;
  engine_ = std::move(stream);
  outputSeconds_ = measureOutputSeconds(*engine_);
  publishedOutputSeconds_ = outputSeconds_;
  requestDelay();
}

double AudioPlayback::measureOutputSeconds(const AudioOutput::Stream& stream) {
  const auto device = ports_.device ? ports_.device->defaultOutput() : std::nullopt;
  if (!device) return latencyWithoutDevice;
  const auto latency = ports_.device->latency(*device);
  const double frames = static_cast<double>(latency.frames.value_or(0)) + latency.safetyFrames.value_or(0) +
                        stream.bufferFrames().value_or(defaultBufferFrames);
  const double rate = latency.nominalRate.value_or(defaultNominalRate);
  return rate > 0 ? frames / rate : latencyWithoutDevice;
}

void AudioPlayback::stopEngine() {
  ++generation_;  // notices of the output that stops now no longer count
  engine_.reset();
}

void AudioPlayback::configurationChanged(std::uint64_t generation) {
  if (stopped_ || generation != generation_ || !engine_) return;
  restoreVolume();
  startEngine(rate_);
}

void AudioPlayback::save(const std::string& device) {
  SavedDeviceValues values{device, ports_.device->volume(device), ports_.device->muted(device)};
  if (record_) {
    // Another playback that still holds this device's own values saw them before the Host's
    // were written; the device shows the Host's now.
    if (auto kept = record_->keptByOther(device)) values = *kept;
    record_->keep(values);  // before anything on the device changes
  }
  saved_ = std::move(values);
  appliedVolume_ = -1;
  appliedMuted_.reset();
}

void AudioPlayback::mirror(const std::string& device, const Facts& packet) {
  const auto settable = ports_.device->volumeSettable(device);
  if (settable) {
    buffer_->setSoftwareVolume(!*settable);
    if (*settable && std::abs(packet.volume - appliedVolume_) > volumeStep) {
      ports_.device->setVolume(device, static_cast<float>(packet.volume));
      appliedVolume_ = packet.volume;
    }
  } else {
    buffer_->setSoftwareVolume(true);
  }
  // Whatever the device does with it, the buffer plays silence while the packet says muted.
  if (!appliedMuted_ || *appliedMuted_ != packet.muted) {
    if (ports_.device->muteSettable(device).value_or(false)) ports_.device->setMuted(device, packet.muted);
    appliedMuted_ = packet.muted;
  }
}

void AudioPlayback::restoreVolume() {
  if (saved_ && ports_.device) {
    AudioDevice& device = *ports_.device;
    const std::string& name = saved_->device;
    const bool volumeBack =
        !saved_->volume || device.setVolume(name, *saved_->volume) || device.volume(name) == saved_->volume;
    const bool muteBack =
        !saved_->muted || device.setMuted(name, *saved_->muted) || device.muted(name) == saved_->muted;
    // Values that did not reach the device (its server is gone) stay in the settings, for the
    // next playback or the next start.
    if (record_ && volumeBack && muteBack) record_->release();
  }
  saved_.reset();
  appliedVolume_ = -1;
  appliedMuted_.reset();
}

}  // namespace olvani
