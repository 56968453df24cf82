/*
 * Runs the GPU pixel checks and the texture check on this machine's device, then shows that they
 * also fail when they should. The checks take a callback that builds the pair of updates to draw,
 * so a test can hand in altered packets, shared storage or a picture of the wrong size while the
 * check keeps its own expected picture. Failures arrive as CorvelError texts, which messageOf
 * turns into strings to compare. The later tests pin the reference side itself: packet headers,
 * fixture blocks, the CPU block decoder and the byte comparison. Of these, only the last test
 * needs a device.
 */
#include <cstring>
#include <regex>

#include "shared/codec/BlockDecoder.h"
#include "shared/codec/TextureDecoder.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "shared/codec/gpu/TextureCheck.h"
#include "shared/foundation/CorvelError.h"
#include "tests/gpu/GpuTestSupport.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;

// Writes each byte as two upper-case digits and a space, so {0x00, 0xF8} becomes "00 F8". The
// four-character buffer holds exactly that text and its terminator.
std::string hex(const Bytes& bytes) {
  std::string out;
  char buffer[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", b);
    out += buffer;
  }
  // Drops the space after the last byte. The guard matters because pop_back on an empty string is
  // undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// The display check itself, on this machine's GPU.
TEST(DisplayCheck, BlockDecoderCheckPassesExactly) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  EXPECT_EQ(GPUCheck::runDecoder(), "Picture test passed on " + device->name() + ": 260 \u00D7 132, exact colours.");
}

TEST(DisplayCheck, LargeUpdatesCheckPassesExactly) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  EXPECT_EQ(GPUCheck::runLargeUpdates(),
            "Picture test passed on " + device->name() + ": 1280 \u00D7 720, exact colours.");
}

TEST(DisplayCheck, TextureCheckPasses) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  if (!device->supportsBCTextureCompression()) GTEST_SKIP() << "This GPU has no BC textures";
  EXPECT_EQ(TextureCheck::runDecoder(),
            "Picture test passed on " + device->name() + ": still and moving picture, exact colours.");
}

// Updates drawn from pictures that differ from the check's own in one byte must fail it.
TEST(DisplayCheck, OneWrongByteFailsTheCheck) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  struct Case {
    const char* name;
    bool second;
    std::size_t byte;
  };
  // The second offset is (34060 + 259) * 4 + 3 = 137279, the last byte of the 260 by 132 picture.
  // Pixel (259, 131) lies in column 2 and row 2 of the 128 by 64 tiles, and with three columns
  // that is tile 2 * 3 + 2 = 8, the clipped corner tile.
  for (const Case& c : {Case{"first picture, blue of the first pixel", false, 0},
                        Case{"second picture, alpha of a pixel in tile 8", true, (131 * 260 + 259) * 4 + 3}}) {
    const std::string message = messageOf([&] {
      GPUCheck::check(false, false, [&](gpu::Device&, const GPUCheck::Pictures& p) {
        // The check's pictures are const and stay the yardstick. Only this copy is altered, and by
        // the lowest bit, the smallest difference a byte can have.
        GPUCheck::Pictures wrong = p;
        (c.second ? wrong.changed : wrong.base)[c.byte] ^= 0x01;
        return GPUCheck::decodedUpdates(wrong, false);
      });
    });
    EXPECT_EQ(message, "GPU pixel check failed: reconstructed bytes differ.") << c.name;
  }
}

TEST(DisplayCheck, UpdatesSharingOneStorageAreRefused) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  const std::string message = messageOf([] {
    GPUCheck::check(false, false, [](gpu::Device&, const GPUCheck::Pictures& p) {
      auto updates = GPUCheck::decodedUpdates(p, false);
      const TileUpdate& second = updates.second;
      // Repeats the second update's size, tiles and metadata but points it at the first update's
      // storage, so sharing is the only thing wrong with the pair.
      TileUpdate same(2, second.width(), second.height(), second.full(), second.indices(), updates.first.storage(),
                      second.blockMetadata());
      return std::make_pair(std::move(updates.first), std::move(same));
    });
  });
  EXPECT_EQ(message, "Two pending frames shared mutable upload storage.");
}

TEST(DisplayCheck, SmallUpdatesDoNotPassForLargeOnes) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  const std::string message = messageOf([] {
    GPUCheck::check(false, true, [](gpu::Device&, const GPUCheck::Pictures&) {
      // The check is told to expect large updates, while the callback ignores the pictures it
      // receives and builds updates from the small ones.
      return GPUCheck::decodedUpdates(GPUCheck::pictures(false, false), false);
    });
  });
  EXPECT_EQ(message, "Large GPU fixture did not exercise private staging.");
}

// The reference packets take the forms the check means to exercise.
TEST(DisplayCheck, ReferencePacketsHaveTheIntendedForms) {
  struct Case {
    bool largeUpdates;
    bool second;
    std::uint16_t mode;
    std::uint32_t count;
    std::uint32_t rawSize;
  };
  // The tile counts follow from the sizes: 260 by 132 needs 3 columns and 3 rows, so 9 tiles, and
  // 1280 by 720 needs 10 columns and 12 rows, so 120.
  for (const Case& c : {Case{false, false, 1, 9, 99'648}, Case{false, true, 2, 2, 23'056},
                        Case{true, false, 1, 120, 1'946'880}, Case{true, true, 4, 120, 1'947'840}}) {
    const auto p = GPUCheck::pictures(false, c.largeUpdates);
    const std::uint32_t tiles = c.largeUpdates ? 120 : 9;
    std::vector<std::uint32_t> list;
    for (std::uint32_t t = 0; t < tiles; ++t) {
      // The small second picture lists just its first and last tiles, 0 and 8, which gives the
      // expected count of 2. The other three cases list every tile.
      if (!c.second || c.largeUpdates || t == 0 || t == tiles - 1) list.push_back(t);
    }
    const Bytes packet =
        GPUCheck::referencePacket(c.second ? p.changed : p.base, p.width, p.height, list, c.second ? 2 : 1, c.second);
    WQBlockHeader header{};
    ASSERT_EQ(wq_read_block_header(packet.data(), packet.size(), &header), 1);
    EXPECT_EQ(header.mode, c.mode);
    EXPECT_EQ(header.count, c.count);
    EXPECT_EQ(header.raw_size, c.rawSize);
  }
}

TEST(TextureCheckReference, FixtureBlocks) {
  // BC1 stores its two colours as little-endian 5:6:5 values: 0xF800 is pure red and 0x07E0 pure
  // green. The four zero bytes are the indices, so all 16 pixels take the first colour.
  EXPECT_EQ(hex(TextureCheck::referenceBlock(DesktopTextureFormat::bc1, 0)), "00 F8 E0 07 00 00 00 00");
  EXPECT_EQ(hex(TextureCheck::referenceBlock(DesktopTextureFormat::bc1, 1)), "01 F8 E0 07 B9 79 37 9E");
  EXPECT_EQ(hex(TextureCheck::referenceBlock(DesktopTextureFormat::bc7, 0)),
            "40 C0 AF 83 D6 45 AE 3A 10 32 54 76 98 BA DC FE");
}

TEST(TextureCheckReference, DecodesBlocksOnTheCpu) {
  const auto red = TextureCheck::referencePixels(TextureCheck::referenceBlock(DesktopTextureFormat::bc1, 0).data(),
                                                 DesktopTextureFormat::bc1);
  // The decoded bytes run blue, green, red, alpha, which is why the red value is expected at
  // offset 2.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(red[i * 4], 0);
    EXPECT_EQ(red[i * 4 + 1], 0);
    EXPECT_EQ(red[i * 4 + 2], 255);
    EXPECT_EQ(red[i * 4 + 3], 255);
  }
  // Seed 511: color0 is full red with full blue; its index bits pick it for some pixel.
  const Bytes magentaBlock = TextureCheck::referenceBlock(DesktopTextureFormat::bc1, 511);
  const auto magenta = TextureCheck::referencePixels(magentaBlock.data(), DesktopTextureFormat::bc1);
  bool found = false;
  // One matching pixel is enough, since other index values select other colours of the block.
  for (int i = 0; i < 16; ++i) found |= magenta[i * 4] == 255 && magenta[i * 4 + 1] == 0 && magenta[i * 4 + 2] == 255;
  EXPECT_TRUE(found);
  // BC7 seed 0: its alpha endpoints are 174 and 116, but the reference is opaque.
  const auto bc7 = TextureCheck::referencePixels(TextureCheck::referenceBlock(DesktopTextureFormat::bc7, 0).data(),
                                                 DesktopTextureFormat::bc7);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bc7[i * 4 + 3], 255);
  // Pixel 0 has index 0: the endpoint-0 colour, red (0 << 1) and green (29 << 1), blue (58 << 1).
  EXPECT_EQ(bc7[2], 0);
  // The shift leaves room for the parity bit below each seven-bit endpoint value. For endpoint 0
  // that is the top bit of the eighth byte, 0x3A, hence zero, and 29 becomes 58.
  EXPECT_EQ(bc7[1], 58);
  EXPECT_EQ(bc7[0], 116);
  // Another mode than 6 is opaque black.
  Bytes mode5(16, 0);
  // A BC7 mode is the position of the lowest set bit in the first byte: 0x20 sets bit 5, whereas
  // the fixture's 0x40 sets bit 6.
  mode5[0] = 0x20;
  const auto black = TextureCheck::referencePixels(mode5.data(), DesktopTextureFormat::bc7);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(black[i * 4] | black[i * 4 + 1] | black[i * 4 + 2], 0);
    EXPECT_EQ(black[i * 4 + 3], 255);
  }
}

TEST(TextureCheckReference, CompareReportsTheFirstByteBeyondTheTolerance) {
  const Bytes reference{10, 20, 30, 40};
  struct Case {
    Bytes gpu;
    int tolerance;
    const char* message;
  };
  // The tolerance is inclusive: 13 against 10 passes at 3, while 24 against 20 does not. In the
  // third case bytes 1 and 3 are both off by four, and the earlier one is reported, GPU value
  // first.
  for (const Case& c : {Case{{10, 20, 30, 40}, 0, ""}, Case{{13, 17, 30, 40}, 3, ""},
                        Case{{10, 24, 30, 36}, 3, "BC sampler mismatch at byte 1: 24 / 20."},
                        Case{{10, 20, 30, 41}, 0, "BC sampler mismatch at byte 3: 41 / 40."},
                        Case{{10, 20, 30}, 3, "BC readback size mismatch."}}) {
    EXPECT_EQ(messageOf([&] { TextureCheck::compare(c.gpu, reference, c.tolerance); }), c.message);
  }
}

// A wrong byte in the CPU's reference shows as a mismatch against what the GPU sampled.
TEST(TextureCheckReference, OneWrongReferenceByteFailsAgainstTheGpu) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  if (!device->supportsBCTextureCompression()) GTEST_SKIP() << "This GPU has no BC textures";
  Bytes blocks;
  // 512 blocks of 16 bytes fill one 128 by 64 tile exactly: 32 blocks across and 16 down.
  for (std::uint32_t seed = 0; seed < 512; ++seed) {
    const Bytes block = TextureCheck::referenceBlock(DesktopTextureFormat::bc7, seed);
    blocks.insert(blocks.end(), block.begin(), block.end());
  }
  auto storage = TileStorage::make(blocks.size());
  std::memcpy(storage->bytes(), blocks.data(), blocks.size());
  const TileUpdate update(1, 128, 64, true, {0}, storage, std::nullopt, DesktopTextureFormat::bc7);
  std::shared_ptr<gpu::Texture> slot;
  const Bytes rendered = TextureCheck::render(update, device, slot);
  Bytes reference(128 * 64 * 4, 0);
  TextureCheck::referenceApply(update, reference);
  // The unaltered reference has to match first. Otherwise the mismatch expected below could come
  // from something other than the changed byte.
  ASSERT_NO_THROW(TextureCheck::compare(rendered, reference, 0));
  // Byte 4 * 77 + 1 = 309 is the green value of pixel 77.
  reference[4 * 77 + 1] ^= 0x10;
  EXPECT_EQ(messageOf([&] { TextureCheck::compare(rendered, reference, 0); }),
            "BC sampler mismatch at byte 309: " + std::to_string(rendered[309]) + " / " +
                std::to_string(reference[309]) + ".");
  // Holding a second reference keeps the old texture alive, so a replacement cannot land at the
  // same address and compare equal to it.
  auto kept = slot;
  TextureCheck::render(update, device, slot);
  EXPECT_EQ(slot, kept) << "a texture of the right format and size is reused";
  // BC1 blocks take 8 bytes, so this tile needs only half of the 8192 bytes in the storage. What
  // it draws is not examined, only the texture left in the slot.
  const TileUpdate bc1(2, 128, 64, true, {0}, storage, std::nullopt, DesktopTextureFormat::bc1);
  TextureCheck::render(bc1, device, slot);
  EXPECT_NE(slot, kept);
  EXPECT_EQ(slot->pixelFormat(), gpu::PixelFormat::bc1Rgba);
}

}  // namespace
}  // namespace olvani
