// Uninitialised memory for large buffers: decoded updates, encoder working copies and the frames
// a session carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvani::platform {

// Memory that starts on a page boundary and spans whole pages, never cleared. A block of 2 MiB
// or more is aligned to 2 MiB and the kernel is asked to back it with huge pages, so that
// writing tens of megabytes for the first time costs a few dozen faults rather than thousands
// (on a virtual machine every fault is dear). It comes from the aligned operator new, so
// whatever counts the program's allocations counts it too.
class PageMemory {
 public:
  static constexpr std::size_t hugePage = std::size_t{2} << 20;

  PageMemory() = default;
  // At least `bytes` bytes, rounded up to whole pages (whole huge pages for a large block).
  // Throws std::bad_alloc.
  explicit PageMemory(std::size_t bytes);
  ~PageMemory();
  PageMemory(PageMemory&& other) noexcept;
  PageMemory& operator=(PageMemory&& other) noexcept;
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  std::uint8_t* data() const noexcept { return data_; }
  // The usable bytes: the request rounded up.
  std::size_t size() const noexcept { return size_; }

  // Maps the pages of [offset, offset + length) now, in one call, ahead of a write that covers
  // them; cheaper than faulting them in one by one. Does nothing where the kernel cannot.
  void populate(std::size_t offset, std::size_t length) const noexcept;

  static std::size_t pageSize() noexcept;

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t alignment_ = 0;
};

}  // namespace olvani::platform
