// Page-aligned byte buffers for decoded updates and encoder working copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace olvani {

// A buffer that starts on a page boundary and spans whole pages, so that the renderer can hand
// its memory to the GPU without a copy. It is never cleared and never grows: a holder that
// needs more bytes makes a new storage and drops the old one.
class TileStorage {
 public:
  // The largest request: 1800 tiles of the largest block tile.
  static constexpr std::size_t maximumCount = 66'355'200;

  // Allocates `count` bytes rounded up to whole pages. Throws "Invalid tile allocation size."
  // for a count outside 1...maximumCount and "Could not allocate tile memory." when the
  // allocation fails.
  explicit TileStorage(std::size_t count);
  ~TileStorage();
  TileStorage(const TileStorage&) = delete;
  TileStorage& operator=(const TileStorage&) = delete;

  // The same, shared: the form decoders keep in their slots and hand out in updates.
  static std::shared_ptr<TileStorage> make(std::size_t count);

  void* pointer() const { return pointer_; }
  std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(pointer_); }
  // The usable bytes: the requested count rounded up to whole pages.
  std::size_t capacity() const { return capacity_; }

  static std::size_t pageSize();

 private:
  void* pointer_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace olvani
