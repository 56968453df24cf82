// One decoded desktop update, as every desktop decoder returns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "shared/codec/DesktopTextureFormat.h"
#include "shared/codec/TileStorage.h"

namespace olvani {

// The storage is shared, not copied: it is the decoder's output slot for this frame id's
// parity, which the decoder rewrites two frames later. Without block metadata and texture
// format it holds exact BGRA tiles (32,768 bytes each, in the order of `indices`); with block
// metadata, block tiles; with a texture format, BC blocks laid out by runs.
class TileUpdate {
 public:
  TileUpdate(std::uint64_t id, int width, int height, bool full, std::vector<std::uint16_t> indices,
             std::shared_ptr<TileStorage> storage,
             std::optional<std::vector<std::uint32_t>> blockMetadata = std::nullopt,
             std::optional<DesktopTextureFormat> textureFormat = std::nullopt)
      : id_(id),
        width_(width),
        height_(height),
        full_(full),
        indices_(std::move(indices)),
        storage_(std::move(storage)),
        blockMetadata_(std::move(blockMetadata)),
        textureFormat_(textureFormat) {}

  std::uint64_t id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The packet replaces every tile of the picture.
  bool full() const { return full_; }
  // The tiles this update replaces, strictly rising.
  const std::vector<std::uint16_t>& indices() const { return indices_; }
  const std::shared_ptr<TileStorage>& storage() const { return storage_; }
  // Block updates only: per tile its index, word offset into the storage and word count.
  const std::optional<std::vector<std::uint32_t>>& blockMetadata() const { return blockMetadata_; }
  void setBlockMetadata(std::optional<std::vector<std::uint32_t>> metadata) { blockMetadata_ = std::move(metadata); }
  const std::optional<DesktopTextureFormat>& textureFormat() const { return textureFormat_; }
  void setTextureFormat(std::optional<DesktopTextureFormat> format) { textureFormat_ = format; }

 private:
  std::uint64_t id_;
  int width_;
  int height_;
  bool full_;
  std::vector<std::uint16_t> indices_;
  std::shared_ptr<TileStorage> storage_;
  std::optional<std::vector<std::uint32_t>> blockMetadata_;
  std::optional<DesktopTextureFormat> textureFormat_;
};

}  // namespace olvani
