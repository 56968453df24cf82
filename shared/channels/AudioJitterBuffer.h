// The buffer between the sound receiver and the audio output: places packets by frame index,
// fills small gaps, starts over after jumps, primes to a target delay, raises the target after
// underruns, and paces the output to keep the fill near the target.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "shared/channels/AudioPacket.h"

namespace olvani {

// One session's sound between two threads: `write` runs on the sound receiver's queue, `read`
// on the audio output's real-time thread; `setDelay`, `snapshot`, `reset` and the software
// volume switch come from the playback's queue. Every operation takes one short lock; `read`
// holds it for its one block and never allocates, so the output thread waits at most for the
// copy of one packet.
class AudioJitterBuffer {
 public:
  static constexpr double minimumDelay = 0.04;
  static constexpr double maximumDelay = 0.25;
  static constexpr double marginStep = 0.01;
  static constexpr double maximumMargin = 0.11;
  // The sound, in seconds of its own rate, that a new rate must carry before it is taken.
  static constexpr double rateChangeAfter = 0.1;

  struct Snapshot {
    int sampleRate = 0;
    std::int64_t bufferedFrames = 0;
    std::int64_t targetFrames = 0;
    std::int64_t underruns = 0;
    std::int64_t lostFrames = 0;
    double volume = 1;
    bool muted = false;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  AudioJitterBuffer();
  ~AudioJitterBuffer();
  AudioJitterBuffer(const AudioJitterBuffer&) = delete;
  AudioJitterBuffer& operator=(const AudioJitterBuffer&) = delete;

  // Places one packet (a rate of 8,000 to 192,000 and an even sample count). A new rate is taken
  // once it persists: the packet that completes `rateChangeAfter` of sound at that rate, with
  // none at the current rate in between, makes a new one-second ring (allocated before the lock
  // is taken) and is written; the ones before it are dropped. A sender that flips between rates
  // thus neither starts over nor allocates with every packet.
  void write(const AudioPacket& packet);
  // Fills left[0..frames) and right[0..frames) with the next output frames, or silence while
  // priming, muted or empty.
  void read(float* left, float* right, int frames);
  // The delay the Host asks for, net of the output's latency; clamped to 0.04...0.25 s. Nothing
  // happens before the first packet has set a rate.
  void setDelay(double seconds);
  Snapshot snapshot() const;
  // Starts over: output primes again from the next packet on.
  void reset();

  // 0 until the first packet.
  int sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  // Whether the buffer applies the Host's volume itself (the output device's cannot be set).
  // Takes effect at the next read.
  bool softwareVolume() const { return softwareVolume_.load(std::memory_order_relaxed); }
  void setSoftwareVolume(bool on) { softwareVolume_.store(on, std::memory_order_relaxed); }

 private:
  // A mutex that lends the waiting output thread's priority to the holder, so a receive thread
  // of normal priority never keeps the real-time path waiting longer than its copy.
  class Lock {
   public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock();
    void unlock();

   private:
    pthread_mutex_t mutex_;
  };

  // Counts a packet at a rate other than the current one; true once that rate persists.
  bool newRatePersists(int rate, std::int64_t frames);
  void startOverLocked();
  void updateTargetLocked();
  void changeRateLocked(int rate, std::vector<float>& ring);
  void writeFramesLocked(const std::int16_t* samples, std::int64_t frames);
  void writeSilenceLocked(std::int64_t frames);
  std::int64_t framesFor(double seconds) const;

  mutable Lock lock_;
  std::vector<float> ring_;  // 2 × capacity values, left and right interleaved
  std::int64_t capacity_ = 0;
  std::atomic<int> sampleRate_{0};
  int rate_ = 0;  // the lock-guarded copy of sampleRate_
  std::int64_t writeIndex_ = 0;
  double readPosition_ = 0;
  std::optional<std::uint64_t> expectedFrame_;
  std::int64_t targetFrames_ = 0;
  std::int64_t requestedFrames_ = 0;
  std::int64_t marginFrames_ = 0;
  bool priming_ = true;
  double smoothedFill_ = 0;
  std::int64_t underruns_ = 0;
  std::int64_t lostFrames_ = 0;
  double volume_ = 1;
  bool muted_ = false;
  float gain_ = 0;
  std::atomic<bool> softwareVolume_{false};
  // The writer's own: a rate that has not persisted yet, and its frames so far.
  int pendingRate_ = 0;
  std::int64_t pendingFrames_ = 0;
};

}  // namespace olvani
