// The Host's exact-pixel encoder: turns each captured BGRA picture into a tile packet ("WQT2")
// that carries the tiles that changed since the picture the Viewer is taken to show, plus, in
// pieces mode, a budgeted share of tiles whose exact pixels are still owed (pieces), tiles with
// many sharp edges (letters) first.
//
// It keeps a packed baseline copy of that picture. Pictures move between this encoder and the
// texture encoder through the baseline: `picture` gives it for a size so that a picture can be
// handed in before exact pixels resume, `shown` gives it when the texture encoder is to adopt
// the shown picture. A plain object without locks: one queue at a time, and the source picture
// stays unchanged during a call.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "shared/codec/EncodedTiles.h"
#include "shared/codec/TileStorage.h"

namespace olvani {

class TileEncoder {
 public:
  // Thrown when too many tiles change at once, so that the caller can send the frame another
  // way. `cost` is the summed weight of the changed tiles when they were weighed.
  struct MotionStarted : std::exception {
    MotionStarted(int changed, int total, std::optional<int> cost) : changed(changed), total(total), cost(cost) {}
    const char* what() const noexcept override { return "Motion started."; }
    int changed;
    int total;
    std::optional<int> cost;
  };

  // Edge counts from which a tile is a letter, and the detail count from which a tile that is
  // no letter goes last.
  static constexpr int letterEdges = 8;
  static constexpr int soft = 256;

  TileEncoder();

  // Encodes one picture (`stride` bytes between rows) as frame `id`. With `leaveForMotion` a
  // partial frame in which a quarter of the tiles or more changed throws MotionStarted instead
  // (with `weighMotion`, carrying the changed count and cost). `pieceBudget` is the weight units
  // of owed tiles to send in this frame. Returns nothing when no tile is to be sent. Throws
  // "Invalid tile capture dimensions." and the other failures of the header's contract.
  std::optional<EncodedTiles> encode(const std::uint8_t* source, std::size_t stride, int width, int height,
                                     std::uint64_t id, bool leaveForMotion, int pieceBudget, bool weighMotion);

  // The baseline for a size (made if the size is new), into which a picture can be handed.
  TileStorage& picture(int width, int height);
  // The baseline when it belongs to this size, else null.
  TileStorage* shown(int width, int height);

  // The next frame sends every tile; owed tiles are forgotten.
  void invalidate();
  // The next frame takes the capture as the baseline and owes every tile; with `adopted`, the
  // baseline already holds the picture and only the tiles marked by `textured` are owed.
  void beginInPieces(bool adopted = false);
  // Marks the tiles last sent as textures as owed.
  void textured(std::span<const std::uint16_t> indices, int total);

  // The tiles that differ between two pictures on every `step`-th row of each tile, and the
  // tile total; absent for bad arguments (step outside 1...64 among them).
  static std::optional<std::pair<int, int>> differing(const std::uint8_t* first, std::size_t firstStride,
                                                      const std::uint8_t* second, std::size_t secondStride, int width,
                                                      int height, int step);
  // Weight units of a tile with this detail count: 3 to 23.
  static int weight(int differing) { return differing / 100 + 3; }
  // The fixed shuffled order in which tiles are visited, the same for every picture of this
  // many tiles.
  static std::vector<int> scatterOrder(int tiles);

 private:
  void makeBuffers(int width, int height);
  void arrange(const std::uint8_t* source, std::size_t stride, int width, int height, int total);
  void choose(int budget, int total);
  [[noreturn]] void throwMotion(const std::uint8_t* source, std::size_t stride, int width, int height, int tiles,
                                int limit, bool weighMotion);
  // Compresses the first `count` gathered tiles into the packet area behind its header and
  // index table; the compressed size, or 0 when it does not fit.
  std::size_t compress(std::size_t count);

  std::unique_ptr<TileStorage> baseline_;
  std::unique_ptr<TileStorage> raw_;
  // The packet under construction: header, index table and LZ4 output, room for every tile.
  std::unique_ptr<TileStorage> compressed_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint16_t> indices_;
  bool forceFull_ = false;
  std::vector<std::uint8_t> pending_;
  int pendingLeft_ = 0;
  std::vector<std::uint8_t> chosen_;
  bool piecesRequested_ = false;
  std::vector<int> scatter_;
  std::vector<int> order_;
  int walk_ = 0;
  std::vector<std::uint16_t> weights_;
  std::vector<bool> letters_;
  int lettersLeft_ = 0;
  std::vector<std::uint16_t> edges_;
  std::vector<std::uint16_t> differing_;
  bool adopted_ = false;
  std::vector<std::uint8_t> marked_;
};

}  // namespace olvani
