// The single entry point through which the Viewer decodes desktop packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/codec/BlockDecoder.h"
#include "shared/codec/TextureDecoder.h"
#include "shared/codec/TileDecoder.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// Dispatches each packet on its first four bytes and keeps the session's format rules: exact
// tiles ("WQT2") and textures ("WQBC") may alternate at any frame, each continuing the other's
// frame-id sequence; block packets ("WQG3") are used for a whole session or not at all. One per
// session, used on one queue.
class DesktopDecoder {
 public:
  DesktopDecoder() = default;
  // Format decoders whose compression workspaces have a fixed worker count (for measuring).
  explicit DesktopDecoder(int workers) : textures_(workers), blocks_(workers) {}

  // Decodes one whole packet. Throws "Frame format changed during a session.", "Unknown
  // desktop frame format." or the format decoder's error, and then changes nothing here.
  TileUpdate decode(ByteView packet);

 private:
  TextureDecoder textures_;
  TileDecoder tiles_;
  BlockDecoder blocks_;
  std::optional<std::string> format_;
  std::uint64_t lastID_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace olvani
