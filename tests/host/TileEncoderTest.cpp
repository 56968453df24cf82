/*
 * Drives the tile encoder and checks that its packets rebuild the source picture byte for byte.
 * Link joins both ends: a picture goes into TileEncoder::encode, and the packet passes through
 * DesktopDecoder into a Screen. The encoder keeps the last picture as its baseline and sends
 * differences from it, so the order of sends within a test matters. Other tests cover tiles owed
 * in pieces under a budget, the motion limit, refused captures, and how PieceBudget adjusts to
 * frame times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/PieceBudget.h"
#include "shared/codec/TileEncoder.h"
#include "shared/foundation/CorvelError.h"
#include "tests/host/TestPictures.h"

namespace olvani {
namespace {

using test::Picture;
using test::Screen;
using test::tileCount;

// A tile full of sharp vertical strokes, as text has: every pair of neighbours differs by 200.
void paintLetters(Picture& p, std::uint32_t t) {
  // Tiles are 128 by 64 pixels and numbered row by row. The column count rounds up, so a partial
  // tile at the right edge gets a number too. In a 512 pixel wide picture there are 4 columns, so
  // tile 6 starts at x 256, y 64.
  const std::uint32_t columns = (p.width + 127) / 128;
  const std::uint32_t x0 = (t % columns) * 128, y0 = (t / columns) * 64;
  for (std::uint32_t y = y0; y < std::min(y0 + 64, p.height); ++y)
    for (std::uint32_t x = x0; x < std::min(x0 + 128, p.width); ++x) {
      const std::uint8_t v = (x % 2) ? 230 : 30;
      p.set(x, y, v, v, v);
    }
}

void paintFlat(Picture& p, std::uint8_t shade) {
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) p.set(x, y, shade, static_cast<std::uint8_t>(shade + 1), 0x40);
}

// Byte 7 of the packet holds the frame's mode. Bit 0 is set in a full frame and clear in a partial
// one, which is why several tests mask with 1.
std::uint8_t mode(const EncodedTiles& e) {
  return e.packet[7];
}

// The tile numbers start at byte 32 as big-endian 16 bit values, so entry k lies at byte 32 + 2k.
std::vector<std::uint16_t> indicesOf(const EncodedTiles& e) {
  std::vector<std::uint16_t> out;
  for (int k = 0; k < e.count; ++k) out.push_back(loadBE16(e.packet.data() + 32 + 2 * k));
  return out;
}

// An encoder and the Viewer's desktop decoder and screen, fed frame by frame with rising ids.
struct Link {
  TileEncoder encoder;
  DesktopDecoder decoder;  // the Viewer's entry point for every desktop packet
  Screen screen{1, 1};
  std::uint64_t id = 0;

  // The id moves on only after a packet came back. When encode returns nothing or throws, the next
  // call offers the same number again, so the decoder sees consecutive ids starting at 1.
  std::optional<EncodedTiles> send(const Picture& p, bool leaveForMotion = false, int budget = 0, bool weigh = false) {
    auto encoded =
        encoder.encode(p.data(), p.stride, int(p.width), int(p.height), id + 1, leaveForMotion, budget, weigh);
    if (!encoded) return encoded;
    ++id;
    screen.apply(decoder.decode(encoded->packet));
    return encoded;
  }
  // Comparing the vectors also compares their lengths, so with equal widths a wrong height fails
  // too.
  bool shows(const Picture& p) const { return screen.width == p.width && screen.pixels == p.packed(); }
};

TEST(TileEncoder, FirstFrameIsFullAndAnUnchangedPictureSendsNothing) {
  Link link;
  Picture p(300, 150, 20);
  p.fillPattern(1);
  auto first = link.send(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode(*first) & 1, 1);
  EXPECT_EQ(first->count, 9);
  EXPECT_EQ(first->total, 9);
  EXPECT_EQ(first->changed, 9);
  EXPECT_EQ(indicesOf(*first), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(first->tiles);
  EXPECT_FALSE(first->whole);
  EXPECT_TRUE(link.shows(p));
  EXPECT_FALSE(link.send(p));
}

TEST(TileEncoder, OneChangedPixelSendsExactlyItsTile) {
  Link link;
  Picture p(300, 150);
  p.fillPattern(2);
  ASSERT_TRUE(link.send(p));
  // Column 299 / 128 = 2 and row 149 / 64 = 2 give tile 2 * 3 + 2 = 8, the corner tile cut on both
  // sides.
  p.set(299, 149, 1, 2, 3);
  auto e = link.send(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(mode(*e) & 1, 0);
  EXPECT_EQ(e->count, 1);
  EXPECT_EQ(e->changed, 1);
  EXPECT_EQ(indicesOf(*e), std::vector<std::uint16_t>{8});
  EXPECT_TRUE(link.shows(p));
}

struct RoundTrip {
  const char* name;
  std::uint32_t width, height;
  bool noisy;
  int fullMode;  // of the first frame; 0: not checked. Whole tiles of noise are stored.
};

class TileEncoderRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(TileEncoderRoundTrip, EveryFrameDecodesToTheExactPicture) {
  const RoundTrip& c = GetParam();
  Link link;
  Picture p(c.width, c.height, 8);
  if (c.noisy) {
    p.fillPattern(3);
  } else {
    paintFlat(p, 0x20);
  }
  auto full = link.send(p);
  ASSERT_TRUE(full);
  if (c.fullMode != 0) {
    EXPECT_EQ(mode(*full), c.fullMode);
  }
  ASSERT_TRUE(link.shows(p));

  // Partial frames: a few changed spots, then a change across everything.
  for (std::uint32_t round = 0; round < 3; ++round) {
    p.set((round * 977) % c.width, (round * 131) % c.height, 9, static_cast<std::uint8_t>(round), 7);
    // The corner pixel's first byte is the round number, so rounds 1 and 2 hold a change even in
    // the 1 by 1 picture, where both writes hit the same pixel and the second wins.
    p.set(c.width - 1, c.height - 1, static_cast<std::uint8_t>(round), 1, 1);
    auto partial = link.send(p);
    ASSERT_TRUE(partial);
    EXPECT_EQ(mode(*partial) & 1, 0);
    ASSERT_TRUE(link.shows(p)) << "round " << round;
  }
  if (c.noisy) {
    p.fillPattern(4);
  } else {
    paintFlat(p, 0x70);
  }
  ASSERT_TRUE(link.send(p));
  EXPECT_TRUE(link.shows(p));

  // Pieces of another picture, as after textures: every owed tile arrives exactly.
  Picture next(c.width, c.height, 8);
  next.fillPattern(5);
  if (c.width >= 128) paintLetters(next, 0);
  // After this the next encode takes over its whole picture and owes the tiles, instead of
  // counting the differences as changes.
  link.encoder.beginInPieces();
  int frames = 0;
  // No packet or a debt of 0 ends the transfer. The cap turns a debt that never shrinks to 0 into
  // a failure instead of an endless loop.
  for (;; ++frames) {
    ASSERT_LT(frames, 2000);
    auto piece = link.send(next, false, 60);
    if (!piece || piece->piecesLeft == 0) break;
    EXPECT_EQ(mode(*piece) & 1, 0);
  }
  EXPECT_TRUE(link.shows(next));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileEncoderRoundTrip,
    testing::Values(RoundTrip{"OnePixel", 1, 1, true, 3}, RoundTrip{"OnePixelFlat", 1, 1, false, 3},
                    RoundTrip{"EdgeTiles", 130, 65, true, 3}, RoundTrip{"EdgeTilesFlat", 130, 65, false, 3},
                    RoundTrip{"WholeTilesOfNoise", 256, 128, true, 1}, RoundTrip{"Wide", 1000, 300, true, 0},
                    RoundTrip{"WideFlat", 1000, 300, false, 3}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return info.param.name; });

TEST(TileEncoder, SizeChangeSendsAFullFrameOfTheNewSize) {
  Link link;
  Picture a(256, 128), b(300, 70);
  a.fillPattern(6);
  b.fillPattern(7);
  ASSERT_TRUE(link.send(a));
  auto e = link.send(b);
  ASSERT_TRUE(e);
  EXPECT_EQ(mode(*e) & 1, 1);
  EXPECT_EQ(e->count, 6);
  EXPECT_TRUE(link.shows(b));
  // The encoder holds one size at a time, so asking for the former size gives null.
  EXPECT_EQ(link.encoder.shown(256, 128), nullptr);
  ASSERT_NE(link.encoder.shown(300, 70), nullptr);
  const auto packed = b.packed();
  EXPECT_EQ(std::memcmp(link.encoder.shown(300, 70)->bytes(), packed.data(), packed.size()), 0);
}

TEST(TileEncoder, InvalidateSendsEveryTileAgain) {
  Link link;
  Picture p(256, 128);
  p.fillPattern(8);
  ASSERT_TRUE(link.send(p));
  link.encoder.invalidate();
  auto e = link.send(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(mode(*e) & 1, 1);
  EXPECT_EQ(e->count, 4);
}

// 5120 by 2880 is 40 by 45 tiles, 1800 in all, and a quarter of that is 450. The steps build on
// each other: a frame that passes moves the baseline, while a thrown MotionStarted leaves it, so
// the later counts are still taken against the frame with 449 changes.
TEST(TileEncoder, MotionLimitOfAFiveKPicture) {
  Link link;
  Picture p(5120, 2880);
  paintFlat(p, 0x10);
  auto first = link.send(p, true);  // a full frame is never limited
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 1800);
  // 449 changed tiles pass; the 450th reaches the limit of a quarter.
  auto change = [&](int tiles, std::uint8_t v) {
    for (int t = 0; t < tiles; ++t) p.set(std::uint32_t(t % 40) * 128 + 3, std::uint32_t(t / 40) * 64 + 5, v, v, v);
  };
  change(449, 1);
  auto passed = link.send(p, true);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->count, 449);
  ASSERT_TRUE(link.shows(p));

  change(450, 2);
  try {
    link.send(p, true);
    FAIL() << "no motion";
  } catch (const TileEncoder::MotionStarted& motion) {
    EXPECT_EQ(motion.changed, 450);
    EXPECT_EQ(motion.total, 1800);
    EXPECT_FALSE(motion.cost);
  }
  change(600, 3);
  for (int t = 0; t < 40; ++t) paintLetters(p, std::uint32_t(t));  // the first tile row becomes detailed
  try {
    link.send(p, true, 0, true);
    FAIL() << "no motion";
  } catch (const TileEncoder::MotionStarted& motion) {
    EXPECT_EQ(motion.changed, 600);
    EXPECT_EQ(motion.total, 1800);
    // Letter tiles measure 2032 (weight 23), a flat tile with one spot 2 (weight 3).
    EXPECT_EQ(motion.cost, 40 * 23 + 560 * 3);
  }
  // The limit changed nothing: the next frame without it sends every change exactly.
  auto after = link.send(p);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->count, 600);
  EXPECT_TRUE(link.shows(p));
}

TEST(TileEncoder, OneTilePictureHitsTheMotionLimitAtOnce) {
  Link link;
  Picture p(100, 50);
  p.fillPattern(9);
  ASSERT_TRUE(link.send(p, true));
  p.set(0, 0, 0, 0, 0);
  // With a single tile, one change is already more than a quarter of the picture, so it throws.
  // Invalidating makes the next frame a full one, which passes despite the same flag.
  EXPECT_THROW(link.send(p, true), TileEncoder::MotionStarted);
  link.encoder.invalidate();
  EXPECT_TRUE(link.send(p, true));
  EXPECT_TRUE(link.shows(p));
}

// 8 tiles: letters in tiles 1, 4 and 6, flat elsewhere.
Picture piecesPicture() {
  Picture p(512, 128);
  paintFlat(p, 0x33);
  for (std::uint32_t t : {1u, 4u, 6u}) paintLetters(p, t);
  return p;
}

TEST(TileEncoder, PiecesSendLettersFirstWithinTheBudget) {
  Link link;
  Picture shown(512, 128);
  shown.fillPattern(10);
  ASSERT_TRUE(link.send(shown));
  const Picture p = piecesPicture();
  link.encoder.beginInPieces();
  // Letters weigh 23, flat tiles 3: a budget of 40 buys two letters (the second passes it).
  auto e = link.send(p, false, 40);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->count, 2);
  EXPECT_EQ(e->changed, 0);
  EXPECT_EQ(e->piecesLeft, 6);
  EXPECT_EQ(e->lettersLeft, 1);
  // Which two letters come first depends on the walk's order, so any of the three is accepted.
  for (auto t : indicesOf(*e)) EXPECT_TRUE(t == 1 || t == 4 || t == 6) << t;

  // The walk goes on from there: the last letter, then a flat tile reaches 26.
  e = link.send(p, false, 26);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->count, 2);
  EXPECT_EQ(e->piecesLeft, 4);
  EXPECT_EQ(e->lettersLeft, 0);
  // A budget of 0 sends only changed tiles, and nothing when nothing changed.
  EXPECT_FALSE(link.send(p, false, 0));
  while (auto more = link.send(p, false, 1000)) {
    if (more->piecesLeft == 0) break;
  }
  EXPECT_TRUE(link.shows(p));
  EXPECT_FALSE(link.send(p, false, 1000));
}

TEST(TileEncoder, OwedTileThatChangesIsSentOnceAndPaysItsDebt) {
  Link link;
  Picture shown(512, 128);
  shown.fillPattern(11);
  ASSERT_TRUE(link.send(shown));
  Picture p = piecesPicture();
  link.encoder.beginInPieces();
  auto e = link.send(p, false, 0);  // starts pieces, sends nothing owed
  EXPECT_FALSE(e);
  p.set(300, 70, 1, 2, 3);  // tile 6 changes
  e = link.send(p, false, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(indicesOf(*e), std::vector<std::uint16_t>{6});
  EXPECT_EQ(e->changed, 1);
  // Tile 6 was both owed and changed. Sending it for the change also takes it off the debt, so 8
  // owed tiles become 7 and the 3 letters become 2.
  EXPECT_EQ(e->piecesLeft, 7);
  EXPECT_EQ(e->lettersLeft, 2);
}

TEST(TileEncoder, AdoptedPiecesOweOnlyTheTexturedTiles) {
  Link link;
  const Picture p = piecesPicture();
  ASSERT_TRUE(link.send(p));
  // Textures showed tiles 2 and 6 inexactly; the texture encoder hands the exact picture over.
  TileStorage& baseline = link.encoder.picture(512, 128);
  const auto packed = p.packed();
  std::memcpy(baseline.bytes(), packed.data(), packed.size());
  link.encoder.beginInPieces(true);
  // The second 6 must not add a debt, and 9000 lies beyond the picture's 8 tiles and must be
  // ignored.
  const std::uint16_t textured[] = {2, 6, 6, 9000};
  link.encoder.textured(textured, 8);
  std::set<std::uint16_t> sent;
  for (int frame = 0; frame < 10; ++frame) {
    // A budget of 5 is reached by letter tile 6 alone, with its weight of 23, so flat tile 2 needs
    // a frame of its own.
    auto e = link.send(p, false, 5);
    if (!e) break;
    for (auto t : indicesOf(*e)) sent.insert(t);
    if (e->piecesLeft == 0) break;
  }
  EXPECT_EQ(sent, (std::set<std::uint16_t>{2, 6}));
  EXPECT_FALSE(link.send(p, false, 5));
}

struct BadCapture {
  const char* name;
  int width, height;
  std::size_t strideShort;
  std::uint64_t id;
  bool nullSource;
};

class TileEncoderBadCapture : public testing::TestWithParam<BadCapture> {};

TEST_P(TileEncoderBadCapture, IsRefused) {
  const BadCapture& c = GetParam();
  TileEncoder encoder;
  // 4 rows of 5121 pixels are 81936 bytes, enough for all listed sizes (4 by 2881 needs 46096), so
  // a refusal comes from the arguments and not from a short buffer.
  std::vector<std::uint8_t> pixels(5121 * 4 * 4);
  const std::size_t stride = std::size_t(std::max(c.width, 1)) * 4 - c.strideShort;
  try {
    encoder.encode(c.nullSource ? nullptr : pixels.data(), stride, c.width, c.height, c.id, false, 0, false);
    FAIL() << "accepted";
  } catch (const CorvelError& error) {
    EXPECT_EQ(error.message(), "Invalid tile capture dimensions.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileEncoderBadCapture,
    testing::Values(BadCapture{"WidthZero", 0, 1, 0, 1, false}, BadCapture{"WidthTooLarge", 5121, 1, 0, 1, false},
                    BadCapture{"HeightZero", 4, 0, 0, 1, false}, BadCapture{"HeightTooLarge", 4, 2881, 0, 1, false},
                    BadCapture{"StrideShort", 4, 4, 1, 1, false}, BadCapture{"IdZero", 4, 4, 0, 0, false},
                    BadCapture{"NoPixels", 4, 4, 0, 1, true}),
    [](const testing::TestParamInfo<BadCapture>& info) { return info.param.name; });

TEST(TileEncoder, PictureRefusesSizesOutOfRange) {
  TileEncoder encoder;
  EXPECT_THROW(encoder.picture(0, 10), CorvelError);
  EXPECT_THROW(encoder.picture(10, 2881), CorvelError);
  EXPECT_EQ(encoder.picture(10, 10).capacity() % TileStorage::pageSize(), 0u);
  // Asking for the storage is enough to make shown answer. No frame has to be encoded first.
  EXPECT_NE(encoder.shown(10, 10), nullptr);
}

TEST(TileEncoder, DifferingCountsTilesOnSampledRows) {
  Picture a(256, 128), b(256, 128, 12);
  a.fillPattern(12);
  for (std::uint32_t y = 0; y < 128; ++y) std::memcpy(b.pixel(0, y), a.pixel(0, y), 256 * 4);
  b.pixel(200, 65)[0] ^= 1;  // tile 3, row 1 of the tile
  EXPECT_EQ(TileEncoder::differing(a.data(), a.stride, b.data(), b.stride, 256, 128, 1), std::make_pair(1, 4));
  EXPECT_EQ(TileEncoder::differing(a.data(), a.stride, b.data(), b.stride, 256, 128, 2), std::make_pair(0, 4));
  EXPECT_FALSE(TileEncoder::differing(a.data(), a.stride, b.data(), b.stride, 256, 128, 0));
  // A tile has 64 rows, so a step of 65 is refused like 0. The stride of 1023 is one byte short of
  // 256 * 4.
  EXPECT_FALSE(TileEncoder::differing(a.data(), a.stride, b.data(), b.stride, 256, 128, 65));
  EXPECT_FALSE(TileEncoder::differing(a.data(), a.stride, b.data(), 1023, 256, 128, 1));
  EXPECT_FALSE(TileEncoder::differing(a.data(), a.stride, b.data(), b.stride, 0, 128, 1));
}

TEST(TileEncoder, WeightOfDetailCounts) {
  // The values follow 3 + detail / 100 in whole numbers: 99 still gives 3, 100 gives 4, and 2032
  // gives 3 + 20 = 23.
  const std::pair<int, int> cases[] = {{0, 3}, {99, 3}, {100, 4}, {2032, 23}};
  for (auto [detail, weight] : cases) EXPECT_EQ(TileEncoder::weight(detail), weight) << detail;
}

TEST(TileEncoder, ScatterIsAFixedShuffle) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {0, 1}, {1, 2, 0}, {3, 2, 0, 1}, {2, 1, 3, 6, 7, 0, 4, 5}};
  for (const auto& expected : cases) {
    EXPECT_EQ(TileEncoder::scatterOrder(int(expected.size())), expected) << expected.size();
  }
  auto big = TileEncoder::scatterOrder(1800);
  EXPECT_EQ(big, TileEncoder::scatterOrder(1800));
  // Sorting back to 0 through 1799 shows that the order misses no tile and repeats none.
  std::sort(big.begin(), big.end());
  for (int t = 0; t < 1800; ++t) ASSERT_EQ(big[std::size_t(t)], t);
}

struct BudgetStep {
  int from;
  double milliseconds;
  bool still;
  int expected;
};

TEST(PieceBudget, AdaptsToFrameTimes) {
  // A still screen grows by half at 50 ms (1200 to 1800), holds at 75 and drops to two thirds at
  // 91 (7000 to 4666, rounded down), with a ceiling of 7000. A moving one grows at 20, holds at 30
  // and drops at 46, with a ceiling of 2900. The floor is 480: two thirds of 600 is 400, which is
  // raised to it.
  const BudgetStep steps[] = {
      {1200, 50, true, 1800},  {1800, 50, true, 2700},  {2700, 50, true, 4050}, {4050, 50, true, 6075},
      {6075, 50, true, 7000},  {7000, 75, true, 7000},  {7000, 91, true, 4666}, {721, 95, true, 480},
      {2700, 20, false, 2900}, {7000, 20, false, 2900}, {600, 60, false, 480},  {2900, 50, false, 1933},
      {7000, 30, false, 2900}, {1000, 30, false, 1000}, {721, 46, false, 480},  {722, 46, false, 481},
  };
  for (const auto& s : steps) {
    PieceBudget budget;
    budget.units = s.from;
    budget.confirmed(s.milliseconds, s.still);
    EXPECT_EQ(budget.units, s.expected) << s.from << " after " << s.milliseconds << " ms, still " << s.still;
  }
}

TEST(PieceBudget, StartsAtFirstAndCapsMovingFrames) {
  PieceBudget budget;
  EXPECT_EQ(budget.units, 1200);
  budget.units = 7000;
  // The cap applies to the returned value and leaves units alone, so the still frame asked for
  // next gets 7000 again.
  EXPECT_EQ(budget.next(false), 2900);
  EXPECT_EQ(budget.next(true), 7000);
  budget.restart();
  EXPECT_EQ(budget.units, 1200);
  budget.confirmed(std::nan(""), true);
  EXPECT_EQ(budget.units, 1200);
}

}  // namespace
}  // namespace olvani
