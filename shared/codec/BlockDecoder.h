// The Viewer's decoder of GPU block packets ("WQG3").
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/TileStorage.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// Checks a packet and every block tile in it completely, so that the GPU never reads an offset
// or palette index outside its tile, and decompresses the tiles into the output slot of the
// frame id's parity. The block format is used for a whole session, so there is no resume.
class BlockDecoder {
 public:
  BlockDecoder() = default;
  // With a workspace of a fixed worker count (for measuring).
  explicit BlockDecoder(int workers) : decompressor_(workers) {}

  // Decodes one whole packet. Throws "Invalid GPU block packet or sequence.", "GPU update has
  // no display baseline.", the block decompression errors, or "Rejected unsafe GPU block
  // offsets or palette."; a failed packet leaves the sequence state as it was.
  TileUpdate decode(ByteView packet);

 private:
  BlockCompressionWorkspace decompressor_;
  TileSlots slots_;
  std::uint64_t id_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace olvani
