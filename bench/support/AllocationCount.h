// Counts every allocation of a benchmark program through a replaced global operator new, so a
// benchmark can report the allocations of its calls. Linking this library is what replaces it.
#pragma once

#include <cstddef>

namespace olvani::bench {

// Allocations made by the program so far, on every thread.
std::size_t allocationCount();

}  // namespace olvani::bench
