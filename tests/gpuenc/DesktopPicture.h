// A synthetic desktop for encoder tests and benchmarks: a soft wallpaper, windows with title
// bars, shadows and lines of anti-aliased text, a row of colourful icons and a photo-like panel.
// Pixels are 32-bit words B | G << 8 | R << 16 | A << 24, rows of width words, fully opaque.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace olvani::test {

// An object lives only while make runs: the painters write into pixels_ and share one random
// sequence through state_. Each draw shifts the numbers that later painters get, so adding or
// removing one changes what is painted after it.
class DesktopPicture {
 public:
  // Paints from back to front, so each later layer covers the earlier ones and the icon bar ends
  // on top. Within one build, the same size and seed give the same picture again.
  static std::vector<std::uint32_t> make(int width, int height, std::uint32_t seed = 1) {
    DesktopPicture d(width, height, seed);
    d.wallpaper();
    d.photo(width * 5 / 8, height / 10, width / 3, height / 3);
    int windows = std::max(1, width / 900);
    for (int i = 0; i < windows; ++i) {
      // A picture 1280 wide gets windows of 426 to 639 pixels: 1280 / 3 = 426, plus a draw from 0
      // to 213.
      int w = std::min(width - 8, width / 3 + static_cast<int>(d.next() % static_cast<std::uint32_t>(width / 6 + 1)));
      int h =
          std::min(height - 8, height / 3 + static_cast<int>(d.next() % static_cast<std::uint32_t>(height / 4 + 1)));
      // w is at most width - 8, so the divisor is at least 8, and the window body ends before the
      // right edge. The same holds for y and the bottom edge.
      int x = static_cast<int>(d.next() % static_cast<std::uint32_t>(std::max(1, width - w)));
      int y = static_cast<int>(d.next() % static_cast<std::uint32_t>(std::max(1, height - h)));
      d.window(x, y, w, h);
    }
    d.icons();
    // The move is needed: a member of a local object is not moved implicitly on return, so without
    // it the pixels would be copied.
    return std::move(d.pixels_);
  }

  // Peak signal-to-noise ratio of the red, green and blue bytes of `decoded` against `source`
  // (both width x height words); infinity when they are equal.
  static double psnr(const std::vector<std::uint32_t>& source, const std::vector<std::uint32_t>& decoded) {
    double sum = 0;
    for (std::size_t i = 0; i < source.size() && i < decoded.size(); ++i) {
      // Shifts 0, 8 and 16 pick blue, green and red; the alpha byte is left out.
      for (int shift = 0; shift < 24; shift += 8) {
        double d = static_cast<double>((source[i] >> shift) & 255) - static_cast<double>((decoded[i] >> shift) & 255);
        sum += d * d;
      }
    }
    // Equal pictures leave here, as the mean below would be 0 and the ratio would divide by it.
    if (sum == 0) return INFINITY;
    // The mean is taken over three channels per pixel. One pixel with one channel off by 10 gives
    // 100 / 3 = 33.3, which comes to about 32.9 dB.
    double mse = sum / (3.0 * static_cast<double>(source.size()));
    return 10.0 * std::log10(255.0 * 255.0 / mse);
  }

 private:
  DesktopPicture(int width, int height, std::uint32_t seed)
      : width_(width),
        height_(height),
        state_(seed * 2654435761u + 1),
        pixels_(static_cast<std::size_t>(width) * height) {}

  // A 32-bit xorshift generator. It maps a non-zero state to another non-zero state, while zero
  // would repeat for ever; the + 1 in the constructor makes seed 0 start from 1.
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  // Clamps each channel so that a value outside 0 to 255 cannot spill into its neighbour's byte:
  // rgb(300, 0, -5) gives 0xFFFF0000.
  static std::uint32_t rgb(int r, int g, int b) {
    auto c = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
    return c(b) | c(g) << 8 | c(r) << 16 | 0xFF000000u;
  }
  static int channel(std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 255); }
  // Blends from a at t = 0 to b at t = 1, rounding each channel; the result is opaque whatever the
  // alpha of a and b.
  static std::uint32_t mix(std::uint32_t a, std::uint32_t b, double t) {
    auto m = [&](int s) { return static_cast<int>(std::lround(channel(a, s) * (1 - t) + channel(b, s) * t)); };
    return rgb(m(16), m(8), m(0));
  }
  // Does no range check, so x and y must already lie inside the picture.
  std::uint32_t& at(int x, int y) { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
  // Clips the rectangle to the picture, so it may start or end outside it.
  void fill(int x0, int y0, int w, int h, std::uint32_t c) {
    for (int y = std::max(0, y0); y < std::min(height_, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width_, x0 + w); ++x) at(x, y) = c;
  }

  // Draws no random numbers, so the wallpaper depends on the size and not on the seed.
  void wallpaper() {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        double u = static_cast<double>(x) / width_, v = static_cast<double>(y) / height_;
        // Moves the sine from -1..1 to 0..1, which keeps the red below, for example, between 30
        // and 130.
        double wave = std::sin(u * 7.0 + std::cos(v * 5.0) * 2.0) * 0.5 + 0.5;
        at(x, y) = rgb(static_cast<int>(30 + 60 * u + 40 * wave), static_cast<int>(60 + 70 * v * wave),
                       static_cast<int>(120 + 90 * (1 - u) * (0.6 + 0.4 * wave)));
      }
  }

  void photo(int x0, int y0, int w, int h) {
    for (int y = std::max(0, y0); y < std::min(height_, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width_, x0 + w); ++x) {
        double u = x * 0.05, v = y * 0.05;
        double t =
            std::sin(u) * std::cos(v * 1.3) + 0.5 * std::sin(u * 3.1 + v * 2.3) + 0.25 * std::sin(u * 9.7 - v * 7.1);
        // One draw from -4 to 4 for each visible pixel, added to all three channels alike, so it
        // varies the brightness. The photo's clipped area therefore sets how far the random
        // sequence has advanced when the windows are placed.
        int grain = static_cast<int>(next() % 9) - 4;
        at(x, y) = rgb(static_cast<int>(140 + 60 * t) + grain, static_cast<int>(110 + 50 * std::sin(t * 2.0)) + grain,
                       static_cast<int>(70 + 40 * t * t) + grain);
      }
  }

  void window(int x0, int y0, int w, int h) {
    // Twelve shrinking layers overlap, so the shadow is darkest at the window and fades outwards:
    // the column beside the body gets up to twelve layers of 3% black, the outermost only one. A
    // channel of 200 falls to 139 after all twelve.
    for (int s = 12; s > 0; --s) {  // soft shadow
      for (int y = y0 + s; y < std::min(height_, y0 + h + s); ++y)
        for (int x = x0 + w; x < std::min(width_, x0 + w + s); ++x) at(x, y) = mix(at(x, y), 0xFF000000u, 0.03);
      for (int x = x0 + s; x < std::min(width_, x0 + w + s); ++x)
        for (int y = y0 + h; y < std::min(height_, y0 + h + s); ++y) at(x, y) = mix(at(x, y), 0xFF000000u, 0.03);
    }
    fill(x0, y0, w, h, rgb(246, 246, 248));
    fill(x0, y0, w, 28, rgb(222, 224, 230));
    fill(x0, y0 + 28, w, 1, rgb(190, 190, 196));
    const std::uint32_t buttons[3] = {rgb(255, 95, 86), rgb(255, 189, 46), rgb(39, 201, 63)};
    for (int b = 0; b < 3; ++b) disc(x0 + 14 + b * 20, y0 + 14, 6.0, buttons[b]);
    std::uint32_t ink[3] = {rgb(30, 30, 30), rgb(20, 80, 200), rgb(120, 40, 40)};
    // Rows of text start 22 pixels apart from 40 below the window's top. With h = 240 the offsets
    // run from 40 to 194, eight rows; 216 fails the test, since 216 + 16 is not below 232.
    for (int line = y0 + 40; line + 16 < y0 + h - 8; line += 22) text(x0 + 16, line, w - 32, ink[next() % 3]);
  }

  void disc(int cx, int cy, double r, std::uint32_t c) {
    // The box of 8 pixels each way is wide enough for radii up to 7.5; a larger disc would be cut
    // off square.
    for (int y = cy - 8; y <= cy + 8; ++y)
      for (int x = cx - 8; x <= cx + 8; ++x) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) continue;
        // Coverage falls from 1 to 0 across one pixel around the rim: with r = 6, a distance of
        // 5.5 is full, 6 is half and 6.5 is nothing.
        double cover = std::clamp(r + 0.5 - std::hypot(x - cx, y - cy), 0.0, 1.0);
        if (cover > 0) at(x, y) = mix(at(x, y), c, cover);
      }
  }

  // A line of glyph-like marks: each glyph is a few strokes drawn with coverage-based edges.
  void text(int x0, int y0, int w, std::uint32_t ink) {
    int words = 0;
    for (int x = x0; x + 9 < x0 + w;) {
      // The counter takes in glyphs and gaps alike, so each six glyphs are followed by a gap of 6
      // pixels.
      if (++words % 7 == 0) {
        x += 6;
        continue;
      }
      int strokes = 1 + static_cast<int>(next() % 3);
      for (int s = 0; s < strokes; ++s) {
        // Both ends lie in a cell 7 pixels wide and 12 high. The advance of 8 or 9 below leaves a
        // little space between neighbouring cells.
        double ax = x + next() % 7, ay = y0 + 2 + next() % 12, bx = x + next() % 7, by = y0 + 2 + next() % 12;
        stroke(ax, ay, bx, by, ink);
      }
      x += 8 + static_cast<int>(next() % 2);
    }
  }

  void stroke(double ax, double ay, double bx, double by, std::uint32_t ink) {
    // The lower bound avoids dividing by zero when both ends coincide; t is then 0 and the stroke
    // becomes a dot.
    double dx = bx - ax, dy = by - ay, len2 = std::max(dx * dx + dy * dy, 1e-9);
    for (int y = static_cast<int>(std::min(ay, by)) - 2; y <= static_cast<int>(std::max(ay, by)) + 2; ++y)
      for (int x = static_cast<int>(std::min(ax, bx)) - 2; x <= static_cast<int>(std::max(ax, bx)) + 2; ++x) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) continue;
        // Projects the pixel onto the line and clamps to the segment, so beyond an end the
        // distance is measured to that end, which rounds it.
        double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / len2, 0.0, 1.0);
        double dist = std::hypot(x - (ax + t * dx), y - (ay + t * dy));
        // Full ink up to a distance of 0.1 and none from 1.1 on; 0.6 gives half. The margin of 2
        // in the loops must stay larger than this reach.
        double cover = std::clamp(1.1 - dist, 0.0, 1.0);
        if (cover > 0) at(x, y) = mix(at(x, y), ink, cover);
      }
  }

  void icons() {
    // Icons repeat every 70 pixels: a width of 1280 gives 1240 / 70 = 17 of them, and 24 is the
    // limit.
    int size = 56, gap = 14, count = std::max(1, std::min(24, (width_ - 40) / (size + gap)));
    int y0 = height_ - size - 12;
    // A picture less than 68 high has no icon bar and draws no random numbers for it.
    if (y0 < 0) return;
    fill(0, y0 - 8, width_, size + 20, rgb(60, 60, 70));
    for (int i = 0; i < count; ++i) {
      int x0 = 20 + i * (size + gap);
      std::uint32_t a =
          rgb(static_cast<int>(next() % 256), static_cast<int>(next() % 256), static_cast<int>(next() % 256));
      std::uint32_t b =
          rgb(static_cast<int>(next() % 256), static_cast<int>(next() % 256), static_cast<int>(next() % 256));
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          // Each term is 0 in the middle and grows from 1 to 9 over the outer nine columns or
          // rows. At the corner pixel hypot(9, 9) is 12.7, beyond 10.5, so it stays bare; halfway
          // along an edge the distance is 9 and the pixel is covered fully.
          double corner = std::hypot(std::max(0, std::abs(2 * x - size + 1) / 2 - size / 2 + 10),
                                     std::max(0, std::abs(2 * y - size + 1) / 2 - size / 2 + 10));
          double cover = std::clamp(10.5 - corner, 0.0, 1.0);
          if (x0 + x < width_ && cover > 0)
            at(x0 + x, y0 + y) = mix(at(x0 + x, y0 + y), mix(a, b, static_cast<double>(y) / size), cover);
        }
    }
  }

  int width_;
  int height_;
  std::uint32_t state_;
  std::vector<std::uint32_t> pixels_;
};

}  // namespace olvani::test
