// Page-aligned byte buffers for decoded updates and encoder working copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/memory/PageMemory.h"

namespace olvani {

// A buffer that starts on a page boundary and spans whole pages, so that the renderer can hand
// its memory to the GPU without a copy. It is never cleared. A storage made with room to grow
// (a decoder's output slot) can grow in place up to that room: its pointer stays, only its
// capacity rises. Any other holder that needs more bytes makes a new storage and drops the old
// one.
class TileStorage {
 public:
  // The largest request: 1800 tiles of the largest block tile.
  static constexpr std::size_t maximumCount = 66'355'200;

  // Allocates `count` bytes rounded up to whole pages. Throws "Invalid tile allocation size."
  // for a count outside 1...maximumCount and "Could not allocate tile memory." when the
  // allocation fails.
  explicit TileStorage(std::size_t count);
  // The same, with address space for `room` bytes behind the pointer (at least `count`, at most
  // maximumCount) into which `grow` extends it. Pages that were never written cost nothing.
  TileStorage(std::size_t count, std::size_t room);
  TileStorage(const TileStorage&) = delete;
  TileStorage& operator=(const TileStorage&) = delete;

  // The same, shared: the form decoders keep in their slots and hand out in updates.
  static std::shared_ptr<TileStorage> make(std::size_t count);

  void* pointer() const { return memory_.data(); }
  std::uint8_t* bytes() const { return memory_.data(); }
  // The usable bytes: the requested count rounded up to whole pages.
  std::size_t capacity() const { return capacity_; }

  // Extends the usable bytes in place to `count` rounded up to whole pages, within the room the
  // storage was made with, and maps the new pages at once, since the caller is about to write
  // them. False (and nothing changes) when the room is too small. Throws "Invalid tile
  // allocation size." for a count outside 1...maximumCount.
  bool grow(std::size_t count);

  static std::size_t pageSize();

 private:
  platform::PageMemory memory_;
  std::size_t capacity_ = 0;
};

// A decoder's two output slots: update n is written into slots[n & 1], so an update handed out
// stays intact while the next one is decoded into the other slot.
using TileSlots = std::array<std::shared_ptr<TileStorage>, 2>;

// Readies the slot of update `id` for `count` bytes and returns it. The slot is kept at least as
// large as the other one: updates alternate between the two, so the first large update after a
// run of small ones lands in a slot that small updates alone have used, and mapping its pages
// there costs tens of milliseconds (more when the kernel is short of free memory) in the middle
// of a session; they are mapped once instead, when the slot is first made or its twin has grown.
// A slot large enough is used again as it is. A smaller one grows in place when the slot is its
// only holder; while anyone else holds it (an update handed out earlier, the renderer's GPU view
// of it) its size must not change under them, so the slot gets a new storage with room for the
// largest update and the holders keep the old one. Throws the errors of TileStorage.
std::shared_ptr<TileStorage>& prepareSlot(TileSlots& slots, std::uint64_t id, std::size_t count);

}  // namespace olvani
