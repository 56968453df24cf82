// Finds the GPU function library file and loads it once per GPU device.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/bundle/AppBundle.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/Library.h"

namespace olvani {

// Every GPU path of the codec runs functions from one library file that ships beside the
// program. Any thread may ask; a load runs under the lock, so a second caller waits for it and
// then finds the library in the cache. A failed load leaves nothing behind.
class ShaderLibrary {
 public:
  static constexpr const char* fileName = "default.metallib";
  static constexpr const char* environmentVariable = "OLVANI_METALLIB";

  // The device's library, loaded on first use. Throws the GPU layer's error or CorvelError.
  static std::shared_ptr<platform::gpu::Library> make(const std::shared_ptr<platform::gpu::Device>& device);
  // The same for a given bundle and value of the environment variable (tests).
  static std::shared_ptr<platform::gpu::Library> make(const std::shared_ptr<platform::gpu::Device>& device,
                                                      const platform::AppBundle& bundle,
                                                      const std::optional<std::string>& environment);

  // The search itself, without the cache: outside a bundle a non-empty environment value is
  // the only place tried; otherwise the bundle's resource, then the file beside the executable.
  static std::shared_ptr<platform::gpu::Library> load(platform::gpu::Device& device, const platform::AppBundle& bundle,
                                                      const std::optional<std::string>& environment);
};

}  // namespace olvani
