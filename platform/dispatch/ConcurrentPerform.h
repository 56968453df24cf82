// Concurrent iteration on a fixed pool of worker threads.
#pragma once

#include <cstddef>
#include <functional>

namespace olvani::platform {

// Calls body(i) for every i in [0, iterations), up to `width` at a time (0: as many as the
// pool has workers, one per processor), and returns when every call has returned. The calling
// thread takes part, so nested calls cannot starve. Exceptions from body are rethrown (the
// first one) after all calls have finished.
void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body, std::size_t width = 0);

// The number of workers the pool can run at once (including the caller).
std::size_t concurrentWidth();

}  // namespace olvani::platform
