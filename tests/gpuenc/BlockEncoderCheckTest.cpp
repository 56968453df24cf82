// The block self-test driven by the Host's GPU block encoder.
#include <gtest/gtest.h>

#include <string>

#include "shared/codec/gpu/GPUCheck.h"
#include "tests/gpu/GpuTestSupport.h"

namespace olvani {
namespace {

struct CheckCase {
  bool fullSize;
  const char* size;
};

class BlockEncoderCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(BlockEncoderCheck, PassesWithTheEncodersPackets) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  std::string text = GPUCheck::run(GetParam().fullSize);
  EXPECT_EQ(text, "Picture test passed on " + device->name() + ": " + GetParam().size + ", exact colours.");
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockEncoderCheck,
                         testing::Values(CheckCase{false, "260 × 132"}, CheckCase{true, "5120 × 2880"}));

}  // namespace
}  // namespace olvani
