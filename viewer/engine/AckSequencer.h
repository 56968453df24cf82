// The Viewer's frame bookkeeping between decoding and acknowledgement.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "shared/link/Message.h"

namespace olvani {

// At most two frames lie between decoding and acknowledgement: the decoder's two output
// buffers alternate by frame id, so a third frame would overwrite a picture the renderer may
// still read. Frames may finish drawing in any order, but the Host learns of them strictly in
// frame-id order, so it can pace itself on the oldest one. Confined to the engine's queue.
class AckSequencer {
 public:
  static constexpr int maximumOutstanding = 2;

  // What one completed drawing releases: the acknowledgements now due, oldest first, and
  // whether the last of them used up the frame-id sequence (the session must end).
  struct Release {
    std::vector<FrameAcknowledgement> acknowledgements;
    bool exhausted = false;
  };

  // The first frame id expected: 1 for every session (tests start elsewhere).
  explicit AckSequencer(std::uint64_t firstID = 1) : nextAck_(firstID), firstID_(firstID) {}

  // Counts one more decoded frame; false, counting nothing, while two are outstanding.
  bool begin();
  // Stores the drawn frame's acknowledgement and releases every one that is now in turn.
  Release complete(const FrameAcknowledgement& acknowledgement);
  // Forgets everything: a new session (or none).
  void reset();

  int rendering() const noexcept { return rendering_; }
  std::uint64_t nextAck() const noexcept { return nextAck_; }
  std::size_t waiting() const noexcept { return completed_.size(); }

 private:
  int rendering_ = 0;
  std::map<std::uint64_t, FrameAcknowledgement> completed_;
  std::uint64_t nextAck_;
  std::uint64_t firstID_;
};

}  // namespace olvani
