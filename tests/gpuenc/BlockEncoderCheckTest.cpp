// The block self-test driven by the Host's GPU block encoder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/codec/gpu/GPUBlockEncoder.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "tests/gpu/GpuTestSupport.h"

namespace olvani {
namespace {

struct CheckCase {
  bool fullSize;
  // Compared as part of the check's success text, so it must match to the character, including the
  // × sign and the spaces around it.
  const char* size;
};

class BlockEncoderCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(BlockEncoderCheck, PassesWithTheEncodersPackets) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  // Without a second argument the check does its own encoding; the fault tests below pass a
  // function in its place.
  std::string text = GPUCheck::run(GetParam().fullSize);
  EXPECT_EQ(text, "Picture test passed on " + device->name() + ": " + GetParam().size + ", exact colours.");
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockEncoderCheck,
                         testing::Values(CheckCase{false, "260 × 132"}, CheckCase{true, "5120 × 2880"}));

// An encoder that gets the change detection wrong, by one of these faults, fails the check with
// its own text before anything is drawn.
struct FaultyEncoder {
  // Becomes the last part of the test's name through the lambda that ends the instantiation, so it
  // may hold only letters, digits and underscores.
  const char* name;
  // What the encoder reports for the nth encoding of the test texture (the unchanged picture
  // first), given the true result.
  std::optional<EncodedTiles> (*report)(int nth, std::optional<EncodedTiles> truth);
  const char* failure;
};

class BlockEncoderCheckFaults : public testing::TestWithParam<FaultyEncoder> {};

TEST_P(BlockEncoderCheckFaults, FailWithTheirText) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  // Starts at 0 for each fault, so 0 is the unchanged picture and 1 the changed one.
  int nth = 0;
  // The real encoder runs every time before the report, so its baseline advances as usual and only
  // the result handed back is falsified. nth is captured by reference, which carries the count
  // from one call to the next.
  const auto encode = [&](GPUBlockEncoder& encoder, const std::shared_ptr<platform::gpu::Texture>& texture,
                          std::uint64_t id) { return GetParam().report(nth++, encoder.encode(texture, id)); };
  EXPECT_EQ(messageOf([&] { GPUCheck::run(false, encode); }), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(Encoders, BlockEncoderCheckFaults,
                         testing::Values(FaultyEncoder{"ChangeInTheUnchangedPicture",
                                                       [](int nth, std::optional<EncodedTiles> truth) {
                                                         // An optional that holds a value, even an empty
                                                         // EncodedTiles, reports a change; std::nullopt would
                                                         // report none.
                                                         return nth == 0 ? std::optional<EncodedTiles>(EncodedTiles{})
                                                                         : truth;
                                                       },
                                                       "GPU marked identical pixels dirty."},
                                         FaultyEncoder{"NoChangeInTheChangedPicture",
                                                       [](int nth, std::optional<EncodedTiles> truth) {
                                                         // Drops the real result of the second encoding, as
                                                         // if the encoder had seen no difference.
                                                         return nth == 1 ? std::nullopt : truth;
                                                       },
                                                       "GPU dirty-tile detection failed."},
                                         FaultyEncoder{"OneChangedTileTooFew",
                                                       [](int nth, std::optional<EncodedTiles> truth) {
                                                         // Lowers the count alone and leaves the packet as
                                                         // encoded. The test of truth comes first because an
                                                         // empty optional must not be dereferenced.
                                                         if (nth == 1 && truth) truth->count = 1;
                                                         return truth;
                                                       },
                                                       "GPU dirty-tile detection failed."}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvani
