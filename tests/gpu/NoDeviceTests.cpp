// A machine without a Vulkan device: the loader is pointed at no driver before anything opens
// a device, so the whole program sees none.
#include <cstdlib>

#include "shared/codec/gpu/GPUCheck.h"
#include "shared/codec/gpu/TextureCheck.h"
#include "tests/gpu/GpuTestSupport.h"

namespace {
const bool noDriver = [] {
  setenv("VK_ICD_FILENAMES", "/nonexistent/olvani-no-driver.json", 1);
  setenv("VK_DRIVER_FILES", "/nonexistent/olvani-no-driver.json", 1);
  return true;
}();
}  // namespace

namespace olvani {
namespace {

TEST(NoGpu, ThereIsNoDevice) {
  ASSERT_TRUE(noDriver);
  EXPECT_EQ(platform::gpu::Device::systemDefault(), nullptr);
  EXPECT_EQ(platform::gpu::Device::create(), nullptr);
}

TEST(NoGpu, DisplayChecksFailWithTheirTexts) {
  EXPECT_EQ(messageOf([] { GPUCheck::runDecoder(); }), "No Metal device for the pixel check.");
  EXPECT_EQ(messageOf([] { GPUCheck::runLargeUpdates(); }), "No Metal device for the pixel check.");
  EXPECT_EQ(messageOf([] { TextureCheck::runDecoder(); }), "This GPU does not support BC texture sampling.");
}

}  // namespace
}  // namespace olvani
