/*
 * Loads every PNG of a folder into memory at construction and afterwards serves pictures by
 * copying. Whatever cannot be used throws in the constructor, so render can rely on at least one
 * picture and on one size for all.
 */
#include <QImage>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tools/host/PictureSource.h"

namespace olvani::host {

PngFolder::PngFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string extension = entry.path().extension().string();
    // Lower case makes "A.PNG" count as well.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (entry.is_regular_file() && extension == ".png") files.push_back(entry.path());
  }
  // A folder that cannot be opened yields no entries, so this check must come before the one for
  // an empty list.
  if (error) throw std::runtime_error("Cannot read the folder " + folder.string() + ": " + error.message() + ".");
  if (files.empty()) throw std::runtime_error("No PNG files in " + folder.string() + ".");
  // Directory order is unspecified. Names compare as text, so "10.png" comes before "2.png".
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    QImage image(QString::fromStdString(file.string()), "PNG");
    if (image.isNull()) throw std::runtime_error("Cannot read " + file.string() + " as PNG.");
    // The first file sets the size that the others must match.
    if (pictures_.empty()) {
      width_ = image.width();
      height_ = image.height();
      if (width_ > 5120 || height_ > 2880) {
        throw std::runtime_error(file.string() + " is larger than 5120 x 2880.");
      }
    } else if (image.width() != width_ || image.height() != height_) {
      throw std::runtime_error(file.string() + " is not " + std::to_string(width_) + " x " + std::to_string(height_) +
                               " like the first picture.");
    }
    // 32-bit ARGB words are BGRA bytes on this little-endian machine.
    image = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<std::uint32_t> pixels(std::size_t(width_) * height_);
    for (int y = 0; y < height_; ++y) {
      std::memcpy(pixels.data() + std::size_t(y) * width_, image.constScanLine(y), std::size_t(width_) * 4);
    }
    pictures_.push_back(std::move(pixels));
  }
}

void PngFolder::render(std::uint64_t index, std::uint32_t* pixels) {
  // With 3 pictures, index 7 shows picture 1.
  const auto& picture = pictures_[index % pictures_.size()];
  std::memcpy(pixels, picture.data(), picture.size() * sizeof(std::uint32_t));
}

}  // namespace olvani::host
