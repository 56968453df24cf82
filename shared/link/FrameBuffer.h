// Buffers for the frames a session carries: lent by a per-connection pool and given back to it
// once nobody holds them, so a steady stream of large frames is read, opened and written in
// memory that is already mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/memory/PageMemory.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// A run of bytes in a pooled block, never cleared before use. Copies share the block, which
// goes back to its pool (or is freed, when the pool is gone or full) once the last copy is
// dropped; until then nobody else is lent it. A copy may be dropped on any thread.
class FrameBuffer {
 public:
  FrameBuffer() = default;

  std::uint8_t* data() const noexcept { return block_ ? block_->data() + offset_ : nullptr; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  std::span<std::uint8_t> bytes() const noexcept { return {data(), size_}; }
  ByteView view() const noexcept { return {data(), size_}; }
  operator ByteView() const noexcept { return view(); }

  // The part [offset, offset + count), sharing this block. Both must lie within this buffer.
  FrameBuffer slice(std::size_t offset, std::size_t count) const;

 private:
  friend class FrameBufferPool;
  FrameBuffer(std::shared_ptr<platform::PageMemory> block, std::size_t size) : block_(std::move(block)), size_(size) {}

  std::shared_ptr<platform::PageMemory> block_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Idle blocks waiting to be lent again. A request takes the smallest idle block that fits, or a
// fresh one. Given-back blocks are kept up to a count per class, blocks of `largeBlock` bytes or
// more counted apart, so one huge frame among small ones costs at most `keptLarge` blocks of
// memory held for later. Safe from any thread.
class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
 public:
  static constexpr std::size_t largeBlock = std::size_t{1} << 20;
  // Two frames in flight while the owner works on a third.
  static constexpr std::size_t keptLarge = 3;
  static constexpr std::size_t keptSmall = 8;

  static std::shared_ptr<FrameBufferPool> create();

  // A buffer of exactly `size` bytes (its block may be larger). Throws std::bad_alloc.
  FrameBuffer take(std::size_t size);

  // The idle blocks kept now, and how many of them are large.
  std::size_t idleCount() const;
  std::size_t idleLargeCount() const;

  struct Private {};
  explicit FrameBufferPool(Private) {}

 private:
  void giveBack(platform::PageMemory block);

  mutable std::mutex lock_;
  std::vector<platform::PageMemory> idle_;
};

}  // namespace olvani
