/*
 * Evens out the uneven arrival of audio packets between a writing queue and the output thread.
 * write() puts stereo frames into a ring of one second, filling short gaps with silence and
 * dropping repeats. read() first waits until the target fill is reached, then plays slightly
 * faster or slower to stay near it. When it runs dry it raises the margin and waits again. Both
 * work under one lock, and the methods ending in Locked expect it to be held.
 */
#include "shared/channels/AudioJitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace olvani {

namespace {

// Samples are kept as floats in -1...1.
constexpr float sampleScale = 1.0f / 32768.0f;
// The fill average's factor, the error that makes the read position jump, and the pace
// correction per second of error with its bound.
constexpr double fillAverage = 0.05;
// In seconds: at 48000 Hz the read position jumps once the average is more than 2880 frames off.
constexpr double jumpError = 0.06;
constexpr double paceFactor = 0.2;
constexpr double paceLimit = 0.002;

// NaN and both infinities give the minimum, as does a delay that is too short.
double clampedDelay(double seconds) {
  if (std::isfinite(seconds) && seconds >= AudioJitterBuffer::minimumDelay) {
    return std::min(seconds, AudioJitterBuffer::maximumDelay);
  }
  return AudioJitterBuffer::minimumDelay;
}

void silence(float* left, float* right, int from, int to) {
  if (to > from) {
    std::fill(left + from, left + to, 0.0f);
    std::fill(right + from, right + to, 0.0f);
  }
}

}  // namespace

// With priority inheritance, a thread holding the lock runs at the priority of the most urgent one
// waiting, so the output thread is not held up by work of middling priority.
AudioJitterBuffer::Lock::Lock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

AudioJitterBuffer::Lock::~Lock() {
  pthread_mutex_destroy(&mutex_);
}

void AudioJitterBuffer::Lock::lock() {
  pthread_mutex_lock(&mutex_);
}

void AudioJitterBuffer::Lock::unlock() {
  pthread_mutex_unlock(&mutex_);
}

AudioJitterBuffer::AudioJitterBuffer() = default;
AudioJitterBuffer::~AudioJitterBuffer() = default;

std::int64_t AudioJitterBuffer::framesFor(double seconds) const {
  return static_cast<std::int64_t>(static_cast<double>(rate_) * seconds);
}

// The ring is not cleared: priming keeps read() from it until enough new frames are in. Rate,
// target, margin and counters stay as they are.
void AudioJitterBuffer::startOverLocked() {
  writeIndex_ = 0;
  readPosition_ = 0;
  expectedFrame_.reset();
  priming_ = true;
  smoothedFill_ = 0;
}

void AudioJitterBuffer::updateTargetLocked() {
  // The cap of a quarter second keeps the target well inside the ring, which holds one second.
  targetFrames_ = std::min(requestedFrames_ + marginFrames_, framesFor(0.25));
}

void AudioJitterBuffer::changeRateLocked(int rate, std::vector<float>& ring) {
  double delaySeconds = minimumDelay;
  double marginSeconds = 0;
  if (rate_ > 0) {
    // Delay and margin are kept in frames, so they pass through seconds to last equally long at
    // the new rate: a margin of 960 frames at 48000 Hz is 0.02 s, or 480 frames at 24000 Hz.
    delaySeconds = static_cast<double>(requestedFrames_) / rate_;
    marginSeconds = static_cast<double>(marginFrames_) / rate_;
  }
  rate_ = rate;
  capacity_ = rate;
  sampleRate_.store(rate, std::memory_order_relaxed);
  if (ring.size() != 2 * static_cast<std::size_t>(rate)) ring.assign(2 * static_cast<std::size_t>(rate), 0.0f);
  ring_.swap(ring);  // the caller frees the old ring after the lock is released
  requestedFrames_ = framesFor(clampedDelay(delaySeconds));
  marginFrames_ = framesFor(marginSeconds);
  updateTargetLocked();
  startOverLocked();
}

void AudioJitterBuffer::writeFramesLocked(const std::int16_t* samples, std::int64_t frames) {
  for (std::int64_t i = 0; i < frames; ++i) {
    // writeIndex_ counts frames since the last start and is not wrapped; only the slot is. Left
    // and right samples alternate.
    const std::int64_t slot = writeIndex_ % capacity_;
    ring_[2 * slot] = samples[2 * i] * sampleScale;
    ring_[2 * slot + 1] = samples[2 * i + 1] * sampleScale;
    ++writeIndex_;
  }
}

void AudioJitterBuffer::writeSilenceLocked(std::int64_t frames) {
  for (std::int64_t i = 0; i < frames; ++i) {
    const std::int64_t slot = writeIndex_ % capacity_;
    ring_[2 * slot] = 0;
    ring_[2 * slot + 1] = 0;
    ++writeIndex_;
  }
}

// Adds up the frames that arrive at a new rate and agrees once they last rateChangeAfter seconds;
// yet another rate starts the count again. The pending fields are used without the lock, so this
// may run only on the writing queue.
bool AudioJitterBuffer::newRatePersists(int rate, std::int64_t frames) {
  if (rate != pendingRate_) {
    pendingRate_ = rate;
    pendingFrames_ = 0;
  }
  pendingFrames_ += frames;
  if (pendingFrames_ < static_cast<std::int64_t>(static_cast<double>(rate) * rateChangeAfter)) return false;
  pendingRate_ = 0;
  pendingFrames_ = 0;
  return true;
}

void AudioJitterBuffer::write(const AudioPacket& packet) {
  const int rate = packet.sampleRate;
  if (rate <= 0) return;  // the receiver never hands on such a packet
  // Only this method changes the rate, and one queue calls it, so the rate read here is the one
  // the lock will find: the new ring is allocated before the output thread can be kept waiting.
  std::vector<float> ring;
  const int current = sampleRate_.load(std::memory_order_relaxed);
  if (rate == current) {
    // A packet at the current rate ends the trial, so scattered strays do not add up to a change.
    pendingRate_ = 0;
    pendingFrames_ = 0;
  } else {
    // The first packet sets the rate at once; later, packets at a new rate are discarded until it
    // has lasted.
    if (current > 0 && !newRatePersists(rate, packet.frames())) return;
    ring.assign(2 * static_cast<std::size_t>(rate), 0.0f);
  }

  std::lock_guard guard(lock_);
  if (rate != rate_) changeRateLocked(rate, ring);
  volume_ = packet.volume;
  muted_ = packet.muted;

  const std::int64_t frames = packet.frames();
  const std::uint64_t first = packet.firstFrame;
  const std::int16_t* samples = packet.samples.data();
  std::int64_t count = frames;
  if (expectedFrame_ && first > *expectedFrame_) {
    // With frame 1000 expected and 1480 received, 480 frames of silence keep the timing. At 48000
    // Hz a gap above 9600 frames, a fifth of a second, starts the stream over.
    const std::uint64_t gap = first - *expectedFrame_;
    if (rate_ < 5 || gap > static_cast<std::uint64_t>(rate_ / 5)) {
      startOverLocked();
    } else {
      lostFrames_ += static_cast<std::int64_t>(gap);
      writeSilenceLocked(std::min(static_cast<std::int64_t>(gap), capacity_));
    }
  } else if (expectedFrame_ && first < *expectedFrame_) {
    // With 1480 expected, a packet of 960 frames from 1000 overlaps by 480, so its first 480
    // frames are skipped and the other 480 written. A packet wholly in the past is a repeat if it
    // lies within a quarter second, otherwise the numbering has begun anew.
    const std::uint64_t overlap = *expectedFrame_ - first;
    if (packet.samples.size() >= 2 && overlap < static_cast<std::uint64_t>(frames)) {
      samples += 2 * overlap;
      count -= static_cast<std::int64_t>(overlap);
    } else if (rate_ >= 4 && overlap <= static_cast<std::uint64_t>(rate_ / 4)) {
      return;  // a late copy of sound already written
    } else {
      startOverLocked();
    }
  }
  writeFramesLocked(samples, count);
  expectedFrame_ = first + static_cast<std::uint64_t>(frames);
  // The reader never lags the writer by more than capacity − 2 frames, so it never reads a slot
  // that is being overwritten. Signed: early in a stream the bound is below zero.
  const std::int64_t oldest = writeIndex_ - (capacity_ - 2);
  if (static_cast<double>(oldest) > readPosition_) readPosition_ = static_cast<double>(oldest);
}

void AudioJitterBuffer::read(float* left, float* right, int frames) {
  const int n = std::max(frames, 0);
  std::lock_guard guard(lock_);
  if (capacity_ <= 0) {
    silence(left, right, 0, n);
    // Sound that follows silence then fades in from zero.
    if (n > 0) gain_ = 0;
    return;
  }
  const double target = static_cast<double>(targetFrames_);
  const double written = static_cast<double>(writeIndex_);
  double fill = written - readPosition_;
  if (priming_) {
    const bool ready = targetFrames_ > 0 ? fill >= target : fill >= 1;
    if (!ready) {
      silence(left, right, 0, n);
      if (n > 0) gain_ = 0;
      return;
    }
    priming_ = false;
    // Leaves exactly the target ahead of the reader and skips older frames.
    readPosition_ = written - target;
    smoothedFill_ = fill;
    fill = target;
  }
  // Each call moves the average 5% of the way, so one late packet hardly shows: from 4800 with a
  // fill of 4400 it goes to 4780.
  smoothedFill_ += fillAverage * (fill - smoothedFill_);
  const double error = (smoothedFill_ - target) / rate_;
  if (std::abs(error) > jumpError) {
    // Jumps forward only. With too little buffered the position stays, since going back would
    // repeat sound.
    readPosition_ = std::max(readPosition_, written - target);
    smoothedFill_ = target;
  }
  // A positive error means too much is buffered, so reading speeds up: 0.005 s gives 1.001, and
  // from 0.01 s on the limit of 1.002 holds.
  const double speed = std::clamp(1 + paceFactor * error, 1 - paceLimit, 1 + paceLimit);
  float targetGain = 1;
  if (muted_) {
    targetGain = 0;
  } else if (softwareVolume_.load(std::memory_order_relaxed)) {
    targetGain = static_cast<float>(volume_ * volume_);
  }
  // Spreads a change of volume or mute over the block, which avoids a click.
  const float step = (targetGain - gain_) / static_cast<float>(std::max(n, 1));

  for (int i = 0; i < n; ++i) {
    const double position = std::floor(readPosition_);
    // Interpolation needs the next frame too: with 1000 written, position 998 can be played and
    // 999 cannot.
    if (position + 1 >= written) {
      ++underruns_;
      priming_ = true;
      // Each underrun deepens the buffer for the next start, up to maximumMargin.
      marginFrames_ = std::min(marginFrames_ + framesFor(marginStep), framesFor(maximumMargin));
      updateTargetLocked();
      silence(left, right, i, n);
      gain_ = 0;
      return;
    }
    const auto whole = static_cast<std::int64_t>(position);
    const std::int64_t i0 = whole % capacity_;
    const std::int64_t i1 = (whole + 1) % capacity_;
    gain_ += step;
    const auto t = static_cast<float>(readPosition_ - position);
    const float l0 = ring_[2 * i0], l1 = ring_[2 * i1];
    const float r0 = ring_[2 * i0 + 1], r1 = ring_[2 * i1 + 1];
    // At position 10.25 this takes three quarters of frame 10 and one quarter of frame 11.
    left[i] = gain_ * (l0 + (l1 - l0) * t);
    right[i] = gain_ * (r0 + (r1 - r0) * t);
    readPosition_ += speed;
  }
  // Removes the rounding error left by adding step n times.
  gain_ = targetGain;
}

void AudioJitterBuffer::setDelay(double seconds) {
  std::lock_guard guard(lock_);
  // Without a rate, seconds cannot be turned into frames, so the call has no effect before the
  // first packet.
  if (rate_ <= 0) return;
  requestedFrames_ = framesFor(clampedDelay(seconds));
  // The sound is not cut here: read() moves to the new target by pace, or by a jump if it is far
  // off.
  updateTargetLocked();
}

AudioJitterBuffer::Snapshot AudioJitterBuffer::snapshot() const {
  std::lock_guard guard(lock_);
  Snapshot snapshot;
  snapshot.sampleRate = rate_;
  snapshot.bufferedFrames = std::max<std::int64_t>(0, writeIndex_ - static_cast<std::int64_t>(readPosition_));
  snapshot.targetFrames = targetFrames_;
  snapshot.underruns = underruns_;
  snapshot.lostFrames = lostFrames_;
  snapshot.volume = volume_;
  snapshot.muted = muted_;
  return snapshot;
}

void AudioJitterBuffer::reset() {
  std::lock_guard guard(lock_);
  startOverLocked();
}

}  // namespace olvani
