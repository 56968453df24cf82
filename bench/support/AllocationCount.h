// Counts every allocation of a benchmark program through a replaced global operator new (the
// aligned forms included), so a benchmark can report the allocations of its calls. Linking this
// library is what replaces it.
#pragma once

#include <cstddef>

namespace olvani::bench {

// The allocations of more than this many bytes: the ones a frame of megabytes must not make.
inline constexpr std::size_t largeAllocation = 64 * 1024;

// Allocations made by the program so far, on every thread.
std::size_t allocationCount();
// Those of more than largeAllocation bytes.
std::size_t largeAllocationCount();

}  // namespace olvani::bench
