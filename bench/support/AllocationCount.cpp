/*
 * Routes the plain and aligned forms of global operator new through one function that bumps
 * relaxed atomic counters and takes the memory from the C heap, which the delete forms give back.
 * Nothing lowers the counters, so a call's allocations are the difference between a reading after
 * it and one before.
 */
#include "bench/support/AllocationCount.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> large{0};

void* counted(std::size_t size, std::size_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size > olvani::bench::largeAllocation) large.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc wants a multiple of the alignment: 20 bytes at 64 become 64. Zero is raised to 1
  // so that it still gets a block.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(rounded) : std::aligned_alloc(alignment, rounded);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return counted(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace olvani::bench {

std::size_t allocationCount() {
  return allocations.load(std::memory_order_relaxed);
}

std::size_t largeAllocationCount() {
  return large.load(std::memory_order_relaxed);
}

}  // namespace olvani::bench
