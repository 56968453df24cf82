// The session's message kinds and the payloads the session and both ends read directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/Bytes.h"

namespace olvani {

// The kind of a session message: the first plaintext byte of every sealed box.
enum class Message : std::uint8_t {
  hello = 1,
  frame = 2,
  acknowledgement = 3,
  ping = 4,
  pong = 5,
  cursorSetup = 6,
  cursorShape = 7,
  brightness = 8,
  usage = 9,
  audioSetup = 10,
  audioStatus = 11,
};

// The kind of a wire value; nothing for any byte outside 1 to 11.
std::optional<Message> messageFromRawValue(std::uint8_t rawValue);
inline std::uint8_t rawValue(Message kind) {
  return static_cast<std::uint8_t>(kind);
}

// A panel size in pixels.
struct PanelSize {
  int width = 0;
  int height = 0;

  static const PanelSize fiveK;
  static const PanelSize retina4K;
  // The panels the system works with, in order of preference.
  static const std::vector<PanelSize>& supported();

  bool isSupported() const;
  // "5120 × 2880".
  std::string description() const;
  // "5K", "4K" or the description.
  std::string label() const;
  // The looked-up sentence that names this panel as unsupported.
  std::string unsupportedMessage() const;

  friend bool operator==(const PanelSize&, const PanelSize&) = default;
};

inline constexpr PanelSize PanelSize::fiveK{5120, 2880};
inline constexpr PanelSize PanelSize::retina4K{4096, 2304};

// The Viewer's hello: its panel and three capability flags, carried as a text suffix after the
// greeting.
struct ViewerHello {
  PanelSize panel = PanelSize::fiveK;
  bool lossless = false;
  bool pieces = false;
  bool mixes = false;  // travels only together with pieces

  // Longest suffix a reader accepts after the greeting.
  static constexpr std::size_t maximumSuffix = 48;

  Bytes data(ByteView greeting) const;
  // The Host's reader; nothing for any payload that is not a well-formed hello.
  static std::optional<ViewerHello> parse(ByteView payload, ByteView greeting);

  friend bool operator==(const ViewerHello&, const ViewerHello&) = default;
};

// The brightness payload: the level in thousandths as a big-endian UInt16.
struct BrightnessMessage {
  // 0 for a level that is not finite or not above zero; levels above 1 count as 1.
  static Bytes data(double level);
  // The level of exactly 2 bytes holding at most 1000; nothing otherwise.
  static std::optional<double> level(ByteView payload);
};

// The Viewer's acknowledgement of one drawn frame, with the times it took.
struct FrameAcknowledgement {
  std::uint64_t id = 0;
  std::uint64_t decodeNanoseconds = 0;
  std::uint64_t renderNanoseconds = 0;
  bool hasTimings = false;

  static constexpr std::size_t size = 24;
  // A time above one minute is not a measurement.
  static constexpr std::uint64_t maximumNanoseconds = 60'000'000'000;

  FrameAcknowledgement(std::uint64_t id, std::uint64_t decodeNanoseconds, std::uint64_t renderNanoseconds)
      : id(id), decodeNanoseconds(decodeNanoseconds), renderNanoseconds(renderNanoseconds), hasTimings(true) {}

  // All 24 bytes, the times as stored.
  Bytes data() const;
  // 8 bytes (no timings) or 24; nothing for id 0, another length or a time above one minute.
  static std::optional<FrameAcknowledgement> fromData(ByteView payload);

  friend bool operator==(const FrameAcknowledgement&, const FrameAcknowledgement&) = default;
};

// n × 1000 rounded to the nearest whole number, halves away from zero, for shares and levels
// in 0 to 1: 0 for anything not finite or not above zero, and values above 1 count as 1.
std::uint16_t perMille(double share);

}  // namespace olvani
