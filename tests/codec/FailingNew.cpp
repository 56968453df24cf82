// Loaded into a tool under test (LD_PRELOAD) in place of the standard allocation functions:
// every C++ allocation above OLVANI_FAILING_NEW_ABOVE bytes throws std::bad_alloc, as it would
// on a machine without the memory. The sanitizer's own operator new ends the process instead of
// throwing, so without this a test cannot show what the tool does when memory runs out.
#include <cstdlib>
#include <new>

namespace {

std::size_t limit() {
  static const std::size_t value = [] {
    const char* text = std::getenv("OLVANI_FAILING_NEW_ABOVE");
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : static_cast<std::size_t>(-1);
  }();
  return value;
}

void* allocate(std::size_t size) {
  if (size > limit()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return size > limit() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return size > limit() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
