/*
 * Checks that a memory block is rounded up, aligned and writable to its end, and that populating
 * or moving it leaves its address and bytes alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/memory/PageMemory.h"

namespace olvani::platform {
namespace {

TEST(PageMemory, RoundsUpToWholePagesAndLargeBlocksToHugePages) {
  const std::size_t page = PageMemory::pageSize();
  // The requested bytes, not the rounded size, choose the alignment: hugePage - 1 rounds up to a
  // full hugePage yet is only held to page alignment.
  struct Case {
    std::size_t bytes;
    std::size_t size;
    std::size_t alignment;
  } cases[] = {
      {1, page, page},
      {page + 1, 2 * page, page},
      {PageMemory::hugePage - 1, PageMemory::hugePage, page},
      {PageMemory::hugePage, PageMemory::hugePage, PageMemory::hugePage},
      {PageMemory::hugePage + 1, 2 * PageMemory::hugePage, PageMemory::hugePage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const PageMemory memory(c.bytes);
    EXPECT_EQ(memory.size(), c.size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.data()) % c.alignment, 0u);
    std::memset(memory.data(), 0x7E, memory.size());  // all of it is usable
  }
}

TEST(PageMemory, PopulateKeepsWhatIsWrittenAndMovesHandOverTheBlock) {
  PageMemory memory(3 * PageMemory::hugePage);
  std::memset(memory.data(), 0x42, PageMemory::hugePage + 5);
  // Starts unaligned, inside the written bytes: the last 8 of them (hugePage - 3 to hugePage + 4)
  // lie in this range and must survive.
  memory.populate(PageMemory::hugePage - 3, PageMemory::hugePage);
  memory.populate(memory.size() - 1, 100);  // past the end: only what lies inside
  memory.populate(memory.size(), 1);
  for (std::size_t i = 0; i < PageMemory::hugePage + 5; i += 4093) ASSERT_EQ(memory.data()[i], 0x42) << i;
  memory.data()[memory.size() - 1] = 1;

  // Taken before the move, which leaves the source null.
  std::uint8_t* const data = memory.data();
  PageMemory moved(std::move(memory));
  EXPECT_EQ(moved.data(), data);
  EXPECT_EQ(memory.data(), nullptr);
  EXPECT_EQ(memory.size(), 0u);
  // Holds a block of its own, so the assignment has one to replace.
  PageMemory other(1);
  other = std::move(moved);
  EXPECT_EQ(other.data(), data);
  EXPECT_EQ(other.data()[PageMemory::hugePage], 0x42);
}

}  // namespace
}  // namespace olvani::platform
