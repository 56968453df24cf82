// What a Host encoder reports for one encoded frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/foundation/Bytes.h"

namespace olvani {

struct EncodedTiles {
  // The finished packet.
  Bytes packet;
  // Tiles in the packet.
  int count = 0;
  // Tiles in the picture.
  int total = 0;
  // From the start of the call to the end of scanning and gathering.
  double scanMilliseconds = 0;
  // Compression and packet assembly.
  double encodeMilliseconds = 0;
  // Tiles that changed against the baseline, where the encoder counts them.
  std::optional<int> changed;
  // Pieces still owed after this frame.
  int piecesLeft = 0;
  // Owed pieces that are letters; 0 whenever no piece is owed.
  int lettersLeft = 0;
  // The texture encoder's tile list.
  std::optional<std::vector<std::uint16_t>> tiles;
  // The texture encoder's whole-picture flag.
  bool whole = false;
};

}  // namespace olvani
