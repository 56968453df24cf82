// What the GPU tests share: the device, or a skip where the machine has none.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/gpu/Gpu.h"
#include "shared/foundation/CorvelError.h"

// Declares `name` as the system's GPU device, or skips the test on a machine without one.
#define OLVANI_GPU_DEVICE_OR_SKIP(name)                                                               \
  auto name = olvani::platform::gpu::Device::systemDefault();                                         \
  if (!name) {                                                                                        \
    GTEST_SKIP() << "No Vulkan 1.3 device on this machine (lavapipe comes with mesa-vulkan-drivers)"; \
  }

namespace olvani {

// The message of the CorvelError that `body` throws; empty when it throws none.
inline std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const CorvelError& error) {
    return error.message();
  }
  return "";
}

}  // namespace olvani
