// Where the test Host's pictures come from: a synthetic desktop or a folder of PNG files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace olvani::host {

// Pictures in BGRA (blue in the lowest byte of each 32-bit pixel), rows of width pixels.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Writes picture `index` (0, 1, 2, ...) into `pixels` (width x height words).
  virtual void render(std::uint64_t index, std::uint32_t* pixels) = 0;
};

// A desktop that changes in every picture: windows that move, a window of text that scrolls and
// a video-like region. The same index always gives the same picture, so a test can make the
// picture a Viewer should show.
class SyntheticDesktop : public PictureSource {
 public:
  // Throws std::invalid_argument for a size outside 64 x 64 to 5120 x 2880.
  SyntheticDesktop(int width, int height);
  int width() const override { return width_; }
  int height() const override { return height_; }
  void render(std::uint64_t index, std::uint32_t* pixels) override;

 private:
  struct Window {
    int width, height, speedX, speedY, phase;
    std::uint32_t title, body;
  };
  void drawWindow(std::uint32_t* pixels, const Window& window, std::uint64_t index, int order) const;
  void drawText(std::uint32_t* pixels, int left, int top, int width, int height, std::uint64_t scroll) const;
  void drawVideo(std::uint32_t* pixels, std::uint64_t index) const;

  int width_;
  int height_;
  std::vector<std::uint32_t> background_;
  std::vector<Window> windows_;
};

// The PNG files of a folder in name order, shown one after the other and then again from the
// first. Every file must have the first one's size.
class PngFolder : public PictureSource {
 public:
  // Throws std::runtime_error naming the folder or file that cannot be used.
  explicit PngFolder(const std::filesystem::path& folder);
  int width() const override { return width_; }
  int height() const override { return height_; }
  void render(std::uint64_t index, std::uint32_t* pixels) override;
  std::size_t count() const { return pictures_.size(); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::vector<std::uint32_t>> pictures_;
};

}  // namespace olvani::host
