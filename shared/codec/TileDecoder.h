// The Viewer's decoder of exact-pixel tile packets ("WQT2").
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "shared/codec/TileStorage.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// Checks each packet completely before it changes any state, keeps the frame-id sequence and
// writes the tiles into one of two output slots chosen by the frame id's parity, so that the
// update of frame n stays intact while frame n + 1 is decoded. One queue at a time.
class TileDecoder {
 public:
  TileDecoder() = default;

  // Decodes one whole packet. Throws "Invalid tile packet.", "Tile sequence is out of order.",
  // "Tile update has no matching display baseline." or "Tile decompression failed."; a failed
  // packet leaves the sequence state as it was.
  TileUpdate decode(ByteView packet);

  // The next packet must carry id + 1 and may be partial if it keeps this picture size.
  void resume(std::uint64_t after, int width, int height);
  // The next packet must carry id + 1 and be full.
  void resume(std::uint64_t after);

 private:
  TileSlots slots_;
  std::uint64_t lastID_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace olvani
