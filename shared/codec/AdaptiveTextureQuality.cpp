/*
 * Steps picture quality down when frames are acknowledged slowly or large changes arrive, and back
 * up after quiet. observe feeds the counters and timestamps, motionStarted and continued switch
 * format without waiting for an acknowledgement, and recoverIfQuiet is the only way up, reaching
 * exact pictures through goExact. While lossless_ is set format_ stays bc7, so a plain exit from
 * exact pictures lands in BC7. The calls share these fields without a lock, so the owner must make
 * them one at a time.
 */
#include "shared/codec/AdaptiveTextureQuality.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace olvani {
namespace {

constexpr std::uint64_t maxInstant = std::numeric_limits<std::uint64_t>::max();

// How long before `now` the instant `then` lies; 0 when it lies later.
std::uint64_t before(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > maxInstant - b ? maxInstant : a + b;
}

// A measured time as the rule counts it: not a number counts as 0, and the result lies within
// 0...longest, so the conversion to nanoseconds is always defined.
double clampMilliseconds(double milliseconds) {
  if (std::isnan(milliseconds)) return 0;
  return std::clamp(milliseconds, 0.0, AdaptiveTextureQuality::longestAcknowledgement);
}

}  // namespace

// A gap of more than 500 ms, or an instant earlier than the last, begins a new movement; 0 stands
// for no motion yet. recoverIfQuiet derives its wait from the length kept here.
void AdaptiveTextureQuality::markMotion(std::uint64_t now, bool withPressure) {
  if (lastMotion_ == 0 || lastMotion_ > now || now - lastMotion_ > sameMovement) {
    movementBegan_ = now;
    if (withPressure) pressure_ = 0;
  }
  lastMotion_ = now;
}

void AdaptiveTextureQuality::lowerPressure() {
  pressure_ = std::max(pressure_ - 1, 0);
}

// Slowness is not motion, so lastMotion_ stays as it is; the 60-second block is what keeps
// recoverIfQuiet from going straight back to exact pictures.
void AdaptiveTextureQuality::leaveForSlowness(std::uint64_t now) {
  lossless_ = false;
  pressure_ = 0;
  losslessBlockedUntil_ = plus(now, losslessBackoff);
}

void AdaptiveTextureQuality::endForMotion(std::uint64_t now) {
  markMotion(now, false);
  lastLarge_ = now;
  lossless_ = false;
  pressure_ = 0;
  bc7Frames_ = 0;
  slowExact_ = 0;
}

void AdaptiveTextureQuality::observe(bool lossless, bool piece, bool single, std::optional<DesktopTextureFormat> format,
                                     std::int64_t tiles, std::int64_t total, double ackMilliseconds,
                                     double encodeMilliseconds, std::int64_t dropped, std::uint64_t now) {
  if (total <= 0) return;
  if (tiles > 0) lastUpdate_ = now;
  const double ack = clampMilliseconds(ackMilliseconds);
  const bool large = quarterOrMore(tiles, total);

  if (lossless) {
    if (!lossless_) return;
    losslessFrames_ += 1;
    // The first exact frame after goExact faces only the 600 ms limit; its arrival becomes the
    // reference for the overlap test below.
    if (losslessFrames_ == 1) {
      entryAcknowledged_ = now;
      if (ack > slowLosslessEntry) leaveForSlowness(now);
      return;
    }
    // The sending time is reckoned as now minus ack. With the entry acknowledged at 10.00 s, a
    // frame acknowledged at 10.05 s after 80 ms left at 9.97 s, so its time is not judged.
    const auto ackNanoseconds = static_cast<std::uint64_t>(ack * 1'000'000);
    // A frame already under way when the first exact frame was acknowledged says nothing about
    // the exact pictures' own speed.
    if (before(now, ackNanoseconds) < entryAcknowledged_) {
      if (large && !single) endForMotion(now);
      return;
    }
    const double slow = single ? slowLosslessEntry : piece ? slowPiece : slowLosslessUpdate;
    if (ack > slow) {
      leaveForSlowness(now);
    } else if (large && !single) {
      endForMotion(now);
    } else if (smaller(tiles, total) && !single) {
      runTest(ack, dropped, now);
    }
    return;
  }

  if (!format || lossless_ || *format != format_) return;
  const bool bc7 = format_ == DesktopTextureFormat::bc7;
  if (large) {
    markMotion(now, true);
    lastLarge_ = now;
    if (!bc7) return;
    bc7Frames_ += 1;
    const bool heavy = ack > heavyAcknowledgement || encodeMilliseconds > heavyEncoding;
    if (heavy) {
      pressure_ += 1;
    } else {
      lowerPressure();
    }
    // A light frame takes one off: heavy, heavy, light, heavy, heavy counts 1, 2, 1, 2, 3 and
    // switches on the fifth.
    if (pressure_ >= slowUpdates) {
      format_ = DesktopTextureFormat::bc1;
      pressure_ = 0;
      heavyAt_ = now;
      // Raising both counters keeps demotions level with trials; only a BC7 stretch that was
      // carried adds a trial alone and can unsettle BC1.
      bc7Trials_ += 1;
      bc7Demotions_ += 1;
      bc7Frames_ = 0;
    }
  } else if (tiles >= ceilDiv(total, 50)) {
    // Of 1000 tiles, 20 to 249 land here. A lone change of this size is not motion; a second
    // within 150 ms is, and restarts the quiet period.
    if (lastSmaller_ <= now && now - lastSmaller_ <= inARow) markMotion(now, true);
    lastSmaller_ = now;
    if (bc7) lowerPressure();
  } else if (bc7) {
    lowerPressure();
  }
}

// Judges a run of smaller exact updates, each within 150 ms of the one before; a longer gap starts
// the counts afresh.
void AdaptiveTextureQuality::runTest(double ack, std::int64_t dropped, std::uint64_t now) {
  if (lastSlowExact_ > now || now - lastSlowExact_ > inARow) {
    slowExact_ = 0;
    runSent_ = 0;
    runDropped_ = 0;
  }
  lastSlowExact_ = now;
  if (ack > heavyAcknowledgement) {
    slowExact_ += 1;
  } else {
    slowExact_ = std::max(slowExact_ - 1, 0);
  }
  runSent_ += 1;
  const std::int64_t more = std::max<std::int64_t>(dropped, 0);
  runDropped_ = runDropped_ > std::numeric_limits<std::int64_t>::max() - more ? std::numeric_limits<std::int64_t>::max()
                                                                              : runDropped_ + more;
  bool behind = false;
  if (runSent_ >= behindAfter) {
    // A sixth of the frames dropped (6 x dropped >= sent + dropped, that is 5 x dropped >= sent):
    // the link no longer keeps up with exact pictures.
    behind = runDropped_ >= ceilDiv(runSent_, 5);
    // At 24 both counts are halved, so old drops fade while runSent_ stays at 12, enough to keep
    // testing every frame. With 12 sent, 3 drops mean behind.
    if (runSent_ > 23) {
      runSent_ /= 2;
      runDropped_ /= 2;
    }
  }
  if (slowExact_ > 2 || behind) {
    hold(now, quiet);
    markMotion(now, false);
    lastSmaller_ = now;
    format_ = DesktopTextureFormat::bc7;
    lossless_ = false;
    pressure_ = 0;
    bc7Frames_ = 0;
    slowExact_ = 0;
    runSent_ = 0;
    runDropped_ = 0;
  }
}

// Returning to exact pictures and failing again within 30 s doubles the rest: from 6 s it goes to
// 12, 24, 48, then the 60 s cap. Otherwise it halves, but not below least. A hold already in force
// is left alone, so one episode counts once.
void AdaptiveTextureQuality::hold(std::uint64_t now, std::uint64_t least) {
  if (heldForSmaller_) return;
  restBefore_ = rest_;
  if (backFromRest_ != 0 && backFromRest_ <= now && now - backFromRest_ < soonAgain) {
    const std::uint64_t base = std::max(rest_, least);
    rest_ = base > longestRest / 2 ? longestRest : 2 * base;
  } else {
    rest_ = std::max(rest_ / 2, least);
  }
  heldForSmaller_ = true;
}

bool AdaptiveTextureQuality::heavyLately(std::uint64_t now) const {
  return heavyAt_ && *heavyAt_ <= now && now - *heavyAt_ < heavyMemory;
}

void AdaptiveTextureQuality::motionStarted(std::uint64_t now, DesktopTextureFormat format, bool oneChange) {
  if (!lossless_) return;
  lossless_ = false;
  pressure_ = 0;
  markMotion(now, false);
  lastLarge_ = now;
  format_ = format;
  bc7Frames_ = 0;
  slowExact_ = 0;
  if (format == DesktopTextureFormat::bc7 && oneChange) hold(now, shortestRest);
}

void AdaptiveTextureQuality::continued(std::uint64_t now) {
  if (lossless_ || format_ != DesktopTextureFormat::bc7 || !piecesAvailable_) return;
  if (!settledOnBC1() && !heavyLately(now)) return;
  markMotion(now, false);
  lastLarge_ = now;
  format_ = DesktopTextureFormat::bc1;
  pressure_ = 0;
  bc7Frames_ = 0;
  // The hold belonged to a smaller change, and the motion proved larger, so the rest it had
  // lengthened is put back.
  if (heldForSmaller_) {
    heldForSmaller_ = false;
    rest_ = restBefore_;
  }
}

DesktopTextureFormat AdaptiveTextureQuality::startFormat(std::uint64_t now) const {
  if (!piecesAvailable_) return DesktopTextureFormat::bc7;
  if (settledOnBC1() || heavyLately(now)) return DesktopTextureFormat::bc1;
  return DesktopTextureFormat::bc7;
}

bool AdaptiveTextureQuality::goExact(std::uint64_t now) {
  // Ten large BC7 frames without a demotion count as a trial BC7 passed. Clearing bc7Frames_ keeps
  // the same stretch from counting twice.
  if (format_ == DesktopTextureFormat::bc7 && bc7Frames_ >= carried) bc7Trials_ += 1;
  bc7Frames_ = 0;
  if (heldForSmaller_) backFromRest_ = now;
  heldForSmaller_ = false;
  losslessFrames_ = 0;
  format_ = DesktopTextureFormat::bc7;
  lossless_ = true;
  pressure_ = 0;
  slowExact_ = 0;
  return true;
}

bool AdaptiveTextureQuality::recoverIfQuiet(std::uint64_t now) {
  if (lossless_ || lastMotion_ > now) return false;
  const std::uint64_t q = now - lastMotion_;
  const bool bc7 = format_ == DesktopTextureFormat::bc7;

  if (losslessAvailable_ && now >= losslessBlockedUntil_) {
    if (piecesAvailable_) {
      // Short movements need short quiet: twice the movement's length, within bounds.
      const std::uint64_t needed =
          movementBegan_ > lastMotion_
              ? shortQuiet
              : std::clamp(plus(lastMotion_ - movementBegan_, lastMotion_ - movementBegan_), shortQuiet, longestWait);
      if (q >= needed) {
        // BC1 climbs one step per call: BC7 first, under a hold of at least 6 s unless one is
        // already in force. A 400 ms movement needs 800 ms of quiet to get here.
        if (!bc7) {
          bc7Frames_ = 0;
          format_ = DesktopTextureFormat::bc7;
          pressure_ = 0;
          hold(now, shortestRest);
          return true;
        }
        if (!(heldForSmaller_ && q < rest_)) return goExact(now);
      }
    } else {
      const std::uint64_t twoSeconds = 2'000'000'000;
      const std::uint64_t wait = heldForSmaller_ && bc7 && rest_ > twoSeconds ? rest_ : twoSeconds;
      if (q >= wait) {
        // Small updates do not reset lastMotion_, so they may continue through the quiet. Exact
        // pictures wait for a 300 ms pause in them, but no more than two seconds beyond wait.
        if ((lastUpdate_ <= now && now - lastUpdate_ >= pause) || q >= plus(wait, twoSeconds)) return goExact(now);
        return false;
      }
    }
  }

  // Reached when exact pictures are not yet allowed. Only large changes matter here, so BC1 can
  // return to BC7 while smaller ones go on.
  if (lastLarge_ > now || now - lastLarge_ < quiet) return false;
  if (bc7) {
    if (bc7Frames_ >= carried) bc7Trials_ += 1;
    bc7Frames_ = 0;
    return false;
  }
  bc7Frames_ = 0;
  format_ = DesktopTextureFormat::bc7;
  pressure_ = 0;
  return true;
}

// Two of each is one short of settled: heavyAt_ favours BC1 for ten minutes, and one more demotion
// settles it again.
void AdaptiveTextureQuality::recallSettled(std::uint64_t now) {
  if (bc7Trials_ != 0 || bc7Demotions_ != 0) return;
  bc7Trials_ = 2;
  bc7Demotions_ = 2;
  heavyAt_ = now;
}

}  // namespace olvani
