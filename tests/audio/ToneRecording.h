// A tone as the Host would send it, paced in real time, and what a recording of it shows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "shared/channels/AudioPacket.h"

namespace olvani::testing {

// Sends `seconds` of a sine tone at half of full scale, in packets of 256 frames at their
// real-time pace (the pace is the Host's clock, not a wait for an event). Returns the next frame.
inline std::uint64_t sendTone(const std::function<void(const AudioPacket&)>& send, double seconds, double frequency,
                              double volume = 1, bool muted = false, int rate = 48'000, std::uint64_t first = 0,
                              int delayMilliseconds = 120) {
  const auto start = std::chrono::steady_clock::now();
  const auto frames = static_cast<std::uint64_t>(seconds * rate);
  for (std::uint64_t sent = 0; sent < frames; sent += AudioPacket::maximumFrames) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < AudioPacket::maximumFrames; ++i) {
      const double t = static_cast<double>(first + sent + i) / rate;
      const auto value =
          static_cast<std::int16_t>(std::lround(16'384 * std::sin(2 * std::numbers::pi * frequency * t)));
      samples.push_back(value);
      samples.push_back(value);
    }
    std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(sent) / rate));
    send(AudioPacket(muted, volume, rate, delayMilliseconds, first + sent, std::move(samples)));
  }
  return first + frames;
}

struct ToneFound {
  std::size_t onset = 0;  // first frame of the tone
  std::size_t end = 0;    // one past its last frame
  double frequency = 0;
  int silentPeak = 0;  // largest magnitude up to 50 ms before the onset (the tone fades in)
  double rms = 0;      // of the tone, in full-scale units
};

// Finds a tone in mono 16-bit samples: the first and last frames louder than 1/32 of full
// scale, the largest magnitude before it (but for its fade-in), and its frequency from the rising zero crossings of
// its middle (a tenth of a second trimmed from each end).
inline std::optional<ToneFound> findTone(const std::vector<std::int16_t>& samples, int rate) {
  constexpr int loud = 1024;
  ToneFound found;
  std::size_t i = 0;
  while (i < samples.size() && std::abs(samples[i]) < loud) ++i;
  if (i == samples.size()) return std::nullopt;
  found.onset = i;
  std::size_t last = samples.size() - 1;
  while (std::abs(samples[last]) < loud) --last;
  found.end = last + 1;
  const std::size_t fadeIn = static_cast<std::size_t>(rate / 20);
  for (std::size_t k = 0; k + fadeIn < found.onset; ++k) {
    found.silentPeak = std::max(found.silentPeak, std::abs(int{samples[k]}));
  }
  const std::size_t trim = static_cast<std::size_t>(rate / 10);
  if (found.end - found.onset <= 3 * trim) return found;
  const std::size_t from = found.onset + trim, to = found.end - trim;
  // The median period between rising zero crossings, each placed between its two samples: a
  // dropout on a busy machine moves a few periods, not the median.
  std::vector<double> periods;
  double previous = -1;
  double energy = 0;
  for (std::size_t k = from; k < to; ++k) {
    energy += (samples[k] / 32768.0) * (samples[k] / 32768.0);
    if (samples[k - 1] < 0 && samples[k] >= 0) {
      const double crossing =
          static_cast<double>(k - 1) + samples[k - 1] / static_cast<double>(samples[k - 1] - samples[k]);
      if (previous >= 0) periods.push_back(crossing - previous);
      previous = crossing;
    }
  }
  if (!periods.empty()) {
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    found.frequency = rate / periods[periods.size() / 2];
  }
  found.rms = std::sqrt(energy / (to - from));
  return found;
}

}  // namespace olvani::testing
