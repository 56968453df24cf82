/*
 * Counts decoded frames until they are acknowledged, and holds back frames drawn early until every
 * lower id has been drawn too.
 */
#include "viewer/engine/AckSequencer.h"

#include <limits>

namespace olvani {

bool AckSequencer::begin() {
  if (rendering_ >= maximumOutstanding) return false;
  ++rendering_;
  return true;
}

AckSequencer::Release AckSequencer::complete(const FrameAcknowledgement& acknowledgement) {
  Release release;
  // Only frames handed on and not yet acknowledged can complete; anything else is not ours.
  if (acknowledgement.id < nextAck_ || completed_.size() >= static_cast<std::size_t>(rendering_)) return release;
  completed_.insert_or_assign(acknowledgement.id, acknowledgement);
  // Frees each turn in order. With frame 1 expected, completing 2 releases nothing; completing 1
  // then releases 1 and 2.
  for (auto next = completed_.find(nextAck_); next != completed_.end(); next = completed_.find(nextAck_)) {
    release.acknowledgements.push_back(next->second);
    completed_.erase(next);
    if (rendering_ > 0) --rendering_;
    // The highest id has no successor: counting on would wrap to 0.
    if (nextAck_ == std::numeric_limits<std::uint64_t>::max()) {
      release.exhausted = true;
      break;
    }
    ++nextAck_;
  }
  return release;
}

void AckSequencer::reset() {
  rendering_ = 0;
  completed_.clear();
  nextAck_ = firstID_;
}

}  // namespace olvani
