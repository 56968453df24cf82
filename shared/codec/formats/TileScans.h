// The byte work of the Host's exact-pixel tile encoder: comparing a captured BGRA picture with a
// packed baseline tile by tile, gathering tiles into 32,768-byte tile slots, flagging changed
// tiles, counting differing tiles and measuring the detail of each tile.
//
// Pictures are W x H pixels (W 1...5120, H 1...2880) of 4 bytes in the order blue, green, red,
// alpha; row y starts y x stride bytes after the first and the stride is at least 4 x W. A
// baseline is a packed copy of a picture of the same size (rows of exactly 4 x W bytes). Tiles
// are 128 x 64 pixels numbered row by row; a slot holds a tile in 64 rows of 512 bytes with zero
// bytes beyond the picture's edge.
//
// The functions keep no state, allocate nothing and take no locks. They check every argument
// before they read or write a byte; a failure writes nothing (except the index list of a
// collect that hits its limit).
#pragma once

#include <cstdint>

namespace olvani {

// Gathers every changed tile (every tile when full is not 0) into the slots and brings the
// baseline up to date. Returns the tiles gathered, or -1 for bad arguments.
std::int32_t wq_collect_tiles(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                              std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height, std::int32_t full,
                              std::uint16_t* indices, std::uint64_t index_capacity, std::uint8_t* tile_slots,
                              std::uint64_t slots_size);

// As wq_collect_tiles, but a partial scan that finds `limit` changed tiles (limit not 0) stops
// at once and returns -2 with the baseline and the slots untouched: a limit of L lets at most
// L - 1 changed tiles through. A full scan ignores the limit.
std::int32_t wq_collect_tiles_limited(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                                      std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height,
                                      std::int32_t full, std::int32_t limit, std::uint16_t* indices,
                                      std::uint64_t index_capacity, std::uint8_t* tile_slots, std::uint64_t slots_size);

// A partial scan that also gathers the unchanged tiles whose chosen flag is not 0. `chosen`
// holds one flag per tile and `chosen_capacity` says how many; it must cover every tile.
// `changed` receives the changed tiles alone (chosen-but-unchanged tiles do not count).
// Returns the tiles gathered, -1 or -2 as above.
std::int32_t wq_collect_tiles_chosen(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                                     std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height,
                                     const std::uint8_t* chosen, std::uint64_t chosen_capacity, std::int32_t limit,
                                     std::int32_t* changed, std::uint16_t* indices, std::uint64_t index_capacity,
                                     std::uint8_t* tile_slots, std::uint64_t slots_size);

// Copies the whole picture into the packed baseline. Returns 1, or 0 for bad arguments.
std::int32_t wq_set_baseline(const std::uint8_t* source, std::uint64_t source_stride, std::uint8_t* baseline,
                             std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height);

// Writes flag t = 1 for every tile that differs from the baseline and 0 for every other tile
// (nothing beyond the tile count); the baseline is not changed. Returns the number of 1 flags,
// or -1 for bad arguments.
std::int32_t wq_mark_changed(const std::uint8_t* source, std::uint64_t source_stride, const std::uint8_t* baseline,
                             std::uint64_t baseline_size, std::uint32_t width, std::uint32_t height,
                             std::uint8_t* flags, std::uint64_t flags_capacity);

// Counts the tiles of two pictures of the same size that differ on the sampled rows 0, step,
// 2 x step, ... of each tile (step 1 compares every row). Returns the count, or -1 for bad
// arguments (a step below 1 among them).
std::int32_t wq_count_differing(const std::uint8_t* first, std::uint64_t first_stride, const std::uint8_t* second,
                                std::uint64_t second_stride, std::uint32_t width, std::uint32_t height,
                                std::int32_t step);

// Measures every tile on its rows 1, 5, 9, ... 61: the edge count is the number of horizontal
// neighbour pairs whose largest colour difference is 32 or more, the detail count the number
// of pairs that differ at all (alpha ignored). Returns the tile count, or -1 for bad arguments.
std::int32_t wq_tile_detail(const std::uint8_t* picture, std::uint64_t stride, std::uint32_t width,
                            std::uint32_t height, std::uint16_t* edges, std::uint16_t* details, std::uint64_t capacity);
}  // namespace olvani
