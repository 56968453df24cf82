/*
 * Lends page blocks as reference-counted buffers and takes them back through the shared pointer's
 * deleter. The pool's lock covers only the idle list; a new block is allocated outside it. Buffers
 * refer to the pool weakly, so they may outlive it.
 */
#include "shared/link/FrameBuffer.h"

#include <algorithm>
#include <cassert>

namespace olvani {

FrameBuffer FrameBuffer::slice(std::size_t offset, std::size_t count) const {
  assert(offset <= size_ && count <= size_ - offset);
  FrameBuffer part(block_, count);
  // Offsets add up, so a slice at 10 of a slice at 100 starts at byte 110 of the block.
  part.offset_ = offset_ + offset;
  return part;
}

std::shared_ptr<FrameBufferPool> FrameBufferPool::create() {
  return std::make_shared<FrameBufferPool>(Private{});
}

FrameBuffer FrameBufferPool::take(std::size_t size) {
  platform::PageMemory block;
  {
    std::lock_guard guard(lock_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // Requests for 3000 bytes with idle blocks of 8192 and 4096 take the 4096 one.
      if (it->size() >= size && (best == idle_.end() || it->size() < best->size())) best = it;
    }
    if (best != idle_.end()) {
      block = std::move(*best);
      idle_.erase(best);
    }
  }
  if (!block.data()) block = platform::PageMemory(size);
  std::weak_ptr<FrameBufferPool> weak = weak_from_this();
  auto* owned = new platform::PageMemory(std::move(block));
  std::shared_ptr<platform::PageMemory> shared(owned, [weak](platform::PageMemory* memory) {
    if (auto pool = weak.lock()) pool->giveBack(std::move(*memory));
    delete memory;
  });
  return FrameBuffer(std::move(shared), size);
}

void FrameBufferPool::giveBack(platform::PageMemory block) {
  // The class follows the block's own size, not the size last requested, so a large block lent for
  // a small frame still counts as large.
  const bool large = block.size() >= largeBlock;
  std::lock_guard guard(lock_);
  const auto sameClass = std::count_if(idle_.begin(), idle_.end(), [&](const platform::PageMemory& kept) {
    return (kept.size() >= largeBlock) == large;
  });
  if (static_cast<std::size_t>(sameClass) < (large ? keptLarge : keptSmall)) idle_.push_back(std::move(block));
  // Otherwise the block is freed as this call returns, after the lock is let go.
}

std::size_t FrameBufferPool::idleCount() const {
  std::lock_guard guard(lock_);
  return idle_.size();
}

std::size_t FrameBufferPool::idleLargeCount() const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::count_if(
      idle_.begin(), idle_.end(), [](const platform::PageMemory& kept) { return kept.size() >= largeBlock; }));
}

}  // namespace olvani
