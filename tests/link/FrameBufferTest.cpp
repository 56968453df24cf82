// The pool frames are read into and sealed in: when a block is lent again, and how many it keeps.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shared/link/FrameBuffer.h"

namespace olvani {
namespace {

constexpr std::size_t large = FrameBufferPool::largeBlock;

TEST(FrameBufferPool, ABlockIsLentAgainOnlyOnceEveryCopyIsDropped) {
  auto pool = FrameBufferPool::create();
  FrameBuffer first = pool->take(1000);
  const std::uint8_t* block = first.data();
  // A slice points into the same block and counts as a holder of it, so dropping first alone does
  // not give the block back.
  FrameBuffer part = first.slice(10, 20);
  EXPECT_EQ(part.data(), block + 10);
  EXPECT_EQ(part.size(), 20u);
  first = {};
  FrameBuffer second = pool->take(1000);
  EXPECT_NE(second.data(), block) << "lent again while a slice still held it";
  part = {};
  EXPECT_EQ(pool->idleCount(), 1u);
  // The idle block of the 1000-byte request is reused for 10 bytes; size() reports what was asked
  // for, not what the block can hold.
  const FrameBuffer third = pool->take(10);
  EXPECT_EQ(third.data(), block);
  EXPECT_EQ(third.size(), 10u);
  EXPECT_EQ(pool->idleCount(), 0u);
}

TEST(FrameBufferPool, TakesTheSmallestIdleBlockThatFits) {
  auto pool = FrameBufferPool::create();
  const std::size_t sizes[] = {5000, 3 * large, 100, 2 * large};
  std::vector<FrameBuffer> buffers;
  std::vector<const std::uint8_t*> blocks;
  for (std::size_t size : sizes) {
    buffers.push_back(pool->take(size));
    blocks.push_back(buffers.back().data());
  }
  buffers.clear();
  // With every block idle, large + 1 skips the two small blocks and takes the 2 * large one over
  // the 3 * large one. 4096 still fits the block made for 100 bytes, while 4097 needs the one made
  // for 5000.
  const struct {
    std::size_t size;
    const std::uint8_t* expected;
  } cases[] = {{large + 1, blocks[3]}, {2 * large + 1, blocks[1]}, {4096, blocks[2]}, {4097, blocks[0]}};
  // Holding each result keeps its block out of the pool, so later cases choose among those left.
  std::vector<FrameBuffer> held;
  for (const auto& c : cases) {
    held.push_back(pool->take(c.size));
    EXPECT_EQ(held.back().data(), c.expected) << c.size;
  }
  EXPECT_EQ(pool->idleCount(), 0u);
}

TEST(FrameBufferPool, KeepsAtMostItsLimitOfIdleBlocksOfEachClass) {
  auto pool = FrameBufferPool::create();
  std::vector<FrameBuffer> held;
  // Two more than the pool keeps of each class, so the surplus has to be freed when all are
  // dropped.
  for (std::size_t i = 0; i < FrameBufferPool::keptLarge + 2; ++i) held.push_back(pool->take(large + i));
  for (std::size_t i = 0; i < FrameBufferPool::keptSmall + 2; ++i) held.push_back(pool->take(64 + i));
  EXPECT_EQ(pool->idleCount(), 0u);
  held.clear();
  EXPECT_EQ(pool->idleLargeCount(), FrameBufferPool::keptLarge);
  EXPECT_EQ(pool->idleCount(), FrameBufferPool::keptLarge + FrameBufferPool::keptSmall);
}

TEST(FrameBufferPool, BuffersDroppedOnOtherThreadsOrAfterThePoolAreFreed) {
  auto pool = FrameBufferPool::create();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([pool] {
      for (int n = 0; n < 200; ++n) {
        FrameBuffer buffer = pool->take(static_cast<std::size_t>(100 + n));
        buffer.data()[0] = static_cast<std::uint8_t>(n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pool->idleCount(), FrameBufferPool::keptSmall);

  FrameBuffer outliving = pool->take(2 * large);
  // The threads have ended and dropped their copies of the pointer, so this releases the pool
  // while a buffer is still out.
  pool.reset();
  outliving.data()[outliving.size() - 1] = 1;
  outliving = {};  // freed, not handed to a pool that is gone (AddressSanitizer watches)
}

}  // namespace
}  // namespace olvani
