// The jitter buffer shared by three threads as in a session: the receiver writing packets
// (changing rate now and then), the output reading blocks, and the playback adjusting and
// sampling it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "shared/channels/AudioJitterBuffer.h"

namespace olvani {
namespace {

TEST(AudioJitterBufferThreads, WriterReaderAndPlaybackShareTheBufferSafely) {
  AudioJitterBuffer buffer;
  std::atomic<bool> writing{true};
  std::atomic<long> blocks{0};

  std::thread writer([&] {
    std::uint64_t first = 0;
    for (int packet = 0; packet < 3'000; ++packet) {
      const int rate = (packet / 700) % 2 == 0 ? 48'000 : 44'100;
      std::vector<std::int16_t> samples(512);
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((first + i) * 131);
      // Now and then a late copy, a gap or a jump back, so every placement runs.
      std::uint64_t at = first;
      if (packet % 97 == 0) at = first - 128;
      if (packet % 89 == 0) at = first + 300;
      if (packet % 401 == 0) at = first / 2;
      buffer.write(AudioPacket(packet % 50 == 0, 0.5, rate, 40, at, std::move(samples)));
      first = at + 256;
    }
    writing = false;
  });

  std::thread reader([&] {
    std::vector<float> left(512), right(512);
    while (writing || blocks < 100) {
      buffer.read(left.data(), right.data(), 512);
      for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(left[i]) && std::abs(left[i]) <= 1.0f) << left[i];
        ASSERT_TRUE(std::isfinite(right[i]) && std::abs(right[i]) <= 1.0f) << right[i];
      }
      ++blocks;
    }
  });

  std::thread playback([&] {
    int round = 0;
    while (writing) {
      const auto snapshot = buffer.snapshot();
      EXPECT_GE(snapshot.bufferedFrames, 0);
      EXPECT_LE(snapshot.targetFrames, snapshot.sampleRate / 4);
      buffer.setDelay(0.04 + (round % 20) * 0.01);
      buffer.setSoftwareVolume(round % 2 == 0);
      if (round % 500 == 0) buffer.reset();
      const int rate = buffer.sampleRate();
      EXPECT_TRUE(rate == 0 || rate == 48'000 || rate == 44'100) << rate;
      ++round;
    }
  });

  writer.join();
  reader.join();
  playback.join();
  const auto snapshot = buffer.snapshot();
  EXPECT_EQ(snapshot.sampleRate, 48'000);  // the last packets' rate
  EXPECT_GT(snapshot.lostFrames, 0);
  EXPECT_GE(blocks.load(), 100);
}

}  // namespace
}  // namespace olvani
