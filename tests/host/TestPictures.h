// Small BGRA pictures for the encoder tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/codec/TileUpdate.h"

namespace olvani::test {

// A BGRA picture with a row stride of its own (at least 4 x width bytes).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t stride = 0;
  std::vector<std::uint8_t> bytes;

  Picture(std::uint32_t w, std::uint32_t h, std::uint64_t padding = 0)
      : width(w), height(h), stride(std::uint64_t{w} * 4 + padding), bytes(stride * h) {}

  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * stride + std::uint64_t{x} * 4; }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }

  void set(std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
    std::uint8_t* p = pixel(x, y);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = a;
  }

  // Deterministic content that differs from pixel to pixel (a different seed gives other bytes).
  void fillPattern(std::uint32_t seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        state = state * 1664525u + 1013904223u;
        set(x, y, static_cast<std::uint8_t>(state >> 24), static_cast<std::uint8_t>(state >> 16),
            static_cast<std::uint8_t>(state >> 8), 255);
      }
    }
  }

  // The picture as packed rows of exactly 4 x width bytes.
  std::vector<std::uint8_t> packed() const {
    std::vector<std::uint8_t> out(std::uint64_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(out.data() + std::uint64_t{y} * width * 4, bytes.data() + y * stride, std::size_t{width} * 4);
    }
    return out;
  }
};

inline std::uint32_t tileCount(std::uint32_t width, std::uint32_t height) {
  return ((width + 127) / 128) * ((height + 63) / 64);
}

// The exact tile t of a picture in the 32,768-byte slot layout, zero beyond the edges.
inline std::vector<std::uint8_t> exactTile(const Picture& picture, std::uint32_t t) {
  std::vector<std::uint8_t> slot(32768, 0);
  const std::uint32_t columns = (picture.width + 127) / 128;
  const std::uint32_t x0 = (t % columns) * 128;
  const std::uint32_t y0 = (t / columns) * 64;
  for (std::uint32_t r = 0; r < 64 && y0 + r < picture.height; ++r) {
    const std::uint32_t w = picture.width - x0 < 128 ? picture.width - x0 : 128;
    std::memcpy(slot.data() + r * 512, picture.bytes.data() + (y0 + r) * picture.stride + std::uint64_t{x0} * 4,
                std::size_t{w} * 4);
  }
  return slot;
}

// What the Viewer shows: exact tiles of decoded updates laid into a packed picture.
struct Screen {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> pixels;

  Screen(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t(w) * h * 4, 0) {}

  void apply(const TileUpdate& update) {
    if (update.width() != int(width) || update.height() != int(height)) {
      width = std::uint32_t(update.width());
      height = std::uint32_t(update.height());
      pixels.assign(std::size_t(width) * height * 4, 0);
    }
    const std::uint32_t columns = (width + 127) / 128;
    for (std::size_t k = 0; k < update.indices().size(); ++k) {
      const std::uint32_t t = update.indices()[k];
      const std::uint32_t x0 = (t % columns) * 128, y0 = (t / columns) * 64;
      const std::uint32_t w = width - x0 < 128 ? width - x0 : 128;
      const std::uint8_t* slot = update.storage()->bytes() + k * 32768;
      for (std::uint32_t r = 0; r < 64 && y0 + r < height; ++r) {
        std::memcpy(pixels.data() + (std::size_t(y0 + r) * width + x0) * 4, slot + r * 512, std::size_t(w) * 4);
      }
    }
  }
};

}  // namespace olvani::test
