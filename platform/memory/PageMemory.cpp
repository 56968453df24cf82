/*
 * Allocates page-aligned blocks and advises the kernel on how to back them. The constructor picks
 * the page or the huge page as the unit for both alignment and size, and release() has to give
 * operator delete that same alignment. Moving hands the block over and leaves the source empty, so
 * one object at a time owns it.
 */
#include "platform/memory/PageMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace olvani::platform {

namespace {

// Linux 5.14 and later; older kernels refuse it and the pages fault in as they are written.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

std::size_t roundUp(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

std::size_t PageMemory::pageSize() noexcept {
  static const std::size_t size = [] {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

PageMemory::PageMemory(std::size_t bytes) {
  const bool large = bytes >= hugePage;
  alignment_ = large ? hugePage : pageSize();
  // A request for 0 bytes still gets one page; 3 MiB counts as large and becomes 4 MiB.
  size_ = roundUp(bytes == 0 ? 1 : bytes, alignment_);
  data_ = static_cast<std::uint8_t*>(::operator new(size_, std::align_val_t(alignment_)));
  // Only advice: where transparent huge pages are off, the block works all the same.
  if (large) ::madvise(data_, size_, MADV_HUGEPAGE);
}

PageMemory::~PageMemory() {
  release();
}

PageMemory::PageMemory(PageMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      alignment_(std::exchange(other.alignment_, 0)) {}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    alignment_ = std::exchange(other.alignment_, 0);
  }
  return *this;
}

void PageMemory::release() noexcept {
  if (data_) ::operator delete(data_, std::align_val_t(alignment_));
  data_ = nullptr;
  size_ = 0;
}

void PageMemory::populate(std::size_t offset, std::size_t length) const noexcept {
  if (!data_ || offset >= size_ || length == 0) return;
  const std::size_t page = pageSize();
  // madvise() takes page-aligned addresses only, so the start is rounded down and the end up: with
  // 4096-byte pages, offset 5000 and length 100 cover 4096 to 8192.
  const std::size_t from = offset / page * page;
  const std::size_t to = std::min(size_, roundUp(offset + length, page));
  ::madvise(data_ + from, to - from, MADV_POPULATE_WRITE);
}

}  // namespace olvani::platform
