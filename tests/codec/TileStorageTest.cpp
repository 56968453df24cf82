#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "shared/codec/TileStorage.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

TEST(TileStorage, TileStorage_RoundsUpToWholePagesOnAPageBoundary) {
  const std::size_t page = TileStorage::pageSize();
  struct Case {
    std::size_t count;
    std::size_t capacity;
  } cases[] = {{1, page}, {page, page}, {page + 1, 2 * page}, {TileStorage::maximumCount, 66'355'200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    TileStorage storage(c.count);
    EXPECT_EQ(storage.capacity(), c.capacity);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage.pointer()) % page, 0u);
    std::memset(storage.pointer(), 0xAB, storage.capacity());  // all of it is usable
  }
}

TEST(TileStorage, TileStorage_RejectsCountsOutOfRange) {
  for (std::size_t count : {std::size_t{0}, TileStorage::maximumCount + 1}) {
    try {
      TileStorage storage(count);
      FAIL() << count;
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), "Invalid tile allocation size.");
    }
  }
}

TEST(TileStorage, TileStorage_GrowsInPlaceWithinItsRoomOnly) {
  const std::size_t page = TileStorage::pageSize();
  TileStorage storage(page, 4 * page);
  std::uint8_t* const start = storage.bytes();
  std::memset(start, 0x5A, page);
  EXPECT_TRUE(storage.grow(3 * page + 1));
  EXPECT_EQ(storage.bytes(), start);
  EXPECT_EQ(storage.capacity(), 4 * page);
  EXPECT_EQ(start[page - 1], 0x5A);  // what was written stays
  std::memset(start + page, 0xA5, 3 * page);
  EXPECT_TRUE(storage.grow(2 * page));  // a smaller count changes nothing
  EXPECT_EQ(storage.capacity(), 4 * page);

  // Beyond the room, and for a storage made without room, nothing changes.
  EXPECT_FALSE(storage.grow(64 * page + 1));
  EXPECT_EQ(storage.capacity(), 4 * page);
  TileStorage fixed(page);
  EXPECT_FALSE(fixed.grow(page + 1));
  EXPECT_EQ(fixed.capacity(), page);
  EXPECT_THROW(fixed.grow(TileStorage::maximumCount + 1), CorvelError);
}

// A decoder's slot is used again while large enough; a smaller one grows in place only when the
// slot is its one holder, and anyone else who holds it keeps what it was, bytes and size.
TEST(TileStorage, TileStorage_SlotGrowsOnlyWhenNobodyElseHoldsIt) {
  const std::size_t page = TileStorage::pageSize();
  struct Case {
    const char* name;
    std::size_t count;
    bool held;
    bool same;  // the slot keeps its storage object
  } cases[] = {
      {"large enough, held", page, true, true},
      {"large enough", page, false, true},
      {"smaller, held", 40 * page, true, false},
      {"smaller", 40 * page, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileSlots slots;
    std::shared_ptr<TileStorage>& slot = prepareSlot(slots, 2, page);
    ASSERT_EQ(&slot, &slots[0]);
    ASSERT_TRUE(slot);
    ASSERT_GE(slot->capacity(), page);
    std::memset(slot->bytes(), 0x3C, page);
    std::shared_ptr<TileStorage> holder = c.held ? slot : nullptr;
    const TileStorage* before = slot.get();
    std::uint8_t* const bytes = slot->bytes();

    prepareSlot(slots, 4, c.count);
    EXPECT_GE(slot->capacity(), c.count);
    EXPECT_EQ(slot.get() == before, c.same);
    if (c.same) {
      EXPECT_EQ(slot->bytes(), bytes);
    }
    std::memset(slot->bytes(), 0xC3, c.count);
    if (holder && !c.same) {
      EXPECT_EQ(holder->capacity(), page);
      for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(holder->bytes()[i], 0x3C) << i;
    }
  }
}

// A slot is kept as large as its twin, so that the first large update after small ones needs no
// pages mapped: a new slot is made that large, and one outgrown by its twin follows at its next
// update, in place when nobody else holds it, else in a storage of its own.
TEST(TileStorage, TileStorage_SlotIsKeptAsLargeAsItsTwin) {
  const std::size_t page = TileStorage::pageSize();
  TileSlots slots;
  prepareSlot(slots, 1, 40 * page);
  const std::shared_ptr<TileStorage>& made = prepareSlot(slots, 2, page);
  EXPECT_GE(made->capacity(), 40 * page) << "a new slot is made as large as its twin";
  const TileStorage* even = slots[0].get();
  EXPECT_EQ(prepareSlot(slots, 4, 40 * page).get(), even) << "the large update fits where the small one went";

  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "dropped");
    prepareSlot(slots, 3, 60 * page);  // the twin grows
    std::shared_ptr<TileStorage> holder = held ? slots[0] : nullptr;
    const TileStorage* before = slots[0].get();
    const std::size_t capacity = slots[0]->capacity();
    prepareSlot(slots, 6, page);
    EXPECT_GE(slots[0]->capacity(), 60 * page);
    EXPECT_EQ(slots[0].get() == before, !held);
    if (holder) {
      EXPECT_EQ(holder->capacity(), capacity) << "a holder's storage keeps its size";
    }
    slots = {};
    prepareSlot(slots, 1, 40 * page);
    prepareSlot(slots, 2, page);
  }
}

}  // namespace
}  // namespace olvani
