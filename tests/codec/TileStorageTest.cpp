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

}  // namespace
}  // namespace olvani
