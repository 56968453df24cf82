// Decoded updates handed to the GPU in place.
#pragma once

#include <memory>

#include "platform/gpu/Buffer.h"
#include "platform/gpu/Device.h"
#include "shared/codec/TileStorage.h"

namespace olvani {

// A GPU buffer over the storage's whole capacity that keeps the storage alive as long as the
// buffer lives. Where the driver cannot use host memory in place the buffer holds a copy made
// now, and the trail says so once. No buffer when the GPU cannot make one.
std::shared_ptr<platform::gpu::Buffer> wrapStorage(platform::gpu::Device& device,
                                                   const std::shared_ptr<TileStorage>& storage);

}  // namespace olvani
