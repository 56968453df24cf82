/*
 * Compares, gathers and measures the tiles of a picture in buffers owned by the caller. The three
 * collect functions are thin fronts for collect, which first scans the tiles into an index list
 * and then lets copyGathered fill the slots and the baseline from that list. Grid supplies the
 * tile rectangles to every scan, and tileDiffers makes the comparison for collecting, flagging and
 * counting. The baseline carries the state from one collect to the next: a gathered tile is copied
 * into it, so the next scan finds that tile unchanged unless the picture changes again.
 */
#include "shared/codec/formats/TileScans.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "shared/codec/formats/TileGeometry.h"

namespace olvani {
namespace {

constexpr std::uint32_t tileWidth = TileGeometry::tileWidth;
constexpr std::uint32_t tileHeight = TileGeometry::tileHeight;
constexpr std::uint64_t slotRowBytes = tileWidth * 4;
constexpr std::uint64_t slotBytes = TileGeometry::tileBytes;

// The covered part of one tile of a picture.
struct TileArea {
  std::uint32_t x0;
  std::uint32_t y0;
  std::uint32_t columns;  // pixels covered in each row
  std::uint32_t rows;     // rows covered
};

// The tile layout of one picture. The constructor divides by rounding up and needs sides already
// checked: 1920 x 1080 gives 15 columns and 17 rows, so 255 tiles.
struct Grid {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t columns;
  std::uint32_t tiles;

  Grid(std::uint32_t w, std::uint32_t h)
      : width(w),
        height(h),
        columns((w + tileWidth - 1) / tileWidth),
        tiles(columns * ((h + tileHeight - 1) / tileHeight)) {}

  // Needs t below tiles, or the subtractions would wrap. In a 1920 x 1080 picture, tile 254 starts
  // at (1792, 1024) and covers 128 x 56 pixels, since only 56 rows remain below 1024.
  TileArea area(std::uint32_t t) const {
    std::uint32_t x0 = (t % columns) * tileWidth;
    std::uint32_t y0 = (t / columns) * tileHeight;
    return {x0, y0, std::min(tileWidth, width - x0), std::min(tileHeight, height - y0)};
  }
};

bool sizeInRange(std::uint32_t width, std::uint32_t height) {
  return TileGeometry::validSize(width, height);
}

// A stride of at least one packed row whose whole picture still has a 64-bit size.
bool strideFits(std::uint64_t stride, std::uint32_t width, std::uint32_t height) {
  // The height must already be known not to be 0. The upper bound means that y * stride cannot
  // wrap for any row of the picture.
  return stride >= std::uint64_t{width} * 4 && stride <= std::numeric_limits<std::uint64_t>::max() / height;
}

// The checks shared by every function that reads a picture and a packed baseline.
bool pictureAndBaselineValid(const std::uint8_t* source, std::uint64_t sourceStride, const std::uint8_t* baseline,
                             std::uint64_t baselineSize, std::uint32_t width, std::uint32_t height) {
  // The size test comes before strideFits, which divides by the height.
  if (source == nullptr || baseline == nullptr || !sizeInRange(width, height)) return false;
  if (!strideFits(sourceStride, width, height)) return false;
  return baselineSize >= std::uint64_t{height} * width * 4;
}

// Whether the tile's covered bytes differ between two pictures on rows 0, step, 2 x step, ...
// of the tile; stops at the first differing row.
bool tileDiffers(const std::uint8_t* a, std::uint64_t strideA, const std::uint8_t* b, std::uint64_t strideB,
                 const TileArea& area, std::uint32_t step) {
  // Only the covered columns are compared, so row padding beyond the picture never makes a tile
  // differ.
  const std::uint64_t offset = std::uint64_t{area.x0} * 4;
  const std::size_t bytes = std::size_t{area.columns} * 4;
  for (std::uint32_t r = 0; r < area.rows; r += step) {
    const std::uint64_t y = area.y0 + r;
    if (std::memcmp(a + y * strideA + offset, b + y * strideB + offset, bytes) != 0) return true;
  }
  return false;
}

// The union of what the three collect functions need. They fill it by position, so a field moved
// or inserted here must be moved in each of their lists too.
struct CollectArguments {
  const std::uint8_t* source;
  std::uint64_t sourceStride;
  std::uint8_t* baseline;
  std::uint64_t baselineSize;
  std::uint32_t width;
  std::uint32_t height;
  bool full;
  std::int32_t limit;
  const std::uint8_t* chosen;  // null: nothing chosen
  std::uint64_t chosenCapacity;
  std::int32_t* changedOut;  // null: not reported
  std::uint16_t* indices;
  std::uint64_t indexCapacity;
  std::uint8_t* tileSlots;
  std::uint64_t slotsSize;
};

// Copies the gathered tiles into their slots and into the baseline. Tiles of one tile row are
// copied together, pixel row by pixel row, so that the picture and the baseline are walked in
// address order rather than 64 rows a picture-width apart per tile.
void copyGathered(const CollectArguments& a, const Grid& grid, std::uint32_t gathered) {
  // Works on the rising index list that collect builds: slot k belongs to indices[k], and the
  // tiles of one tile row are neighbours in the list. With 15 columns, the indices 3, 7 and 16
  // form two bands, 3 and 7 in band 0 and 16 in band 1.
  const std::uint64_t baselineStride = std::uint64_t{grid.width} * 4;
  for (std::uint32_t first = 0; first < gathered;) {
    const std::uint32_t band = a.indices[first] / grid.columns;
    std::uint32_t end = first;
    while (end < gathered && a.indices[end] / grid.columns == band) ++end;
    // All tiles of a band share y0 and the number of covered rows, so its first tile can speak for
    // the rest.
    const TileArea bandArea = grid.area(a.indices[first]);
    for (std::uint32_t k = first; k < end; ++k) {
      const TileArea area = grid.area(a.indices[k]);
      // Only tiles cut by the right or bottom edge need clearing, because the copy below
      // overwrites all 64 x 512 bytes of a whole tile. Without it, old slot contents would remain
      // beyond the picture's edge.
      if (area.columns < tileWidth || area.rows < tileHeight) std::memset(a.tileSlots + k * slotBytes, 0, slotBytes);
    }
    for (std::uint32_t r = 0; r < bandArea.rows; ++r) {
      const std::uint64_t y = bandArea.y0 + r;
      const std::uint8_t* row = a.source + y * a.sourceStride;
      std::uint8_t* baselineRow = a.baseline + y * baselineStride;
      for (std::uint32_t k = first; k < end; ++k) {
        const TileArea area = grid.area(a.indices[k]);
        const std::size_t bytes = std::size_t{area.columns} * 4;
        const std::uint64_t offset = std::uint64_t{area.x0} * 4;
        std::memcpy(a.tileSlots + k * slotBytes + r * slotRowBytes, row + offset, bytes);
        // The baseline gets the same bytes as the slot, covered part only.
        std::memcpy(baselineRow + offset, row + offset, bytes);
      }
    }
    first = end;
  }
}

std::int32_t collect(const CollectArguments& a) {
  if (!pictureAndBaselineValid(a.source, a.sourceStride, a.baseline, a.baselineSize, a.width, a.height)) return -1;
  if (a.indices == nullptr || a.tileSlots == nullptr || a.limit < 0) return -1;
  const Grid grid(a.width, a.height);
  // Room for every tile is demanded up front, however few end up gathered, so the scan and the
  // copy need no further bounds checks.
  if (a.indexCapacity < grid.tiles || a.slotsSize < std::uint64_t{grid.tiles} * slotBytes) return -1;
  if (a.chosen != nullptr && a.chosenCapacity < grid.tiles) return -1;

  const std::uint64_t baselineStride = std::uint64_t{a.width} * 4;
  std::uint32_t gathered = 0;
  std::int32_t changed = 0;
  for (std::uint32_t t = 0; t < grid.tiles; ++t) {
    // A full collect skips the comparison and counts every tile as changed. The baseline is not
    // written until the scan is over, so each tile is compared with the old picture.
    const bool differs = a.full || tileDiffers(a.source, a.sourceStride, a.baseline, baselineStride, grid.area(t), 1);
    if (differs) {
      ++changed;
      // The scan gives up before copying anything, so a frame with much motion costs no copy.
      if (!a.full && a.limit != 0 && changed >= a.limit) return -2;
      // The cast loses nothing, since the largest index is 1799.
      a.indices[gathered++] = static_cast<std::uint16_t>(t);
    } else if (a.chosen != nullptr && a.chosen[t] != 0) {
      a.indices[gathered++] = static_cast<std::uint16_t>(t);
    }
  }
  // Copying after the whole scan is what leaves the baseline and slots untouched when the limit is
  // hit.
  copyGathered(a, grid, gathered);
  if (a.changedOut != nullptr) *a.changedOut = changed;
  return static_cast<std::int32_t>(gathered);
}

}  // namespace

std::int32_t wq_collect_tiles(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                              std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height, std::int32_t full,
                              std::uint16_t* indices, std::uint64_t index_capacity, std::uint8_t* tile_slots,
                              std::uint64_t slots_size) {
  // The limit of 0 means no limit, and the null pointers mean no chosen tiles and no separate
  // changed count.
  return collect({source, source_stride, baseline, baseline_size, width, height, full != 0, 0, nullptr, 0, nullptr,
                  indices, index_capacity, tile_slots, slots_size});
}

std::int32_t wq_collect_tiles_limited(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                                      std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height,
                                      std::int32_t full, std::int32_t limit, std::uint16_t* indices,
                                      std::uint64_t index_capacity, std::uint8_t* tile_slots,
                                      std::uint64_t slots_size) {
  return collect({source, source_stride, baseline, baseline_size, width, height, full != 0, limit, nullptr, 0, nullptr,
                  indices, index_capacity, tile_slots, slots_size});
}

std::int32_t wq_collect_tiles_chosen(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                                     std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height,
                                     const std::uint8_t* chosen, std::uint64_t chosen_capacity, std::int32_t limit,
                                     std::int32_t* changed, std::uint16_t* indices, std::uint64_t index_capacity,
                                     std::uint8_t* tile_slots, std::uint64_t slots_size) {
  // Refused here because collect accepts null for both and reads it as "not wanted".
  if (chosen == nullptr || changed == nullptr) return -1;
  return collect({source, source_stride, baseline, baseline_size, width, height, false, limit, chosen, chosen_capacity,
                  changed, indices, index_capacity, tile_slots, slots_size});
}

std::int32_t wq_set_baseline(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                             std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height) {
  if (!pictureAndBaselineValid(source, source_stride, baseline, baseline_size, width, height)) return 0;
  const std::size_t rowBytes = std::size_t{width} * 4;
  // Without padding between the rows, the whole picture is one run of bytes and a single copy
  // does.
  if (source_stride == rowBytes) {
    std::memcpy(baseline, source, rowBytes * height);
    return 1;
  }
  for (std::uint64_t y = 0; y < height; ++y) std::memcpy(baseline + y * rowBytes, source + y * source_stride, rowBytes);
  return 1;
}

std::int32_t wq_mark_changed(const std::uint8_t* source, std::uint64_t source_stride, const std::uint8_t* baseline,
                             std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height,
                             std::uint8_t* flags, std::uint64_t flags_capacity) {
  if (!pictureAndBaselineValid(source, source_stride, baseline, baseline_size, width, height)) return -1;
  if (flags == nullptr) return -1;
  const Grid grid(width, height);
  if (flags_capacity < grid.tiles) return -1;
  std::int32_t changed = 0;
  for (std::uint32_t t = 0; t < grid.tiles; ++t) {
    // Step 1 compares every covered row, the same test that collect uses, so both agree on which
    // tiles changed.
    const bool differs = tileDiffers(source, source_stride, baseline, std::uint64_t{width} * 4, grid.area(t), 1);
    flags[t] = differs ? 1 : 0;
    changed += differs ? 1 : 0;
  }
  return changed;
}

std::int32_t wq_count_differing(const std::uint8_t* first, std::uint64_t first_stride, const std::uint8_t* second,
                                std::uint64_t second_stride, std::uint32_t width, std::uint32_t height,
                                std::int32_t step) {
  // The step is checked while still signed: a step of 0 would keep tileDiffers on one row for
  // ever, and a negative one would turn into a huge value in the cast below.
  if (first == nullptr || second == nullptr || step < 1 || !sizeInRange(width, height)) return -1;
  if (!strideFits(first_stride, width, height) || !strideFits(second_stride, width, height)) return -1;
  const Grid grid(width, height);
  std::int32_t differing = 0;
  for (std::uint32_t t = 0; t < grid.tiles; ++t) {
    // Row 0 of each tile is compared whatever the step; a step of 64 or more compares that row
    // alone. A change confined to skipped rows is not counted.
    if (tileDiffers(first, first_stride, second, second_stride, grid.area(t), static_cast<std::uint32_t>(step))) {
      ++differing;
    }
  }
  return differing;
}

namespace {

// The largest of the blue, green and red differences of two neighbouring pixels.
inline int colourStep(const std::uint8_t* left, const std::uint8_t* right) {
  // Byte 3, the alpha, is left out. Steps of 5, 20 and 0 in blue, green and red give 20.
  const int b = std::abs(int{right[0]} - int{left[0]});
  const int g = std::abs(int{right[1]} - int{left[1]});
  const int r = std::abs(int{right[2]} - int{left[2]});
  return std::max(b, std::max(g, r));
}

}  // namespace

std::int32_t wq_tile_detail(const std::uint8_t* picture, std::uint64_t stride, std::uint32_t width,
                            std::uint32_t height, std::uint16_t* edges, std::uint16_t* details,
                            std::uint64_t capacity) {
  if (picture == nullptr || edges == nullptr || details == nullptr || !sizeInRange(width, height)) return -1;
  if (!strideFits(stride, width, height)) return -1;
  const Grid grid(width, height);
  if (capacity < grid.tiles) return -1;
  constexpr int edgeStep = 32;
  for (std::uint32_t t = 0; t < grid.tiles; ++t) {
    const TileArea area = grid.area(t);
    // Sixteen bits are enough: a whole tile has 16 sampled rows of 127 pairs, so at most 2032.
    std::uint16_t edgeCount = 0;
    std::uint16_t detailCount = 0;
    if (area.rows >= 2 && area.columns >= 2) {
      // Every fourth row from the second is enough to tell text from photographs and flat areas.
      for (std::uint32_t r = 1; r < area.rows; r += 4) {
        const std::uint8_t* row = picture + std::uint64_t{area.y0 + r} * stride + std::uint64_t{area.x0} * 4;
        // Starting at 1 keeps both pixels of a pair inside the tile, so a step across a tile
        // border counts for neither tile.
        for (std::uint32_t x = 1; x < area.columns; ++x) {
          const int d = colourStep(row + (x - 1) * 4, row + x * 4);
          // A pair that counts as an edge also counts as detail, so the edge count never exceeds
          // the detail count. A difference of 31 adds to the detail alone.
          edgeCount += d >= edgeStep ? 1 : 0;
          detailCount += d >= 1 ? 1 : 0;
        }
      }
    }
    // Tiles with a single covered row or column have nothing to measure and are reported as 0, so
    // every entry below the tile count is written.
    edges[t] = edgeCount;
    details[t] = detailCount;
  }
  return static_cast<std::int32_t>(grid.tiles);
}

}  // namespace olvani
