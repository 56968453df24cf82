#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tests/gpu/GpuTestSupport.h"
#include "tests/render/RenderTestSupport.h"
#include "viewer/render/AspectFit.h"
#include "viewer/render/PictureDrawing.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;
using testing::allTiles;
using testing::exactUpdate;
using testing::offscreenTarget;
using testing::patternPicture;
using testing::readBack;
using testing::textureUpdate;

// Frames complete on the GPU's completion thread; a test waits for as many as it committed.
class Completions {
 public:
  PictureDrawing::Completion add() {
    std::lock_guard guard(lock_);
    ++expected_;
    return [this](std::optional<CorvelError> error) {
      std::lock_guard guard(lock_);
      results_.push_back(error ? error->message() : "");
      changed_.notify_all();
    };
  }
  // The outcomes in the order they came, once all have come (a generous deadline for a loaded
  // machine under the sanitizers).
  std::vector<std::string> wait() {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return results_.size() >= expected_; });
    return results_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t expected_ = 0;
  std::vector<std::string> results_;
};

class PictureDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = gpu::Device::systemDefault();
    if (!device_) GTEST_SKIP() << "No Vulkan 1.3 device on this machine (lavapipe comes with mesa-vulkan-drivers)";
    drawing_ = std::make_unique<PictureDrawing>(device_);
    drawing_->setNote([this](const std::string& line) { notes_.push_back(line); });
  }
  bool needsBC() const { return !device_->supportsBCTextureCompression(); }

  // Draws one update into `target` and waits for the frame; returns the failure text or "".
  std::string draw(const TileUpdate& update, const std::shared_ptr<gpu::Texture>& target) {
    Completions done;
    drawing_->draw(
        update,
        [&]() -> std::optional<DrawTarget> {
          return DrawTarget{target, nullptr};
        },
        done.add());
    auto results = done.wait();
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? "no completion" : results.front();
  }
  std::string draw(const TileUpdate& update) {
    return draw(update, offscreenTarget(*device_, static_cast<std::uint32_t>(update.width()),
                                        static_cast<std::uint32_t>(update.height())));
  }

  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<PictureDrawing> drawing_;
  std::vector<std::string> notes_;
};

// The picture sizes of the table: 2 x 2 tiles, and a wider picture of 3 x 2.
constexpr std::uint32_t W = 256, H = 128;

enum class Kind { exact, bc1, bc7 };

TileUpdate update(Kind kind, bool full, std::uint32_t width = W, std::uint32_t height = H) {
  std::vector<std::uint16_t> tiles = full ? allTiles(width, height) : std::vector<std::uint16_t>{1};
  if (kind == Kind::exact) return exactUpdate(patternPicture(width, height), width, height, tiles);
  return textureUpdate(kind == Kind::bc1 ? DesktopTextureFormat::bc1 : DesktopTextureFormat::bc7, width, height, tiles);
}

enum class Outcome { kept, laidOver, made, seeded, refused };

struct RuleCase {
  const char* name;
  std::vector<TileUpdate> before;
  TileUpdate next;
  Outcome outcome;
  gpu::PixelFormat format;
};

// Each case draws its earlier updates, then the one under test, and looks at what became of the
// picture texture and the laid-over textures.
TEST_F(PictureDrawingTest, TextureRulesKeepLayOverOrReplaceThePicture) {
  if (needsBC()) GTEST_SKIP() << "This GPU has no BC textures";
  const auto bgra = gpu::PixelFormat::bgra8Unorm, bc1 = gpu::PixelFormat::bc1Rgba, bc7 = gpu::PixelFormat::bc7RgbaUnorm;
  std::vector<RuleCase> cases;
  cases.push_back({"first update not full", {}, update(Kind::exact, false), Outcome::refused, bgra});
  cases.push_back({"first update full", {}, update(Kind::exact, true), Outcome::made, bgra});
  cases.push_back({"exact after exact", {update(Kind::exact, true)}, update(Kind::exact, false), Outcome::kept, bgra});
  cases.push_back(
      {"full exact after exact", {update(Kind::exact, true)}, update(Kind::exact, true), Outcome::kept, bgra});
  cases.push_back(
      {"BC7 part over exact", {update(Kind::exact, true)}, update(Kind::bc7, false), Outcome::laidOver, bgra});
  cases.push_back({"full BC1 after exact",
                   {update(Kind::exact, true), update(Kind::bc1, false)},
                   update(Kind::bc1, true),
                   Outcome::made,
                   bc1});
  cases.push_back({"BC1 part after BC1", {update(Kind::bc1, true)}, update(Kind::bc1, false), Outcome::kept, bc1});
  cases.push_back({"full BC7 after BC7", {update(Kind::bc7, true)}, update(Kind::bc7, true), Outcome::kept, bc7});
  cases.push_back(
      {"exact part after BC1", {update(Kind::bc1, true)}, update(Kind::exact, false), Outcome::seeded, bgra});
  cases.push_back({"full exact after BC7", {update(Kind::bc7, true)}, update(Kind::exact, true), Outcome::made, bgra});
  cases.push_back({"BC7 part after BC1", {update(Kind::bc1, true)}, update(Kind::bc7, false), Outcome::refused, bc1});
  cases.push_back(
      {"full of another size", {update(Kind::exact, true)}, update(Kind::exact, true, 384, 128), Outcome::made, bgra});
  cases.push_back({"part of another size",
                   {update(Kind::exact, true)},
                   update(Kind::exact, false, 384, 128),
                   Outcome::refused,
                   bgra});
  cases.push_back({"BC part of another size",
                   {update(Kind::exact, true)},
                   update(Kind::bc1, false, 384, 128),
                   Outcome::refused,
                   bgra});

  for (RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    drawing_ = std::make_unique<PictureDrawing>(device_);
    drawing_->setNote([this](const std::string& line) { notes_.push_back(line); });
    int newTextures = 0;
    drawing_->setOnNewTexture([&] { ++newTextures; });
    for (const TileUpdate& earlier : c.before) ASSERT_EQ(draw(earlier), "");
    const auto previous = drawing_->texture();
    const int madeBefore = newTextures;
    notes_.clear();

    const std::string result = draw(c.next);
    EXPECT_EQ(result, c.outcome == Outcome::refused ? "A new display needs a full tile baseline." : "");
    // A refused update still counts as a change of picture for the pointer, as it was meant to
    // make one; it makes nothing.
    EXPECT_EQ(newTextures - madeBefore, c.outcome == Outcome::kept || c.outcome == Outcome::laidOver ? 0 : 1);
    if (c.outcome == Outcome::refused) {
      EXPECT_EQ(drawing_->texture(), previous);
      continue;
    }
    ASSERT_NE(drawing_->texture(), nullptr);
    EXPECT_EQ(drawing_->texture()->pixelFormat(), c.format);
    const bool replaced = drawing_->texture() != previous;
    EXPECT_EQ(replaced, c.outcome == Outcome::made || c.outcome == Outcome::seeded);
    EXPECT_EQ(drawing_->laidFrom().count(7), c.outcome == Outcome::laidOver ? 1u : 0u);
    if (replaced) {
      ASSERT_FALSE(notes_.empty());
      EXPECT_EQ(notes_.front().rfind("New picture texture " + std::to_string(c.next.width()) + " × " +
                                         std::to_string(c.next.height()) + ", ",
                                     0),
                0u)
          << notes_.front();
      const bool seededNote = notes_.front().ends_with(", starting from the picture showing");
      EXPECT_EQ(seededNote, c.outcome == Outcome::seeded) << notes_.front();
    }
  }
}

TEST_F(PictureDrawingTest, EventsNameTheFormatAndTheFullRefresh) {
  if (needsBC()) GTEST_SKIP() << "This GPU has no BC textures";
  ASSERT_EQ(draw(exactUpdate(patternPicture(W, H), W, H, allTiles(W, H), 41)), "");
  ASSERT_EQ(draw(textureUpdate(DesktopTextureFormat::bc7, W, H, {2}, 42)), "");
  ASSERT_EQ(draw(textureUpdate(DesktopTextureFormat::bc7, W, H, {3}, 43)), "");
  ASSERT_EQ(draw(textureUpdate(DesktopTextureFormat::bc1, W, H, allTiles(W, H), 44)), "");
  EXPECT_EQ(notes_, (std::vector<std::string>{"New picture texture 256 × 128, BGRA", "Full picture refresh, frame 41",
                                              "Textures laid over the exact picture, bc7",
                                              "New picture texture 256 × 128, bc1", "Full picture refresh, frame 44"}));
  EXPECT_TRUE(drawing_->laidFrom().empty()) << "a new texture ends laid-over mode";
}

// The picture at its own size: every pixel of the drawing is the CPU's own picture. 300 x 140
// has edge tiles cut on both axes.
class PictureDrawing_Paths : public PictureDrawingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PictureDrawing_Paths, DrawnPictureEqualsTheCpuReference) {
  const std::string path = GetParam();
  const std::uint32_t width = 300, height = 140;
  if (path != "exact" && path != "blocks" && needsBC()) GTEST_SKIP() << "This GPU has no BC textures";
  const Bytes picture = patternPicture(width, height);
  Bytes reference = picture;
  BlockDecoder blocks;
  if (path == "exact") {
    ASSERT_EQ(draw(exactUpdate(picture, width, height, allTiles(width, height))), "");
    // Then a part: tiles 2 and 4 of another picture.
    const Bytes other = patternPicture(width, height, 77);
    ASSERT_EQ(draw(exactUpdate(other, width, height, {2, 4}, 2)), "");
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t tile = y / 64 * 3 + x / 128;
        if (tile == 2 || tile == 4) std::memcpy(&reference[(y * width + x) * 4], &other[(y * width + x) * 4], 4);
      }
    }
  } else if (path == "blocks") {
    std::vector<std::uint32_t> every(TileGeometry::tiles(width, height));
    for (std::uint32_t i = 0; i < every.size(); ++i) every[i] = i;
    ASSERT_EQ(draw(testing::blockUpdate(blocks, patternPicture(width, height, 5), width, height, every, 1)), "");
    ASSERT_EQ(draw(testing::blockUpdate(blocks, picture, width, height, every, 2)), "");
  } else if (path == "bc7") {
    const TileUpdate bc = textureUpdate(DesktopTextureFormat::bc7, width, height, allTiles(width, height));
    TextureCheck::referenceApply(bc, reference);
    ASSERT_EQ(draw(bc), "");
  } else {  // BC1 laid over an exact picture, in tiles 1, 2 and 8
    ASSERT_EQ(draw(exactUpdate(picture, width, height, allTiles(width, height))), "");
    const TileUpdate bc = textureUpdate(DesktopTextureFormat::bc1, width, height, {1, 2, 8}, 2);
    TextureCheck::referenceApply(bc, reference);
    auto target = offscreenTarget(*device_, width, height);
    ASSERT_EQ(draw(bc, target), "");
    ASSERT_EQ(drawing_->laidFrom().count(1), 1u);
  }
  auto target = offscreenTarget(*device_, width, height);
  // Drawing again shows the same picture: draw an empty exact update over it.
  if (path == "bc7") {
    ASSERT_EQ(draw(textureUpdate(DesktopTextureFormat::bc7, width, height, {}, 3), target), "");
  } else if (path == "blocks") {
    ASSERT_EQ(draw(testing::blockUpdate(blocks, picture, width, height, {0}, 3), target), "");
  } else {
    ASSERT_EQ(draw(exactUpdate(picture, width, height, {}, 3), target), "");
  }
  Bytes drawn = readBack(*target);
  // BC texels carry their own alpha into the target; the screen is opaque.
  for (std::size_t i = 3; i < drawn.size(); i += 4) drawn[i] = 255;
  for (std::size_t i = 3; i < reference.size(); i += 4) reference[i] = 255;
  EXPECT_NO_THROW(TextureCheck::compare(drawn, reference, path == "laid BC1" ? 3 : 0));
}

INSTANTIATE_TEST_SUITE_P(UploadPaths, PictureDrawing_Paths, ::testing::Values("exact", "blocks", "bc7", "laid BC1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

struct FitCase {
  std::uint32_t pictureWidth, pictureHeight, drawableWidth, drawableHeight;
  PictureViewport expected;
};

// Each case's picture fitted into its drawable by `fitting`.
void expectFits(PictureViewport (*fitting)(double, double, double, double), std::span<const FitCase> cases) {
  for (const FitCase& c : cases) {
    const PictureViewport fit = fitting(c.drawableWidth, c.drawableHeight, c.pictureWidth, c.pictureHeight);
    EXPECT_DOUBLE_EQ(fit.x, c.expected.x) << c.pictureWidth << "x" << c.pictureHeight;
    EXPECT_DOUBLE_EQ(fit.y, c.expected.y);
    EXPECT_DOUBLE_EQ(fit.width, c.expected.width);
    EXPECT_DOUBLE_EQ(fit.height, c.expected.height);
    EXPECT_DOUBLE_EQ(fit.scale, c.expected.scale);
  }
}

TEST(AspectFit, ScalesToTheSmallerRatioAndCentres) {
  const FitCase cases[] = {
      {5120, 2880, 5120, 2880, {0, 0, 5120, 2880, 1}},    {4096, 2304, 5120, 2880, {0, 0, 5120, 2880, 1.25}},
      {1440, 900, 5120, 2880, {256, 0, 4608, 2880, 3.2}}, {1920, 1200, 1920, 1080, {96, 0, 1728, 1080, 0.9}},
      {1280, 400, 1920, 1080, {0, 240, 1920, 600, 1.5}},
  };
  expectFits(aspectFit, cases);
}

// On whole pixels the fit covers the same pixels (those whose centres the exact fit holds).
TEST(AspectFit, OnWholePixelsCoversThePixelsWhoseCentresTheFitHolds) {
  const FitCase cases[] = {
      {144, 90, 512, 288, {26, 0, 460, 288, 3.2}},           {4096, 2304, 1920, 1080, {0, 0, 1920, 1080, 0.46875}},
      {4096, 2304, 2560, 1600, {0, 80, 2560, 1440, 0.625}},  {4096, 2304, 1366, 768, {0, 0, 1366, 768, 768.0 / 2304}},
      {288, 512, 320, 200, {104, 0, 112, 200, 200.0 / 512}}, {100000, 10, 100, 100, {0, 50, 100, 1, 0.001}},
  };
  expectFits(pixelFit, cases);
}

class PictureDrawing_Fit : public PictureDrawingTest, public ::testing::WithParamInterface<FitCase> {};

// A plain picture drawn into a drawable of another shape: the picture's colour exactly inside
// the fitted rectangle (also where it ends inside a pixel), opaque black in the bars.
TEST_P(PictureDrawing_Fit, BarsAreBlackAndThePictureFillsTheRest) {
  const FitCase c = GetParam();
  Bytes plain(std::size_t{c.pictureWidth} * c.pictureHeight * 4);
  for (std::size_t i = 0; i < plain.size(); i += 4) {
    plain[i] = 0x20, plain[i + 1] = 0x90, plain[i + 2] = 0xE0, plain[i + 3] = 0xFF;
  }
  auto target = offscreenTarget(*device_, c.drawableWidth, c.drawableHeight);
  ASSERT_EQ(
      draw(exactUpdate(plain, c.pictureWidth, c.pictureHeight, allTiles(c.pictureWidth, c.pictureHeight)), target), "");
  const Bytes drawn = readBack(*target);
  const auto& e = c.expected;
  for (std::uint32_t y = 0; y < c.drawableHeight; ++y) {
    for (std::uint32_t x = 0; x < c.drawableWidth; ++x) {
      // A pixel belongs to the picture when its centre does.
      const double cx = x + 0.5, cy = y + 0.5;
      const bool inside = cx >= e.x && cx < e.x + e.width && cy >= e.y && cy < e.y + e.height;
      const std::uint8_t* p = &drawn[(std::size_t{y} * c.drawableWidth + x) * 4];
      const std::uint32_t got = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
      ASSERT_EQ(got, inside ? 0xFFE09020u : 0xFF000000u) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PictureDrawing_Fit,
                         ::testing::Values(FitCase{200, 100, 200, 100, {0, 0, 200, 100, 1}},
                                           FitCase{100, 100, 300, 150, {75, 0, 150, 150, 1.5}},
                                           FitCase{160, 40, 160, 120, {0, 40, 160, 40, 1}},
                                           FitCase{144, 90, 512, 288, {25.6, 0, 460.8, 288, 3.2}}));

// A picture drawn smaller than its own size, as a 4096 x 2304 panel on a 1920 x 1080 or
// 2560 x 1600 screen: linear ramps stay ramps, every one-texel line and the picture's edge rows
// still add to the pixels they fall in, and the bars are black.
struct ScaleCase {
  const char* name;
  std::uint32_t pictureWidth, pictureHeight, drawableWidth, drawableHeight;
  friend void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }
};

class PictureDrawing_Scaled : public PictureDrawingTest, public ::testing::WithParamInterface<ScaleCase> {
 protected:
  // Red and green are ramps across and down; blue marks one-texel lines every 8 texels (down the
  // picture when `columns`, else across it) and the picture's outermost rows and columns.
  static Bytes linedPicture(std::uint32_t width, std::uint32_t height, bool columns) {
    Bytes picture(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = &picture[(std::size_t{y} * width + x) * 4];
        const bool line = (columns ? x : y) % 8 == 3;
        const bool edge = x == 0 || y == 0 || x == width - 1 || y == height - 1;
        p[0] = line || edge ? 255 : 0;
        p[1] = static_cast<std::uint8_t>(std::lround(y * 255.0 / (height - 1)));
        p[2] = static_cast<std::uint8_t>(std::lround(x * 255.0 / (width - 1)));
        p[3] = 255;
      }
    }
    return picture;
  }
};

TEST_P(PictureDrawing_Scaled, LinesEdgesAndRampsSurviveScalingDown) {
  const ScaleCase c = GetParam();
  const PictureViewport fit = pixelFit(c.drawableWidth, c.drawableHeight, c.pictureWidth, c.pictureHeight);
  ASSERT_LT(fit.scale, 0.7);
  const auto left = static_cast<std::uint32_t>(fit.x), top = static_cast<std::uint32_t>(fit.y);
  const auto right = static_cast<std::uint32_t>(fit.x + fit.width),
             bottom = static_cast<std::uint32_t>(fit.y + fit.height);
  // Drawing pixels per picture texel, across and down.
  const double sx = fit.width / c.pictureWidth, sy = fit.height / c.pictureHeight;
  for (const bool columns : {true, false}) {
    SCOPED_TRACE(columns ? "lines down the picture" : "lines across the picture");
    const Bytes picture = linedPicture(c.pictureWidth, c.pictureHeight, columns);
    auto target = offscreenTarget(*device_, c.drawableWidth, c.drawableHeight);
    ASSERT_EQ(
        draw(exactUpdate(picture, c.pictureWidth, c.pictureHeight, allTiles(c.pictureWidth, c.pictureHeight)), target),
        "");
    const Bytes drawn = readBack(*target);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
      return &drawn[(std::size_t{y} * c.drawableWidth + x) * 4];
    };
    for (std::uint32_t y = 0; y < c.drawableHeight; ++y) {
      for (std::uint32_t x = 0; x < c.drawableWidth; ++x) {
        const std::uint8_t* p = at(x, y);
        const std::uint32_t got = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
        if (x < left || x >= right || y < top || y >= bottom) {
          ASSERT_EQ(got, 0xFF000000u) << "bar pixel " << x << "," << y;
          continue;
        }
        ASSERT_EQ(p[3], 255) << x << "," << y;
        // Away from the clamped edges the ramps are exact: any even blend of a ramp is the ramp
        // at the pixel's centre.
        if (x < left + 2 || x + 2 >= right || y < top + 2 || y + 2 >= bottom) continue;
        const double u = (x + 0.5 - fit.x) / sx - 0.5, v = (y + 0.5 - fit.y) / sy - 0.5;
        ASSERT_NEAR(p[2], u * 255.0 / (c.pictureWidth - 1), 2.5) << "red ramp at " << x << "," << y;
        ASSERT_NEAR(p[1], v * 255.0 / (c.pictureHeight - 1), 2.5) << "green ramp at " << x << "," << y;
      }
    }
    // Every line, and the outermost rows and columns, shows in the pixel its centre falls in.
    const std::uint32_t length = columns ? c.pictureWidth : c.pictureHeight;
    const double origin = columns ? fit.x : fit.y, scale = columns ? sx : sy;
    std::vector<std::uint32_t> marked;
    for (std::uint32_t texel = 0; texel < length; ++texel) {
      if (texel % 8 == 3 || texel == 0 || texel == length - 1) {
        marked.push_back(static_cast<std::uint32_t>(std::floor(origin + (texel + 0.5) * scale)));
      }
    }
    ASSERT_EQ(marked.front(), columns ? left : top);
    ASSERT_EQ(marked.back() + 1, columns ? right : bottom);
    for (std::uint32_t line : marked) {
      for (std::uint32_t along = columns ? top : left; along < (columns ? bottom : right); ++along) {
        const std::uint8_t* p = columns ? at(line, along) : at(along, line);
        ASSERT_GE(p[0], 40) << "line at " << line << ", pixel " << along;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, PictureDrawing_Scaled,
                         ::testing::Values(ScaleCase{"PanelOnFullHD", 512, 288, 240, 135},
                                           ScaleCase{"PanelOnWQXGA", 512, 288, 320, 200},
                                           ScaleCase{"QuarterSize", 640, 360, 160, 100},
                                           ScaleCase{"TallPictureOnWideScreen", 288, 512, 320, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture drawn larger than its own size, as a 5120 x 2880 panel on a 6K screen: each pixel is
// the blend of the four texels around its centre, not the nearest texel's block.
TEST_F(PictureDrawingTest, ScalingUpBlendsTheTexelsAroundEachPixel) {
  const struct {
    std::uint32_t pictureWidth, pictureHeight, drawableWidth, drawableHeight;
  } cases[] = {{64, 36, 512, 288}, {60, 40, 512, 288}, {256, 144, 301, 169}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pictureWidth) + "x" + std::to_string(c.pictureHeight) + " on " +
                 std::to_string(c.drawableWidth) + "x" + std::to_string(c.drawableHeight));
    Bytes picture(std::size_t{c.pictureWidth} * c.pictureHeight * 4);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
      const std::size_t n = i / 4;
      picture[i] = 0, picture[i + 1] = static_cast<std::uint8_t>(n * 97 % 251);
      picture[i + 2] = static_cast<std::uint8_t>(n * 53 % 241), picture[i + 3] = 255;
    }
    auto target = offscreenTarget(*device_, c.drawableWidth, c.drawableHeight);
    ASSERT_EQ(
        draw(exactUpdate(picture, c.pictureWidth, c.pictureHeight, allTiles(c.pictureWidth, c.pictureHeight)), target),
        "");
    const Bytes drawn = readBack(*target);
    const PictureViewport fit = pixelFit(c.drawableWidth, c.drawableHeight, c.pictureWidth, c.pictureHeight);
    ASSERT_GT(fit.scale, 1);
    const double sx = fit.width / c.pictureWidth, sy = fit.height / c.pictureHeight;
    int checked = 0;
    for (std::uint32_t y = 0; y < c.drawableHeight; ++y) {
      for (std::uint32_t x = 0; x < c.drawableWidth; ++x) {
        const double cx = x + 0.5, cy = y + 0.5;
        if (cx < fit.x || cx >= fit.x + fit.width || cy < fit.y || cy >= fit.y + fit.height) continue;
        const double u = (cx - fit.x) / sx - 0.5, v = (cy - fit.y) / sy - 0.5;
        for (int channel : {1, 2}) {
          const double expected = testing::bilinear(picture, c.pictureWidth, c.pictureHeight, u, v, channel);
          ASSERT_NEAR(drawn[(std::size_t{y} * c.drawableWidth + x) * 4 + std::size_t(channel)], expected, 3.0)
              << "channel " << channel << " at " << x << "," << y;
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 0);
  }
}

// An update that would make the GPU copy from outside its storage or into a tile the picture
// does not have fails before anything is recorded: the picture and the drawable keep what they
// showed.
TEST_F(PictureDrawingTest, OutOfRangeTilesFailTheFrameAndChangeNothing) {
  const Bytes picture = patternPicture(W, H);
  ASSERT_EQ(draw(exactUpdate(picture, W, H, allTiles(W, H))), "");
  const auto texture = drawing_->texture();
  struct Case {
    const char* name;
    TileUpdate update;
  };
  const Bytes other = patternPicture(W, H, 9);
  Case cases[] = {
      {"tile index past the grid", exactUpdate(other, W, H, {1, 4}, 2)},
      {"largest tile index", exactUpdate(other, W, H, {65535}, 2)},
      // Two tiles listed, one tile's worth of storage (a page-rounded 32,768 bytes).
      {"storage shorter than the tiles", exactUpdate(other, W, H, {0, 1}, 2, TileGeometry::tileBytes)},
      {"BC storage shorter than the tiles",
       TileUpdate(2, W, H, false, {0, 1, 2}, TileStorage::make(2 * 8192), std::nullopt, DesktopTextureFormat::bc7)},
      {"full update of another size with a bad tile",
       exactUpdate(patternPicture(384, 128), 384, 128, {0, 1, 2, 3, 4, 6}, 2)},
      {"no width", TileUpdate(2, 0, H, true, {}, TileStorage::make(1))},
  };
  for (Case& c : cases) {
    auto target = offscreenTarget(*device_, W, H, 0xFF123456u);
    bool calledAtOnce = false;
    std::string message;
    drawing_->draw(
        c.update,
        [&]() -> std::optional<DrawTarget> {
          return DrawTarget{target, nullptr};
        },
        [&](std::optional<CorvelError> error) {
          calledAtOnce = true;
          message = error ? error->message() : "";
        });
    EXPECT_TRUE(calledAtOnce) << c.name;
    EXPECT_EQ(message, "Rejected a tile upload outside the picture or its tile memory.") << c.name;
    EXPECT_EQ(drawing_->texture(), texture) << c.name;
    const Bytes untouched = readBack(*target);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [&, i = 0](std::uint8_t b) mutable {
      return b == std::uint8_t(0xFF123456u >> (i++ % 4 * 8));
    })) << c.name;
  }
  auto target = offscreenTarget(*device_, W, H);
  ASSERT_EQ(draw(exactUpdate(picture, W, H, {}, 3), target), "");
  EXPECT_EQ(readBack(*target), picture) << "the picture is as it was";
}

TEST_F(PictureDrawingTest, NoDrawableFailsTheFrameAtOnce) {
  std::string message = "not called";
  drawing_->draw(
      exactUpdate(patternPicture(W, H), W, H, allTiles(W, H)), [] { return std::optional<DrawTarget>(); },
      [&](std::optional<CorvelError> error) { message = error ? error->message() : ""; });
  EXPECT_EQ(message, "The iMac display is unavailable. Wake it and reconnect.");
}

// Two storages per format alternate; a fifth storage empties the cache before its own buffer.
TEST_F(PictureDrawingTest, UploadBuffersAreKeptPerStorageUpToFour) {
  const Bytes picture = patternPicture(W, H);
  std::vector<TileUpdate> updates;
  for (int i = 0; i < 5; ++i) updates.push_back(exactUpdate(picture, W, H, allTiles(W, H), i + 1));
  const std::size_t expected[] = {1, 2, 3, 4, 1};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(draw(updates[i]), "");
    EXPECT_EQ(drawing_->uploadCount(), expected[i]) << "storage " << i;
  }
  ASSERT_EQ(draw(updates[4]), "");
  EXPECT_EQ(drawing_->uploadCount(), 1u) << "the same storage again";
}

// A driver that refuses to read host memory in place gets copies; the decoder rewrites a slot
// two frames later, and the next draw from it shows what the slot holds now.
TEST_F(PictureDrawingTest, CopiedUploadShowsTheSlotAsRewrittenSinceTheLastDraw) {
  device_->refuseHostImportForTesting(true);
  const Bytes first = patternPicture(W, H, 1), second = patternPicture(W, H, 9);
  const TileUpdate earlier = exactUpdate(first, W, H, allTiles(W, H), 1);
  ASSERT_EQ(draw(earlier), "");
  const std::shared_ptr<TileStorage> slot = earlier.storage();
  const TileUpdate rewritten = exactUpdate(second, W, H, allTiles(W, H), 3);
  std::memcpy(slot->bytes(), rewritten.storage()->bytes(), slot->capacity());
  auto target = offscreenTarget(*device_, W, H);
  ASSERT_EQ(draw(TileUpdate(3, W, H, true, allTiles(W, H), slot), target), "");
  device_->refuseHostImportForTesting(false);
  EXPECT_EQ(drawing_->uploadCount(), 1u) << "the slot's buffer was kept";
  EXPECT_TRUE(readBack(*target) == second) << "the picture of the slot's earlier contents";
}

// A GPU reset: the frame fails with the text the session ends with, and the drawing of the
// next session, on the system's device as it is then, draws again.
TEST_F(PictureDrawingTest, LostDeviceFailsTheFrameAndTheNextSessionsDeviceDraws) {
  const Bytes picture = patternPicture(W, H);
  auto lostTarget = offscreenTarget(*device_, W, H);
  ASSERT_EQ(draw(exactUpdate(picture, W, H, allTiles(W, H), 1), lostTarget), "");
  device_->loseForTesting();
  EXPECT_EQ(draw(exactUpdate(picture, W, H, allTiles(W, H), 2), lostTarget),
            "The GPU was reset and lost the frame's work.");

  device_ = gpu::Device::systemDefault();
  ASSERT_TRUE(device_);
  ASSERT_FALSE(device_->isLost());
  drawing_ = std::make_unique<PictureDrawing>(device_);
  auto target = offscreenTarget(*device_, W, H);
  ASSERT_EQ(draw(exactUpdate(picture, W, H, allTiles(W, H), 1), target), "");
  EXPECT_TRUE(readBack(*target) == picture);
}

// Frames in flight keep their textures, upload buffers and storages: replacing the picture,
// dropping everything and the drawing itself while the GPU works is safe (AddressSanitizer
// watches the driver reading freed memory), and every frame still completes.
TEST_F(PictureDrawingTest, ClosingWithFramesInFlightIsSafe) {
  if (needsBC()) GTEST_SKIP() << "This GPU has no BC textures";
  const std::uint32_t width = 1280, height = 720;
  const Bytes picture = patternPicture(width, height);
  auto target = offscreenTarget(*device_, width, height);
  const auto source = [&]() -> std::optional<DrawTarget> { return DrawTarget{target, nullptr}; };
  Completions done;
  {
    std::vector<std::weak_ptr<TileStorage>> storages;
    for (int round = 0; round < 3; ++round) {
      TileUpdate exact = exactUpdate(picture, width, height, allTiles(width, height), round * 3 + 1);
      TileUpdate laid = textureUpdate(DesktopTextureFormat::bc7, width, height, {3, 4, 5}, round * 3 + 2);
      TileUpdate bc = textureUpdate(DesktopTextureFormat::bc1, width, height, allTiles(width, height), round * 3 + 3);
      storages.push_back(exact.storage());
      drawing_->draw(exact, source, done.add());
      drawing_->draw(laid, source, done.add());
      drawing_->draw(bc, source, done.add());
    }
    drawing_->reset();
    drawing_.reset();
  }
  const auto results = done.wait();
  EXPECT_EQ(results, std::vector<std::string>(9, ""));
}

}  // namespace
}  // namespace olvani
