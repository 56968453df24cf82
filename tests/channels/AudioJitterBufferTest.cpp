// The sound jitter buffer: placement by frame index, priming, underrun margins, rate changes,
// gain and pacing, at the rates the channel carries (48 kHz and 8 kHz).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "shared/channels/AudioJitterBuffer.h"

namespace olvani {
namespace {

using Snapshot = AudioJitterBuffer::Snapshot;

// The left sample of stream frame f: a slow ramp, so every frame is told apart and linear
// interpolation is exact. The right sample is its negation.
std::int16_t sampleOf(std::uint64_t frame) {
  return static_cast<std::int16_t>(static_cast<int>(frame % 4096) * 8 - 16384);
}
float levelOf(std::uint64_t frame) {
  return sampleOf(frame) / 32768.0f;
}

AudioPacket packetAt(int rate, std::uint64_t first, int frames, double volume = 1, bool muted = false) {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < frames; ++i) {
    samples.push_back(sampleOf(first + i));
    samples.push_back(static_cast<std::int16_t>(-sampleOf(first + i)));
  }
  return AudioPacket(muted, volume, rate, 40, first, std::move(samples));
}

// Writes frames from first on in packets of 256; returns the next frame.
std::uint64_t feed(AudioJitterBuffer& buffer, int rate, std::uint64_t first, std::int64_t frames, double volume = 1,
                   bool muted = false) {
  while (frames > 0) {
    const int count = static_cast<int>(std::min<std::int64_t>(frames, AudioPacket::maximumFrames));
    buffer.write(packetAt(rate, first, count, volume, muted));
    first += count;
    frames -= count;
  }
  return first;
}

struct Block {
  std::vector<float> left, right;
};
Block readBlock(AudioJitterBuffer& buffer, int frames) {
  // Filled with a marker first, so a frame the buffer leaves untouched shows.
  Block block{std::vector<float>(frames, 9.0f), std::vector<float>(frames, 9.0f)};
  buffer.read(block.left.data(), block.right.data(), frames);
  return block;
}
bool silent(const Block& block) {
  for (std::size_t i = 0; i < block.left.size(); ++i) {
    if (block.left[i] != 0 || block.right[i] != 0) return false;
  }
  return true;
}

struct RateCase {
  int rate;
  std::int64_t smallestDelay;  // frames of 0.04 s
  std::int64_t marginStep;     // frames of 0.01 s
  std::int64_t largestMargin;  // frames of 0.11 s
  std::int64_t largestTarget;  // frames of 0.25 s
};
const RateCase rates[] = {{48'000, 1'920, 480, 5'280, 12'000}, {8'000, 320, 80, 880, 2'000}};

class AudioJitterBufferRates : public ::testing::TestWithParam<RateCase> {};
INSTANTIATE_TEST_SUITE_P(Rates, AudioJitterBufferRates, ::testing::ValuesIn(rates),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST(AudioJitterBuffer, IsSilentAndEmptyBeforeTheFirstPacket) {
  AudioJitterBuffer buffer;
  buffer.setDelay(0.2);  // nothing to convert yet
  EXPECT_EQ(buffer.snapshot(), Snapshot{});
  EXPECT_EQ(buffer.sampleRate(), 0);
  EXPECT_TRUE(silent(readBlock(buffer, 512)));
  buffer.read(nullptr, nullptr, 0);
  buffer.write(packetAt(48'000, 0, 1));
  EXPECT_EQ(buffer.snapshot().targetFrames, 1'920) << "the early delay request was not kept";
}

TEST_P(AudioJitterBufferRates, FirstPacketSetsTheRateAndTheSmallestDelay) {
  const auto& c = GetParam();
  AudioJitterBuffer buffer;
  buffer.write(packetAt(c.rate, 500, 256, 0.7, true));
  const Snapshot expected{c.rate, 256, c.smallestDelay, 0, 0, 0.7, true};
  EXPECT_EQ(buffer.snapshot(), expected);
  EXPECT_EQ(buffer.sampleRate(), c.rate);
}

TEST_P(AudioJitterBufferRates, PrimesInSilenceUntilTheTargetIsBuffered) {
  const auto& c = GetParam();
  AudioJitterBuffer buffer;
  std::uint64_t next = feed(buffer, c.rate, 0, c.smallestDelay - 1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(silent(readBlock(buffer, 64)));
    buffer.read(nullptr, nullptr, 0);
  }
  EXPECT_EQ(buffer.snapshot().bufferedFrames, c.smallestDelay - 1) << "priming reads consume nothing";

  feed(buffer, c.rate, next, 1);
  const Block block = readBlock(buffer, 64);
  // The gain ramps up from 0 across the first block; the fill held exactly the target, so the
  // block starts at the oldest frame and plays at speed 1.
  for (int i = 0; i < 64; ++i) {
    const float gain = (i + 1) / 64.0f;
    EXPECT_NEAR(block.left[i], gain * levelOf(i), 1e-5) << i;
    EXPECT_NEAR(block.right[i], -gain * levelOf(i), 1e-5) << i;
  }
  EXPECT_EQ(buffer.snapshot().bufferedFrames, c.smallestDelay - 64);
  const Block steady = readBlock(buffer, 64);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(steady.left[i], levelOf(64 + i), 1e-5) << i;
}

struct Placement {
  const char* name;
  int rate;
  std::uint64_t expected;  // the frame that should come next, after a first packet of 256
  std::int64_t offset;     // the packet's first frame relative to it
  int frames;
  std::int64_t buffered;  // frames held afterwards (nothing read)
  std::int64_t lost;
};

TEST(AudioJitterBuffer, PlacesEachPacketAgainstTheExpectedFrame) {
  const Placement cases[] = {
      {"continues", 48'000, 10'000, 0, 256, 512, 0},
      {"overlap trimmed", 48'000, 10'000, -100, 256, 412, 0},
      {"overlap of a whole packet dropped", 48'000, 10'000, -256, 256, 256, 0},
      {"late copy dropped", 48'000, 10'000, -1'000, 256, 256, 0},
      {"start of the stream dropped", 48'000, 10'000, -10'000, 256, 256, 0},
      {"quarter second back dropped", 48'000, 20'000, -12'000, 256, 256, 0},
      {"further back starts over", 48'000, 20'000, -12'001, 256, 256, 0},
      {"far back at 8 kHz starts over", 8'000, 20'000, -15'000, 256, 256, 0},
      {"quarter second back at 8 kHz dropped", 8'000, 20'000, -2'000, 1, 256, 0},
      {"gap filled", 48'000, 10'000, 9'600, 256, 256 + 9'600 + 256, 9'600},
      {"larger gap starts over", 48'000, 10'000, 9'601, 256, 256, 0},
      {"gap filled at 8 kHz", 8'000, 10'000, 1'600, 256, 256 + 1'600 + 256, 1'600},
      {"larger gap at 8 kHz starts over", 8'000, 10'000, 1'601, 256, 256, 0},
  };
  for (const auto& c : cases) {
    AudioJitterBuffer buffer;
    buffer.write(packetAt(c.rate, c.expected - 256, 256));
    const auto first = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.expected) + c.offset);
    buffer.write(packetAt(c.rate, first, c.frames, 0.3, true));
    const Snapshot snapshot = buffer.snapshot();
    EXPECT_EQ(snapshot.bufferedFrames, c.buffered) << c.name;
    EXPECT_EQ(snapshot.lostFrames, c.lost) << c.name;
    EXPECT_EQ(snapshot.volume, 0.3) << c.name << ": volume applies even to a dropped packet";
    EXPECT_TRUE(snapshot.muted) << c.name;
  }
}

TEST(AudioJitterBuffer, TrimmedOverlapsAndFilledGapsKeepTheStreamInPlace) {
  AudioJitterBuffer buffer;
  std::uint64_t next = feed(buffer, 48'000, 0, 1'000);
  buffer.write(packetAt(48'000, next - 100, 256));  // 100 frames again, then 156 new ones
  next += 156;
  buffer.write(packetAt(48'000, next + 20, 200));  // 20 frames missing
  next += 220;
  feed(buffer, 48'000, next, 1'920 - static_cast<std::int64_t>(next));
  ASSERT_EQ(buffer.snapshot().bufferedFrames, 1'920);
  const Block block = readBlock(buffer, 1'900);
  for (int i = 1; i < 1'900; ++i) {  // frame 0 is faded in from silence
    const float expected = (i >= 1'156 && i < 1'176) ? 0.0f : levelOf(i);
    ASSERT_NEAR(block.left[i], expected * (i + 1) / 1'900.0f, 1e-4) << i;
  }
  EXPECT_EQ(buffer.snapshot().lostFrames, 20);
}

TEST_P(AudioJitterBufferRates, EachUnderrunPrimesAgainAndRaisesTheMarginUpToItsLimit) {
  const auto& c = GetParam();
  AudioJitterBuffer buffer;
  std::uint64_t next = 0;
  for (int underrun = 1; underrun <= 13; ++underrun) {
    const std::int64_t target = buffer.sampleRate() ? buffer.snapshot().targetFrames : c.smallestDelay;
    next = feed(buffer, c.rate, next, target + 1 - buffer.snapshot().bufferedFrames);
    const int frames = static_cast<int>(target) + 10;
    const Block block = readBlock(buffer, frames);
    const Snapshot snapshot = buffer.snapshot();
    EXPECT_EQ(snapshot.underruns, underrun);
    EXPECT_EQ(snapshot.targetFrames, c.smallestDelay + std::min(underrun * c.marginStep, c.largestMargin));
    // The frames after the buffer ran dry are silent, and so is the next block: priming again.
    EXPECT_EQ(block.left[frames - 1], 0.0f);
    EXPECT_EQ(block.right[frames - 1], 0.0f);
    EXPECT_TRUE(silent(readBlock(buffer, 32)));
  }
  buffer.setDelay(1);
  EXPECT_EQ(buffer.snapshot().targetFrames, c.largestTarget) << "a quarter second at most";
}

TEST_P(AudioJitterBufferRates, SetDelayClampsToTheRange) {
  const auto& c = GetParam();
  struct Case {
    double seconds;
    std::int64_t frames;
  };
  const Case cases[] = {
      {1, c.largestTarget},
      {0.25, c.largestTarget},
      {0.1, c.rate / 10},
      {0.04, c.smallestDelay},
      {0.01, c.smallestDelay},
      {0, c.smallestDelay},
      {-3, c.smallestDelay},
      {std::nan(""), c.smallestDelay},
      {std::numeric_limits<double>::infinity(), c.smallestDelay},
  };
  AudioJitterBuffer buffer;
  buffer.write(packetAt(c.rate, 0, 16));
  for (const auto& delay : cases) {
    buffer.setDelay(delay.seconds);
    EXPECT_EQ(buffer.snapshot().targetFrames, delay.frames) << delay.seconds;
  }
}

TEST(AudioJitterBuffer, NewRateConvertsDelayAndMarginAndStartsOver) {
  AudioJitterBuffer buffer;
  std::uint64_t next = feed(buffer, 48'000, 0, 1'921);
  readBlock(buffer, 2'000);  // one underrun: 480 frames of margin
  ASSERT_EQ(buffer.snapshot().targetFrames, 2'400);
  buffer.setDelay(0.1);
  next = feed(buffer, 48'000, next, 3'000);

  // The new rate is taken with the packet that completes 100 ms of it (4,410 frames): the
  // eighteenth of 256 frames. The ones before it are dropped.
  std::uint64_t first = 0;
  for (int i = 0; i < 17; ++i, first += 256) buffer.write(packetAt(44'100, first, 256));
  EXPECT_EQ(buffer.sampleRate(), 48'000);
  EXPECT_EQ(buffer.snapshot().targetFrames, 4'800 + 480) << "the old rate's buffer goes on";
  buffer.write(packetAt(44'100, first, 256));
  const Snapshot snapshot = buffer.snapshot();
  EXPECT_EQ(snapshot.sampleRate, 44'100);
  EXPECT_EQ(buffer.sampleRate(), 44'100);
  EXPECT_EQ(snapshot.targetFrames, 4'410 + 441);
  EXPECT_EQ(snapshot.bufferedFrames, 256);
  EXPECT_TRUE(silent(readBlock(buffer, 128))) << "priming again at the new rate";

  AudioJitterBuffer fresh;
  fresh.write(packetAt(48'000, 0, 16));
  feed(fresh, 44'100, 16, 4'410);
  EXPECT_EQ(fresh.snapshot().targetFrames, 1'764);
}

// A sender that flips between two rates never has either taken over: the current rate's
// stream goes on, and no new ring is made.
TEST(AudioJitterBuffer, RateThatDoesNotPersistIsNotTaken) {
  struct Case {
    const char* name;
    int newRate;
    int frames;   // per packet of the new rate
    int between;  // packets of the new rate between two of the current rate's
    bool taken;
  };
  const Case cases[] = {
      {"alternating 8 kHz and 192 kHz", 192'000, 256, 1, false},
      {"bursts just under 100 ms", 44'100, 256, 17, false},
      {"a burst of 100 ms", 44'100, 256, 18, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioJitterBuffer buffer;
    std::uint64_t current = 0, other = 0;
    bool taken = false;
    for (int round = 0; round < 20 && !taken; ++round) {
      buffer.write(packetAt(8'000, current, 16));
      current += 16;
      for (int i = 0; i < c.between; ++i, other += c.frames) buffer.write(packetAt(c.newRate, other, c.frames));
      taken = buffer.sampleRate() == c.newRate;
    }
    EXPECT_EQ(taken, c.taken);
    if (!c.taken) {
      EXPECT_EQ(buffer.snapshot().bufferedFrames, 20 * 16) << "the 8 kHz stream never started over";
    }
  }
}

TEST(AudioJitterBuffer, GainFollowsMuteAndSoftwareVolume) {
  struct Case {
    bool softwareVolume;
    double volume;
    bool muted;
    float gain;
  };
  const Case cases[] = {
      {false, 0.5, false, 1.0f}, {true, 0.5, false, 0.25f}, {true, 1, false, 1.0f},
      {true, 0, false, 0.0f},    {false, 0.5, true, 0.0f},  {true, 0.5, true, 0.0f},
  };
  for (const auto& c : cases) {
    AudioJitterBuffer buffer;
    buffer.setSoftwareVolume(c.softwareVolume);
    feed(buffer, 48'000, 0, 1'920, c.volume, c.muted);
    readBlock(buffer, 256);  // ramps from silence, from the oldest frame on
    const Block block = readBlock(buffer, 256);
    for (int i = 0; i < 256; ++i) {
      ASSERT_NEAR(block.left[i], c.gain * levelOf(256 + i), 1e-5) << c.volume << " muted " << c.muted;
      ASSERT_NEAR(block.right[i], -c.gain * levelOf(256 + i), 1e-5);
    }
  }
}

TEST(AudioJitterBuffer, MuteRampsDownAcrossOneBlockThenStaysSilent) {
  AudioJitterBuffer buffer;
  std::uint64_t next = feed(buffer, 48'000, 0, 1'920);
  readBlock(buffer, 128);
  readBlock(buffer, 128);
  feed(buffer, 48'000, next, 256, 1, true);
  const Block fading = readBlock(buffer, 128);
  for (int i = 0; i < 128; ++i) {
    ASSERT_NEAR(fading.left[i], (1 - (i + 1) / 128.0f) * levelOf(256 + i), 1e-4) << i;
  }
  EXPECT_TRUE(silent(readBlock(buffer, 128)));
  buffer.setSoftwareVolume(true);  // a muted packet wins over any volume
  EXPECT_TRUE(silent(readBlock(buffer, 128)));
}

TEST(AudioJitterBuffer, SmoothedFillFarAboveTheTargetJumpsTheReadPosition) {
  // Reads of no frames move the fill average without consuming anything. The first read whose
  // average exceeds the target by more than 0.06 s jumps to the target's distance from the
  // newest frame, and that block plays 0.2 % fast.
  struct Case {
    std::int64_t excess;
    bool jumps;
  };
  for (const auto& c : {Case{3'000, true}, Case{2'800, false}}) {
    AudioJitterBuffer buffer;
    std::uint64_t next = feed(buffer, 48'000, 0, 1'920);
    buffer.read(nullptr, nullptr, 0);  // primes with the fill exactly at the target
    feed(buffer, 48'000, next, c.excess);
    int quietReads = 200;
    if (c.jumps) {
      double excess = 0;
      quietReads = 0;
      while ((excess + 0.05 * (c.excess - excess)) / 48'000 <= 0.06) {
        excess += 0.05 * (c.excess - excess);
        ++quietReads;
      }
    }
    for (int i = 0; i < quietReads; ++i) buffer.read(nullptr, nullptr, 0);
    ASSERT_EQ(buffer.snapshot().bufferedFrames, 1'920 + c.excess) << c.excess;

    const Block block = readBlock(buffer, 1'000);
    const std::int64_t start = c.jumps ? c.excess : 0;  // stream frame of the first output
    EXPECT_NEAR(buffer.snapshot().bufferedFrames, 1'920 + c.excess - start - 1'002, 1) << c.excess;
    for (int i = 1; i < 1'000; ++i) {
      // Linear interpolation along the ramp: each output advances 1.002 frames.
      ASSERT_NEAR(block.left[i], levelOf(start) + (levelOf(start + 1) - levelOf(start)) * 1.002f * i, 1e-4)
          << c.excess << " at " << i;
    }
  }
}

TEST(AudioJitterBuffer, ResetPrimesAgainAndKeepsTargetAndCounters) {
  AudioJitterBuffer buffer;
  std::uint64_t next = feed(buffer, 48'000, 0, 1'921);
  readBlock(buffer, 2'000);
  next = feed(buffer, 48'000, next + 100, 256);
  const Snapshot before = buffer.snapshot();
  buffer.reset();
  const Snapshot after = buffer.snapshot();
  EXPECT_EQ(after.bufferedFrames, 0);
  EXPECT_EQ(after.targetFrames, before.targetFrames);
  EXPECT_EQ(after.underruns, 1);
  EXPECT_EQ(after.lostFrames, before.lostFrames);
  // No expected frame after a reset: a packet anywhere in the stream starts it again.
  buffer.write(packetAt(48'000, 5, 256));
  EXPECT_EQ(buffer.snapshot().bufferedFrames, 256);
  EXPECT_TRUE(silent(readBlock(buffer, 64)));
}

TEST(AudioJitterBuffer, ReaderStaysWithinOneRingOfTheWriter) {
  // Early in a stream the writer is less than a ring ahead and the reader stays at the start;
  // after a second and a half without reads it is pulled up to capacity − 2 frames behind.
  AudioJitterBuffer buffer;
  std::uint64_t next = feed(buffer, 8'000, 0, 256);
  EXPECT_EQ(buffer.snapshot().bufferedFrames, 256);
  next = feed(buffer, 8'000, next, 11'744);
  EXPECT_EQ(buffer.snapshot().bufferedFrames, 7'998);
  buffer.setDelay(0.25);
  const Block block = readBlock(buffer, 16);
  for (int i = 1; i < 16; ++i) EXPECT_NEAR(block.left[i], levelOf(next - 2'000 + i) * (i + 1) / 16.0f, 1e-4) << i;
}

}  // namespace
}  // namespace olvani
