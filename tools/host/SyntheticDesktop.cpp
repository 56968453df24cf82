/*
 * Draws a moving desktop purely from the picture index, with no state carried between pictures.
 * The constructor prepares the background and the windows' sizes and speeds; render copies the
 * background, then paints the windows and last the video region over it. Positions come from
 * triangle, and text and grain from the hash in mix, which is why an index can be drawn again
 * identically.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tools/host/PictureSource.h"

namespace olvani::host {
namespace {

constexpr int lineHeight = 16;
constexpr int glyphWidth = 8;

// Scrambles the bits so that neighbouring inputs give unrelated results, yet the same input gives
// the same one. Zero stays zero.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Opaque pixel. Each part is cut to its low byte, so 286 becomes 30 and does not spill into the
// next colour.
std::uint32_t bgra(int red, int green, int blue) {
  return 0xFF000000U | (std::uint32_t(red & 0xFF) << 16) | (std::uint32_t(green & 0xFF) << 8) |
         std::uint32_t(blue & 0xFF);
}

// 0 to range and back, one step per unit of t.
int triangle(std::uint64_t t, int range) {
  // A window as large as the desktop has no room to move; this also avoids a modulo by zero.
  if (range <= 0) return 0;
  const auto period = static_cast<std::uint64_t>(range) * 2;
  const auto at = static_cast<int>(t % period);
  // With range 100 the period is 200, so t = 150 gives 50 on the way back.
  return at <= range ? at : 2 * range - at;
}

}  // namespace

SyntheticDesktop::SyntheticDesktop(int width, int height) : width_(width), height_(height) {
  if (width < 64 || height < 64 || width > 5120 || height > 2880) {
    throw std::invalid_argument("The synthetic desktop takes sizes from 64 x 64 to 5120 x 2880.");
  }
  background_.resize(std::size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Grid lines every 96 pixels are 12 steps greener than the gradient.
      const bool grid = x % 96 == 0 || y % 96 == 0;
      background_[std::size_t(y) * width + x] =
          bgra(20 + y * 60 / height, 70 + x * 50 / width + (grid ? 12 : 0), 110 + y * 80 / height);
    }
  }
  // A text window that scrolls, a document that wanders, a palette that moves quickly.
  windows_ = {{width * 2 / 5, height * 2 / 5, 3, 2, 0, bgra(52, 58, 68), bgra(250, 250, 248)},
              {width / 3, height / 2, 2, 3, 97, bgra(70, 80, 120), bgra(240, 244, 250)},
              {width / 5, height / 4, 7, 5, 211, bgra(120, 60, 70), bgra(255, 240, 220)}};
}

void SyntheticDesktop::render(std::uint64_t index, std::uint32_t* pixels) {
  // Covers the whole picture, so whatever the buffer held before does not matter.
  std::memcpy(pixels, background_.data(), background_.size() * sizeof(std::uint32_t));
  // Later windows cover earlier ones.
  for (int i = 0; i < static_cast<int>(windows_.size()); ++i) drawWindow(pixels, windows_[i], index, i);
  drawVideo(pixels, index);
}

void SyntheticDesktop::drawWindow(std::uint32_t* pixels, const Window& window, std::uint64_t index, int order) const {
  // Bouncing over the free space keeps the window inside the desktop. At width 1920 the first
  // window is 768 wide and has 1152 to move in: index 400 gives 1200, which folds back to 1104.
  const int left = triangle(index * window.speedX + window.phase, width_ - window.width);
  const int top = triangle(index * window.speedY + window.phase, height_ - window.height);
  // An eighth of the height, held between 4 and 24: a window 432 high gets 24.
  const int title = std::max(4, std::min(24, window.height / 8));
  for (int y = 0; y < window.height; ++y) {
    std::uint32_t* row = pixels + std::size_t(top + y) * width_ + left;
    const bool edge = y == 0 || y == window.height - 1;
    for (int x = 0; x < window.width; ++x) {
      const bool border = edge || x == 0 || x == window.width - 1;
      row[x] = border ? bgra(30, 30, 30) : (y < title ? window.title : window.body);
    }
  }
  const int inset = 6;
  // Small windows stay without text: at desktop height 64 the third is 16 high with a title of 4,
  // which leaves no room.
  if (window.width <= 2 * inset || window.height <= title + 2 * inset) return;
  // The first window's text scrolls by two pixels a picture; the others' text stays put.
  const std::uint64_t scroll = order == 0 ? index * 2 : static_cast<std::uint64_t>(order) * 1000;
  drawText(pixels, left + inset, top + title + inset, window.width - 2 * inset, window.height - title - 2 * inset,
           scroll);
}

void SyntheticDesktop::drawText(std::uint32_t* pixels, int left, int top, int width, int height,
                                std::uint64_t scroll) const {
  for (int y = 0; y < height; ++y) {
    // Line and row follow from the scrolled position, so a line keeps its content while it moves
    // up.
    const std::uint64_t line = (static_cast<std::uint64_t>(y) + scroll) / lineHeight;
    const int glyphRow = static_cast<int>((static_cast<std::uint64_t>(y) + scroll) % lineHeight) - 4;
    // Rows 4 to 11 of each 16 carry glyphs; the four above and the four below stay blank.
    if (glyphRow < 0 || glyphRow >= 8) continue;
    // Lines of varying length, as paragraphs have.
    const int lineLength = width * static_cast<int>(40 + mix(static_cast<std::uint32_t>(line)) % 60) / 100;
    std::uint32_t* row = pixels + std::size_t(top + y) * width_ + left;
    for (int x = 0; x < lineLength; ++x) {
      const int column = x / glyphWidth;
      const std::uint32_t glyph = mix(static_cast<std::uint32_t>(line * 131 + column));
      // About one glyph in seven.
      if (glyph % 7 == 0) continue;  // a space
      const int bit = glyphRow * glyphWidth + x % glyphWidth;
      // The hash has 32 bits for 64 positions, so the lower four rows of a glyph repeat the upper
      // four. The last two columns of each cell stay empty as spacing.
      if (x % glyphWidth < 6 && ((glyph >> (bit % 32)) & 1)) row[x] = bgra(25, 25, 35);
    }
  }
}

void SyntheticDesktop::drawVideo(std::uint32_t* pixels, std::uint64_t index) const {
  // On 1920 x 1080 the region is 480 x 270 at (1344, 756), a twentieth of the desktop away from
  // the right and bottom edges.
  const int width = std::max(16, width_ / 4);
  const int height = std::max(16, height_ / 4);
  const int left = width_ - width - width_ / 20;
  const int top = height_ - height - height_ / 20;
  const auto frame = static_cast<std::uint32_t>(index);
  for (int y = 0; y < height; ++y) {
    std::uint32_t* row = pixels + std::size_t(top + y) * width_ + left;
    for (int x = 0; x < width; ++x) {
      // Soft moving colour with blocky grain, so every picture changes every tile of the region.
      const std::uint32_t grain = mix(static_cast<std::uint32_t>((x / 8) + (y / 8) * 4096) ^ (frame * 0x9E3779B9U));
      // The diagonal colour bands shift by five steps per picture.
      const int wave = static_cast<int>((x + y + frame * 5) % 256);
      // Wave plus grain can pass 255; bgra then wraps that colour within its byte.
      row[x] = bgra(wave + static_cast<int>(grain & 31), 128 + static_cast<int>((grain >> 8) & 63),
                    255 - wave + static_cast<int>((grain >> 16) & 31));
    }
  }
}

}  // namespace olvani::host
