/*
 * Wraps a decoded update's storage in a GPU buffer, handing the storage over as its owner, and
 * traces the first copied buffer.
 */
#include "shared/codec/gpu/StorageBuffer.h"

#include <atomic>

#include "shared/foundation/Trace.h"

namespace olvani {

std::shared_ptr<platform::gpu::Buffer> wrapStorage(platform::gpu::Device& device,
                                                   const std::shared_ptr<TileStorage>& storage) {
  if (!storage) return nullptr;
  auto buffer = device.makeBufferNoCopy(storage->pointer(), storage->capacity(), storage);
  static std::atomic<bool> noted{false};
  // The exchange is tested last, so only a real copy sets the flag and, of several threads, one
  // writes the note.
  if (buffer && buffer->isCopy() && !noted.exchange(true)) {
    Trace::shared().note("GPU buffers copy decoded updates: the GPU driver cannot read them in place.");
  }
  return buffer;
}

}  // namespace olvani
