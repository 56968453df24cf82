// Drives one sound jitter buffer as a hostile Host and a stalling output would: valid packets
// whose first frames jump near 2^63, run backwards or overlap, rates that change, delays of any
// value, resets and reads of any size. After every step the buffer's own figures must stay in
// their range (the buffered count within the ring, the target within a quarter second), every
// output sample within full scale, and `read`, which runs on the output's real-time thread,
// must allocate nothing.
//
// Input: a sequence of steps, each one opcode byte followed by its arguments (missing bytes
// read as 0):
//   0 write: rate choice, first-frame mode, 8-byte value, frame count, volume, muted
//   1 read: 16-bit frame count (at most readLimit)
//   2 setDelay: 8-byte double as it is (NaN and infinities included)
//   3 reset, or toggle software volume, by the argument's low bit
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "shared/channels/AudioJitterBuffer.h"
#include "shared/channels/AudioPacket.h"
#include "tests/support/FuzzSeeds.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define OLV_ALLOCATION_HOOKS 1
#endif
#endif

namespace {

using namespace olvani;

constexpr int readLimit = 8'192;

void require(bool condition) {
  if (!condition) std::abort();
}

// Set around `read`: an allocation meanwhile stops the run.
thread_local bool tReading = false;

#if defined(OLV_ALLOCATION_HOOKS)
void onAllocation(const volatile void*, std::size_t) {
  require(!tReading);
}
void onFree(const volatile void*) {}
[[maybe_unused]] const bool hooked = [] {
  __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree);
  return true;
}();
#endif

class Steps {
 public:
  Steps(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr int rates[] = {8'000, 44'100, 48'000, 96'000, 192'000};

// The first frame of a packet, relative to where the stream would go on.
std::uint64_t firstFrame(std::uint8_t mode, std::uint64_t value, std::uint64_t expected) {
  constexpr std::uint64_t half = std::uint64_t{1} << 63;
  switch (mode % 6) {
    case 0:
      return expected;  // goes on
    case 1:
      return expected - (value % 2'048);  // overlaps or repeats
    case 2:
      return expected + (value % 100'000);  // a gap, small or large
    case 3:
      return half + (value % 1'024) - 512;  // around 2^63
    case 4:
      return std::numeric_limits<std::uint64_t>::max() - (value % 1'024);  // where adding wraps
    default:
      return value;
  }
}

void check(const AudioJitterBuffer& buffer) {
  const auto snapshot = buffer.snapshot();
  require(snapshot.sampleRate == buffer.sampleRate());
  require(snapshot.bufferedFrames >= 0 && snapshot.bufferedFrames <= snapshot.sampleRate);
  require(snapshot.targetFrames >= 0 && snapshot.targetFrames <= snapshot.sampleRate / 4);
  require(snapshot.underruns >= 0 && snapshot.lostFrames >= 0);
  require(snapshot.volume >= 0 && snapshot.volume <= 1);
}

Bytes step(std::initializer_list<std::uint8_t> bytes) {
  return Bytes(bytes);
}

void append(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

std::vector<Bytes> olvaniFuzzSeeds() {
  const Bytes write48k = step({0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 200, 0});    // 256 frames at 48 kHz
  const Bytes read480 = step({1, 0x01, 0xE0});                                    // 480 frames
  const Bytes nearHalf = step({0, 2, 3, 0, 0, 0, 0, 0, 0, 1, 0, 255, 128, 1});    // around 2^63
  const Bytes wrapping = step({0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 7, 128, 100, 0});    // where adding wraps
  const Bytes backwards = step({0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 200, 255, 50, 0});  // overlapping
  const Bytes rate8k = step({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 200, 0});      // 256 frames at 8 kHz
  const Bytes delay = step({2, 0x3F, 0xC0, 0, 0, 0, 0, 0, 0});                    // 0.125 s
  const Bytes nanDelay = step({2, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0});                 // NaN
  std::vector<Bytes> seeds;
  Bytes steady;
  for (int i = 0; i < 12; ++i) append(steady, write48k);
  for (int i = 0; i < 8; ++i) append(steady, read480);
  seeds.push_back(steady);
  Bytes hostile = steady;
  for (const Bytes* s : {&nearHalf, &read480, &wrapping, &read480, &backwards, &delay, &read480, &nanDelay}) {
    append(hostile, *s);
  }
  seeds.push_back(hostile);
  Bytes flipping;
  for (int i = 0; i < 40; ++i) append(flipping, i % 2 ? rate8k : write48k);
  append(flipping, read480);
  append(flipping, step({3, 1}));
  append(flipping, read480);
  append(flipping, step({3, 0}));
  seeds.push_back(flipping);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<float> left(readLimit), right(readLimit);
  static const std::vector<std::int16_t> sound = [] {
    std::vector<std::int16_t> samples(2 * AudioPacket::maximumFrames);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 2'741 - 32'768);
    return samples;
  }();
  AudioJitterBuffer buffer;
  Steps steps(data, size);
  std::uint64_t expected = 0;
  for (int count = 0; !steps.done() && count < 4'096; ++count) {
    switch (steps.byte() % 4) {
      case 0: {
        const int rate = rates[steps.byte() % std::size(rates)];
        const std::uint8_t mode = steps.byte();
        const std::uint64_t first = firstFrame(mode, steps.u64(), expected);
        const int frames = 1 + steps.byte() % AudioPacket::maximumFrames;
        const double volume = steps.byte() / 255.0;
        const bool muted = steps.byte() & 1;
        buffer.write(AudioPacket(muted, volume, rate, 40, first,
                                 std::vector<std::int16_t>(sound.begin(), sound.begin() + 2 * frames)));
        expected = first + static_cast<std::uint64_t>(frames);
        break;
      }
      case 1: {
        const int frames = steps.u16() % (readLimit + 1);
        tReading = true;
        buffer.read(left.data(), right.data(), frames);
        tReading = false;
        for (int i = 0; i < frames; ++i) require(std::abs(left[i]) <= 1.0f && std::abs(right[i]) <= 1.0f);
        break;
      }
      case 2: {
        const std::uint64_t bits = steps.u64();
        double seconds;
        std::memcpy(&seconds, &bits, sizeof seconds);
        buffer.setDelay(seconds);
        break;
      }
      default:
        if (steps.byte() & 1) {
          buffer.reset();
        } else {
          buffer.setSoftwareVolume(!buffer.softwareVolume());
        }
        break;
    }
    check(buffer);
  }
  return 0;
}
