/*
 * Runs the wq_ tile scans on small pictures and checks their results and the buffers they write.
 * Collector owns those buffers: a collect compares picture with baseline, copies the gathered
 * tiles into slots, lists their numbers in indices and brings the baseline up to date. Tests that
 * look for single changes call settle before painting them, or differences from the zeroed
 * baseline would count too. A collect returns the number of gathered tiles, -1 for refused
 * arguments or -2 when the limit is reached. Other tests cover packing a baseline, flagging
 * changed tiles, sampled comparison and detail counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shared/codec/formats/TileScans.h"
#include "tests/host/TestPictures.h"

namespace olvani {
namespace {

using test::exactTile;
using test::Picture;
using test::tileCount;

// Room for one whole tile, 128 * 64 pixels of 4 bytes. An edge tile takes a full slot as well, so
// slot k starts at k * 32768.
constexpr std::uint64_t slotBytes = 32768;

// The buffers a collect writes into, sized for a picture.
struct Collector {
  Picture picture;
  std::vector<std::uint8_t> baseline;
  std::vector<std::uint16_t> indices;
  std::vector<std::uint8_t> slots;

  // The baseline is sized without row padding, whatever padding the picture has. The fill values
  // 0xEEEE and 0xAB make an entry that the scan left alone easy to tell from one it wrote, zeros
  // included.
  Collector(std::uint32_t w, std::uint32_t h, std::uint64_t padding = 0)
      : picture(w, h, padding),
        baseline(std::uint64_t{w} * h * 4),
        indices(tileCount(w, h), 0xEEEE),
        slots(tileCount(w, h) * slotBytes, 0xAB) {}

  std::int32_t limited(bool full, std::int32_t limit) {
    return wq_collect_tiles_limited(picture.data(), picture.stride, baseline.data(), baseline.size(), picture.width,
                                    picture.height, full ? 1 : 0, limit, indices.data(), indices.size(), slots.data(),
                                    slots.size());
  }
  // A nonzero flag has its tile gathered even if it is unchanged. The changed output counts just
  // the tiles that differ, so it can be below the returned number.
  std::int32_t chosen(const std::vector<std::uint8_t>& flags, std::int32_t limit, std::int32_t& changed) {
    return wq_collect_tiles_chosen(picture.data(), picture.stride, baseline.data(), baseline.size(), picture.width,
                                   picture.height, flags.data(), flags.size(), limit, &changed, indices.data(),
                                   indices.size(), slots.data(), slots.size());
  }
  // Here k is the position in the gathered list, not a tile number: slot k holds the tile named by
  // indices[k].
  std::vector<std::uint8_t> slot(std::size_t k) const {
    return {slots.begin() + static_cast<std::ptrdiff_t>(k * slotBytes),
            slots.begin() + static_cast<std::ptrdiff_t>((k + 1) * slotBytes)};
  }
  // Makes the baseline equal to the picture.
  void settle() { baseline = picture.packed(); }
};

TEST(TileScans, FullCollectOfOnePixelPictureFillsSlotWithZeroPadding) {
  Collector c(1, 1);
  c.picture.set(0, 0, 1, 2, 3, 4);
  ASSERT_EQ(wq_collect_tiles(c.picture.data(), c.picture.stride, c.baseline.data(), c.baseline.size(), 1, 1, 1,
                             c.indices.data(), c.indices.size(), c.slots.data(), c.slots.size()),
            1);
  EXPECT_EQ(c.indices[0], 0);
  // The scan must write zeros to the rest of the slot after the 4 pixel bytes. The 0xAB fill would
  // reveal any byte it skipped.
  std::vector<std::uint8_t> expected(slotBytes, 0);
  expected[0] = 1, expected[1] = 2, expected[2] = 3, expected[3] = 4;
  EXPECT_EQ(c.slot(0), expected);
  EXPECT_EQ(c.baseline, c.picture.packed());
}

TEST(TileScans, ChangeInEdgeColumnGathersOnlyThatTileWithZeroedRemainder) {
  Collector c(130, 64, 12);
  c.picture.fillPattern(1);
  c.settle();
  // 129 / 128 = 1 puts this pixel in the second tile, which is 2 pixels wide. The unused part of
  // its slot must be zero, not leftover fill.
  c.picture.set(129, 10, 9, 9, 9);
  ASSERT_EQ(c.limited(false, 0), 1);
  EXPECT_EQ(c.indices[0], 1);
  EXPECT_EQ(c.slot(0), exactTile(c.picture, 1));
  EXPECT_EQ(c.baseline, c.picture.packed());
}

TEST(TileScans, GatheredTilesMatchThePictureAndUpdateTheBaseline) {
  Collector c(300, 150, 8);  // 3 x 3 tiles with edge tiles on both sides
  c.picture.fillPattern(2);
  c.settle();
  c.picture.set(0, 0, 1, 1, 1);      // tile 0
  c.picture.set(299, 149, 1, 1, 1);  // tile 8
  c.picture.set(200, 70, 1, 1, 1);   // tile 4
  ASSERT_EQ(c.limited(false, 0), 3);
  // Tiles come out by rising number, not in the order the pixels were set. The pixel at (200, 70)
  // lies in column 1 and row 1, so its tile is 1 * 3 + 1 = 4.
  const std::uint16_t expected[] = {0, 4, 8};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(c.indices[k], expected[k]);
    EXPECT_EQ(c.slot(k), exactTile(c.picture, expected[k])) << "slot " << k;
  }
  EXPECT_EQ(c.baseline, c.picture.packed());
  // Nothing changed since: the next scan gathers nothing.
  EXPECT_EQ(c.limited(false, 0), 0);
}

struct LimitCase {
  std::int32_t limit;
  int changedTiles;
  bool full;
  std::int32_t expected;
};

class TileScansLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(TileScansLimit, LimitLetsThroughFewerChangedTilesThanItself) {
  const LimitCase& k = GetParam();
  Collector c(512, 128);  // 8 tiles
  c.picture.fillPattern(3);
  c.settle();
  for (int i = 0; i < k.changedTiles; ++i)
    c.picture.set(static_cast<std::uint32_t>(i % 4) * 128 + 5, (i / 4) * 64, 0, 0, 1);
  const auto baselineBefore = c.baseline;
  const auto slotsBefore = c.slots;
  EXPECT_EQ(c.limited(k.full, k.limit), k.expected);
  // The limit has to be decided before anything is copied. If the baseline had already moved for
  // some tiles, the next scan would no longer see their changes.
  if (k.expected == -2) {
    EXPECT_EQ(c.baseline, baselineBefore);
    EXPECT_EQ(c.slots, slotsBefore);
  } else {
    EXPECT_EQ(c.baseline, c.picture.packed());
  }
}

// Reaching the limit is enough: with limit 3, 3 changes give -2 and 2 pass. A full collect ignores
// the limit and gathers all 8 tiles, limit 0 turns it off, and a limit of 9 cannot be reached with
// 8 tiles.
INSTANTIATE_TEST_SUITE_P(Cases, TileScansLimit,
                         testing::Values(LimitCase{3, 3, false, -2}, LimitCase{3, 2, false, 2},
                                         LimitCase{3, 8, false, -2}, LimitCase{3, 3, true, 8},
                                         LimitCase{1, 1, false, -2}, LimitCase{1, 0, false, 0},
                                         LimitCase{0, 8, false, 8}, LimitCase{9, 8, false, 8}));

TEST(TileScans, ChosenTilesAreGatheredButNotCountedAsChanged) {
  Collector c(512, 64);  // 4 tiles
  c.picture.fillPattern(4);
  c.settle();
  c.picture.set(130, 3, 0, 0, 0);                  // tile 1 changes
  std::vector<std::uint8_t> flags = {0, 7, 0, 1};  // tile 1 chosen and changed, tile 3 chosen only
  std::int32_t changed = -1;
  // Tile 1 is both changed and chosen but takes one slot, so the result is 2. The flag values 7
  // and 1 work alike.
  ASSERT_EQ(c.chosen(flags, 0, changed), 2);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(c.indices[0], 1);
  EXPECT_EQ(c.indices[1], 3);
  EXPECT_EQ(c.slot(0), exactTile(c.picture, 1));
  EXPECT_EQ(c.slot(1), exactTile(c.picture, 3));
}

TEST(TileScans, ChosenTilesDoNotCountTowardsTheLimit) {
  Collector c(512, 64);
  c.picture.fillPattern(5);
  c.settle();
  c.picture.set(0, 0, 0, 0, 0);
  std::vector<std::uint8_t> flags = {0, 1, 1, 1};
  std::int32_t changed = -1;
  // The one changed tile is below the limit of 2, so the three chosen ones are gathered with it.
  EXPECT_EQ(c.chosen(flags, 2, changed), 4);
  EXPECT_EQ(changed, 1);
}

struct BadCollect {
  const char* name;
  // Breaks one input of an otherwise valid call. The lambdas used for it capture nothing, so they
  // convert to this plain function pointer.
  void (*spoil)(Collector&, std::vector<std::uint8_t>& chosen, std::int32_t& limit, bool& noChangedOut);
};

class TileScansBadArguments : public testing::TestWithParam<BadCollect> {};

TEST_P(TileScansBadArguments, RefusedBeforeWritingAnything) {
  Collector c(300, 130);
  c.picture.fillPattern(6);
  // 300 by 130 gives 3 by 3 tiles. With all nine chosen, a call that went ahead would fill slots
  // and indices, and the comparisons below would catch it.
  std::vector<std::uint8_t> chosen(tileCount(300, 130), 1);
  std::int32_t limit = 0;
  bool noChangedOut = false;
  GetParam().spoil(c, chosen, limit, noChangedOut);
  // These copies are taken after spoil because some cases shorten a buffer themselves.
  const auto baselineBefore = c.baseline;
  const auto slotsBefore = c.slots;
  const auto indicesBefore = c.indices;
  std::int32_t changed = 1234;
  // An empty vector's data() need not be null, so the case with missing flags passes nullptr
  // explicitly.
  const std::int32_t result = wq_collect_tiles_chosen(
      c.picture.data(), c.picture.stride, c.baseline.data(), c.baseline.size(), c.picture.width, c.picture.height,
      chosen.empty() ? nullptr : chosen.data(), chosen.size(), limit, noChangedOut ? nullptr : &changed,
      c.indices.data(), c.indices.size(), c.slots.data(), c.slots.size());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(changed, 1234);
  EXPECT_EQ(c.baseline, baselineBefore);
  EXPECT_EQ(c.slots, slotsBefore);
  EXPECT_EQ(c.indices, indicesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileScansBadArguments,
    testing::Values(
        BadCollect{"NegativeLimit", [](Collector&, std::vector<std::uint8_t>&, std::int32_t& l, bool&) { l = -1; }},
        BadCollect{"StrideBelowRow",
                   [](Collector& c, std::vector<std::uint8_t>&, std::int32_t&, bool&) { c.picture.stride = 1199; }},
        BadCollect{"BaselineOneByteShort",
                   [](Collector& c, std::vector<std::uint8_t>&, std::int32_t&, bool&) { c.baseline.pop_back(); }},
        BadCollect{"IndexListShort",
                   [](Collector& c, std::vector<std::uint8_t>&, std::int32_t&, bool&) { c.indices.pop_back(); }},
        BadCollect{"SlotsShort",
                   [](Collector& c, std::vector<std::uint8_t>&, std::int32_t&, bool&) { c.slots.pop_back(); }},
        BadCollect{"ChosenFlagsShort",
                   [](Collector&, std::vector<std::uint8_t>& f, std::int32_t&, bool&) { f.pop_back(); }},
        BadCollect{"ChosenFlagsMissing",
                   [](Collector&, std::vector<std::uint8_t>& f, std::int32_t&, bool&) { f.clear(); }},
        BadCollect{"ChangedOutputMissing",
                   [](Collector&, std::vector<std::uint8_t>&, std::int32_t&, bool& n) { n = true; }},
        BadCollect{"WidthTooLarge",
                   [](Collector& c, std::vector<std::uint8_t>&, std::int32_t&, bool&) { c.picture.width = 5121; }},
        BadCollect{"HeightZero",
                   [](Collector& c, std::vector<std::uint8_t>&, std::int32_t&, bool&) { c.picture.height = 0; }}),
    [](const testing::TestParamInfo<BadCollect>& info) { return info.param.name; });

TEST(TileScans, CollectRefusesAStrideWhosePictureSizeWouldOverflow) {
  Collector c(128, 64);
  // UINT64_MAX / 32 is 2^59 - 1, and 64 rows of that come close to 2^65, more than 64 bits can
  // hold. A wrapped product must not be taken for the real size, so the call is refused.
  EXPECT_EQ(wq_collect_tiles(c.picture.data(), UINT64_MAX / 32, c.baseline.data(), c.baseline.size(), 128, 64, 0,
                             c.indices.data(), c.indices.size(), c.slots.data(), c.slots.size()),
            -1);
}

TEST(TileScans, SetBaselinePacksRowsAndRefusesBadArguments) {
  Picture p(70, 5, 20);
  p.fillPattern(7);
  std::vector<std::uint8_t> baseline(70 * 5 * 4, 0);
  // Success is 1 and refusal is 0 here, unlike the collects, where 0 means that no tile was
  // gathered.
  EXPECT_EQ(wq_set_baseline(p.data(), p.stride, baseline.data(), baseline.size(), 70, 5), 1);
  EXPECT_EQ(baseline, p.packed());

  std::vector<std::uint8_t> untouched(70 * 5 * 4, 0);
  // A row of 70 pixels needs 280 bytes, so 279 is one short. The target is checked once after all
  // four refusals and must still be zero.
  EXPECT_EQ(wq_set_baseline(p.data(), 279, untouched.data(), untouched.size(), 70, 5), 0);
  EXPECT_EQ(wq_set_baseline(p.data(), p.stride, untouched.data(), untouched.size() - 1, 70, 5), 0);
  EXPECT_EQ(wq_set_baseline(nullptr, p.stride, untouched.data(), untouched.size(), 70, 5), 0);
  EXPECT_EQ(wq_set_baseline(p.data(), p.stride, untouched.data(), untouched.size(), 0, 5), 0);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(70 * 5 * 4, 0));
}

TEST(TileScans, MarkChangedFlagsEveryTileAndLeavesTheBaseline) {
  Picture p(300, 100);  // 3 x 2 tiles
  p.fillPattern(8);
  const auto baseline = p.packed();
  p.set(299, 99, 0, 0, 0);  // tile 5
  p.set(128, 0, 0, 0, 0);   // tile 1
  // The 3 by 2 tiles need 6 flags, and two more are added. Presetting them to 9 shows that the
  // scan clears unchanged tiles to 0 itself and leaves entries past the given count alone.
  std::vector<std::uint8_t> flags(8, 9);
  EXPECT_EQ(wq_mark_changed(p.data(), p.stride, baseline.data(), baseline.size(), 300, 100, flags.data(), 6), 2);
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1, 9, 9}));
  EXPECT_EQ(wq_mark_changed(p.data(), p.stride, baseline.data(), baseline.size(), 300, 100, flags.data(), 5), -1);
  EXPECT_EQ(wq_mark_changed(p.data(), p.stride, baseline.data(), baseline.size(), 300, 100, nullptr, 6), -1);
}

struct DifferingCase {
  std::int32_t step;
  std::uint32_t changedRow;  // row inside the first tile that differs
  std::int32_t expected;
};

class TileScansDiffering : public testing::TestWithParam<DifferingCase> {};

TEST_P(TileScansDiffering, ComparesOnlyTheSampledRows) {
  Picture a(256, 64, 4), b(256, 64);
  a.fillPattern(9);
  b.bytes.assign(b.bytes.size(), 0);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) std::memcpy(b.pixel(x, y), a.pixel(x, y), 4);
  // Flipping one bit guarantees a difference whatever the pattern holds. Column 3 lies in the
  // first of the two tiles, so the count can be at most 1.
  b.pixel(3, GetParam().changedRow)[1] ^= 0x40;
  EXPECT_EQ(wq_count_differing(a.data(), a.stride, b.data(), b.stride, 256, 64, GetParam().step), GetParam().expected);
}

// Rows 0, step, 2 * step and so on are compared within a tile. Step 64 sees row 0 alone, step 2
// sees row 62 but not 63, and steps below 1 are refused.
INSTANTIATE_TEST_SUITE_P(Cases, TileScansDiffering,
                         testing::Values(DifferingCase{1, 63, 1}, DifferingCase{64, 0, 1}, DifferingCase{64, 1, 0},
                                         DifferingCase{2, 62, 1}, DifferingCase{2, 63, 0}, DifferingCase{0, 0, -1},
                                         DifferingCase{-1, 0, -1}));

struct DetailCase {
  const char* name;
  void (*paint)(Picture&);
  std::uint16_t edges;
  std::uint16_t details;
};

class TileScansDetail : public testing::TestWithParam<DetailCase> {};

TEST_P(TileScansDetail, CountsEdgesAndDetailOnSampledRows) {
  Picture p(128, 64, 16);
  p.bytes.assign(p.bytes.size(), 0x55);
  GetParam().paint(p);
  // Starting from 0xFFFF shows that a count of zero is really written.
  std::uint16_t edges = 0xFFFF, details = 0xFFFF;
  ASSERT_EQ(wq_tile_detail(p.data(), p.stride, 128, 64, &edges, &details, 1), 1);
  EXPECT_EQ(edges, GetParam().edges);
  EXPECT_EQ(details, GetParam().details);
}

// The counts are neighbour pairs on 16 sampled rows: a row of 128 pixels has 127 pairs, and 127 *
// 16 = 2032. One differing column makes 2 pairs per row, so 32. A step of 32 in a single channel
// counts as an edge and as detail, while 31 counts as detail alone.
INSTANTIATE_TEST_SUITE_P(Cases, TileScansDetail,
                         testing::Values(DetailCase{"Flat", [](Picture&) {}, 0, 0},
                                         DetailCase{"AlternatingColumns",
                                                    [](Picture& p) {
                                                      for (std::uint32_t y = 0; y < 64; ++y)
                                                        for (std::uint32_t x = 0; x < 128; x += 2)
                                                          p.set(x, y, 255, 255, 255);
                                                    },
                                                    2032, 2032},
                                         DetailCase{"RedStepOf31IsDetailNotEdge",
                                                    [](Picture& p) {
                                                      for (std::uint32_t y = 0; y < 64; ++y)
                                                        p.pixel(64, y)[2] = 0x55 + 31;
                                                    },
                                                    0, 32},
                                         DetailCase{"BlueStepOf32IsAnEdge",
                                                    [](Picture& p) { p.pixel(10, 1)[0] = 0x55 + 32; }, 2, 2},
                                         DetailCase{"AlphaIsIgnored",
                                                    [](Picture& p) {
                                                      for (std::uint32_t y = 0; y < 64; ++y) p.pixel(7, y)[3] = 0;
                                                    },
                                                    0, 0},
                                         DetailCase{"UnsampledRowsAreIgnored",
                                                    [](Picture& p) {
                                                      for (std::uint32_t x = 0; x < 128; x += 2)
                                                        p.set(x, 0, 0, 0, 0), p.set(x, 2, 0, 0, 0);
                                                    },
                                                    0, 0}),
                         [](const testing::TestParamInfo<DetailCase>& info) { return info.param.name; });

TEST(TileScans, DetailOfSlimEdgeTilesIsZero) {
  Picture p(129, 65);  // tile 1 is one pixel wide, tiles 2 and 3 one row tall
  for (std::uint32_t y = 0; y < 65; ++y)
    for (std::uint32_t x = 0; x < 129; x += 2) p.set(x, y, 255, 255, 255);
  std::vector<std::uint16_t> edges(4, 9), details(4, 9);
  ASSERT_EQ(wq_tile_detail(p.data(), p.stride, 129, 65, edges.data(), details.data(), 4), 4);
  // Tile 1 has no neighbour pair inside it, and the pair across the border between x 127 and 128
  // belongs to no tile, so tile 0 stays at 127 * 16. Tiles 2 and 3 have just row 0, which is not
  // sampled.
  EXPECT_EQ(edges, (std::vector<std::uint16_t>{2032, 0, 0, 0}));
  EXPECT_EQ(details, (std::vector<std::uint16_t>{2032, 0, 0, 0}));
  // Room for 3 counts is too little for 4 tiles, and 515 bytes is one short of a row of 129
  // pixels.
  EXPECT_EQ(wq_tile_detail(p.data(), p.stride, 129, 65, edges.data(), details.data(), 3), -1);
  EXPECT_EQ(wq_tile_detail(p.data(), 515, 129, 65, edges.data(), details.data(), 4), -1);
}

}  // namespace
}  // namespace olvani
