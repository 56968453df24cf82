// The Host's rule for the kind of picture it sends: exact pictures while the desktop is quiet
// and the link keeps up, BC textures while things move (BC7 for quality, BC1 for heavy
// motion).
//
// A plain value: the owner feeds it one observation per acknowledged frame and tells it when
// motion starts or continues; it answers which format to start a motion with and whether a
// quiet period allows stepping back up. It never reads a clock: every instant is the caller's
// monotonic uptime in nanoseconds. Time arithmetic saturates, so an instant that lies before
// an earlier one never wraps into a huge interval.
#pragma once

#include <cstdint>
#include <optional>

#include "shared/codec/DesktopTextureFormat.h"

namespace olvani {

class AdaptiveTextureQuality {
 public:
  // Instants and waits, in nanoseconds.
  static constexpr std::uint64_t quiet = 2'000'000'000;
  static constexpr std::uint64_t longestWait = 2'000'000'000;
  static constexpr std::uint64_t shortQuiet = 250'000'000;
  static constexpr std::uint64_t sameMovement = 500'000'000;
  static constexpr std::uint64_t inARow = 150'000'000;
  static constexpr std::uint64_t pause = 300'000'000;
  static constexpr std::uint64_t losslessBackoff = 60'000'000'000;
  static constexpr std::uint64_t soonAgain = 30'000'000'000;
  static constexpr std::uint64_t shortestRest = 6'000'000'000;
  static constexpr std::uint64_t longestRest = 60'000'000'000;
  static constexpr std::uint64_t heavyMemory = 600'000'000'000;
  // Frame times, in milliseconds.
  static constexpr double slowLosslessEntry = 600;
  static constexpr double slowLosslessUpdate = 120;
  static constexpr double slowPiece = 250;
  // A large BC7 frame is heavy above these; an exact frame of a run is slow above the first.
  static constexpr double heavyAcknowledgement = 32;
  static constexpr double heavyEncoding = 16.7;
  // Acknowledgement times are clamped to 0...this before they become nanoseconds.
  static constexpr double longestAcknowledgement = 3'600'000;
  // Counts.
  static constexpr int carried = 10;
  static constexpr int settled = 3;
  static constexpr int slowUpdates = 3;
  static constexpr int behindAfter = 12;

  AdaptiveTextureQuality() = default;
  bool operator==(const AdaptiveTextureQuality&) const = default;

  DesktopTextureFormat format() const { return format_; }
  bool lossless() const { return lossless_; }
  bool losslessAvailable() const { return losslessAvailable_; }
  void setLosslessAvailable(bool available) { losslessAvailable_ = available; }
  bool piecesAvailable() const { return piecesAvailable_; }
  void setPiecesAvailable(bool available) { piecesAvailable_ = available; }
  // BC1 has been demoted to often enough, and at least as often as BC7 was tried.
  bool settledOnBC1() const { return bc7Demotions_ >= settled && bc7Demotions_ >= bc7Trials_; }
  bool bc7Held() const { return bc7Demotions_ < bc7Trials_; }

  // What the owner may show or log of the rule's inner state.
  std::uint64_t rest() const { return rest_; }
  bool heldForSmaller() const { return heldForSmaller_; }
  int pressure() const { return pressure_; }
  int bc7Trials() const { return bc7Trials_; }
  int bc7Demotions() const { return bc7Demotions_; }

  // A change of at least a fiftieth and less than a quarter of the picture.
  static bool smaller(std::int64_t tiles, std::int64_t total) {
    return total > 0 && !quarterOrMore(tiles, total) && tiles >= ceilDiv(total, 50);
  }

  // One acknowledged frame: exact or BC (its format; absent for exact frames), an exact piece,
  // a single frame, its tiles and the picture's, its acknowledgement and encoding times and
  // the frames dropped since the last observation.
  void observe(bool lossless, bool piece, bool single, std::optional<DesktopTextureFormat> format, std::int64_t tiles,
               std::int64_t total, double ackMilliseconds, double encodeMilliseconds, std::int64_t dropped,
               std::uint64_t now);
  // Motion began while exact pictures were being sent; it goes on in `format`.
  void motionStarted(std::uint64_t now, DesktopTextureFormat format, bool oneChange);
  // Motion goes on in BC7: moves to BC1 once BC1 is settled or BC7 was heavy lately.
  void continued(std::uint64_t now);
  // The format to begin a motion with.
  DesktopTextureFormat startFormat(std::uint64_t now) const;
  // Steps up (BC1 to BC7, or to exact pictures) when the desktop has been quiet long enough;
  // returns whether the mode changed.
  bool recoverIfQuiet(std::uint64_t now);
  // On a fresh rule: BC1 was settled before.
  void recallSettled(std::uint64_t now);

 private:
  // tiles x 4 >= total and the like, for total > 0, without products that could overflow.
  static constexpr std::int64_t ceilDiv(std::int64_t total, std::int64_t by) {
    return total / by + (total % by != 0 ? 1 : 0);
  }
  static constexpr bool quarterOrMore(std::int64_t tiles, std::int64_t total) { return tiles >= ceilDiv(total, 4); }

  void markMotion(std::uint64_t now, bool withPressure);
  void leaveForSlowness(std::uint64_t now);
  void endForMotion(std::uint64_t now);
  void runTest(double ackMilliseconds, std::int64_t dropped, std::uint64_t now);
  void hold(std::uint64_t now, std::uint64_t least);
  bool heavyLately(std::uint64_t now) const;
  bool goExact(std::uint64_t now);
  void lowerPressure();

  DesktopTextureFormat format_ = DesktopTextureFormat::bc7;
  bool lossless_ = false;
  bool losslessAvailable_ = false;
  bool piecesAvailable_ = false;
  int pressure_ = 0;
  std::uint64_t lastMotion_ = 0;
  std::uint64_t movementBegan_ = 0;
  std::uint64_t lastLarge_ = 0;
  std::uint64_t lastSmaller_ = 0;
  int slowExact_ = 0;
  std::uint64_t lastSlowExact_ = 0;
  std::int64_t runSent_ = 0;
  std::int64_t runDropped_ = 0;
  bool heldForSmaller_ = false;
  std::uint64_t rest_ = 2'000'000'000;
  std::uint64_t backFromRest_ = 0;
  std::uint64_t restBefore_ = 2'000'000'000;
  std::int64_t losslessFrames_ = 0;
  std::uint64_t losslessBlockedUntil_ = 0;
  std::uint64_t entryAcknowledged_ = 0;
  std::uint64_t lastUpdate_ = 0;
  std::optional<std::uint64_t> heavyAt_;
  int bc7Trials_ = 0;
  int bc7Demotions_ = 0;
  int bc7Frames_ = 0;
};

}  // namespace olvani
