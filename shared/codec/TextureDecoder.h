// The Viewer's decoder of BC texture packets ("WQBC").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/DesktopTextureFormat.h"
#include "shared/codec/TileStorage.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// Checks each packet in a fixed order before it changes any state, and decompresses the BC data
// into the output slot of the frame id's parity. A packet that is not full continues a
// baseline of the same size and format, or lies over an exact picture of the same size after
// resume(after, width, height).
class TextureDecoder {
 public:
  TextureDecoder() = default;
  // With a workspace of a fixed worker count (for measuring).
  explicit TextureDecoder(int workers) : decompressor_(workers) {}

  // Decodes one whole packet. Throws "Truncated BC frame.", "Invalid BC frame header.",
  // "Invalid BC size or frame sequence.", "BC frame has no valid texture baseline.",
  // "Invalid BC tile order." or the block decompression errors.
  TileUpdate decode(ByteView packet);

  // Continues after an exact picture of this size: the next packet may be partial in either
  // format if it keeps the size.
  void resume(std::uint64_t after, int width, int height);
  // Continues the sequence without a baseline: the next packet must be full.
  void resume(std::uint64_t after);

 private:
  std::uint64_t lastID_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::optional<DesktopTextureFormat> format_;
  TileSlots slots_;
  BlockCompressionWorkspace decompressor_;
  bool overExact_ = false;
};

}  // namespace olvani
