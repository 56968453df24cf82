/*
 * Gives out page-rounded buffers and readies a decoder's two alternating output slots. A storage's
 * capacity_ is the part in use, while memory_ may hold more behind the same pointer, and grow
 * moves the first towards the second. prepareSlot tries plain reuse, then growth in place, then a
 * new storage.
 */
#include "shared/codec/TileStorage.h"

#include <algorithm>
#include <new>

#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {

std::size_t wholePages(std::size_t count) {
  const std::size_t page = TileStorage::pageSize();
  // With 4,096-byte pages, 1 gives 4,096, 4,096 stays and 4,097 gives 8,192.
  return (count + page - 1) / page * page;
}

void checkCount(std::size_t count) {
  if (count < 1 || count > TileStorage::maximumCount) throw CorvelError("Invalid tile allocation size.");
}

platform::PageMemory allocate(std::size_t bytes) {
  try {
    return platform::PageMemory(bytes);
  } catch (const std::bad_alloc&) {
    throw CorvelError("Could not allocate tile memory.");
  }
}

}  // namespace

std::size_t TileStorage::pageSize() {
  return platform::PageMemory::pageSize();
}

TileStorage::TileStorage(std::size_t count) : TileStorage(count, count) {}

TileStorage::TileStorage(std::size_t count, std::size_t room) {
  checkCount(count);
  checkCount(room);
  capacity_ = wholePages(count);
  memory_ = allocate(std::max(capacity_, wholePages(room)));
}

std::shared_ptr<TileStorage> TileStorage::make(std::size_t count) {
  return std::make_shared<TileStorage>(count);
}

bool TileStorage::grow(std::size_t count) {
  checkCount(count);
  const std::size_t wanted = wholePages(count);
  if (wanted <= capacity_) return true;
  if (wanted > memory_.size()) return false;
  // Only the added range is mapped: going from 4,096 to 12,288 bytes populates 8,192 bytes at
  // offset 4,096.
  memory_.populate(capacity_, wanted - capacity_);
  capacity_ = wanted;
  return true;
}

std::shared_ptr<TileStorage>& prepareSlot(TileSlots& slots, std::uint64_t id, std::size_t count) {
  std::shared_ptr<TileStorage>& slot = slots[id & 1];
  const std::shared_ptr<TileStorage>& twin = slots[~id & 1];
  const std::size_t wanted = std::max(count, twin ? twin->capacity() : 0);
  if (slot && slot->capacity() >= wanted) return slot;
  if (slot && slot.use_count() == 1 && slot->grow(wanted)) return slot;
  // The old storage goes before the new one comes (when nobody else holds it), to keep the
  // peak low.
  slot.reset();
  // Starts at one page but with the largest room, so later calls can grow this slot in place. If
  // this throws, the slot stays empty and the next call makes it anew.
  auto fresh = std::make_shared<TileStorage>(1, TileStorage::maximumCount);
  fresh->grow(wanted);  // maps the pages in one call, as updates are about to fill them
  slot = std::move(fresh);
  return slot;
}

}  // namespace olvani
