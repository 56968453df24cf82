// The GPU texture encoder on the real GPU (lavapipe here): its packets are decoded by the
// Viewer's texture decoder, drawn by the GPU and compared with the CPU's reference decode of
// the same blocks, and their quality is measured against the capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/Gpu.h"
#include "shared/codec/TextureDecoder.h"
#include "shared/codec/TileStorage.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/CaptureTexture.h"
#include "shared/codec/gpu/GPUTextureEncoder.h"
#include "shared/codec/gpu/TextureCheck.h"
#include "shared/foundation/CorvelError.h"
#include "tests/gpuenc/DesktopPicture.h"
#include "tests/gpuenc/EncoderTestSupport.h"

namespace olvani {
namespace {

namespace gpu = platform::gpu;
using Picture = std::vector<std::uint32_t>;

constexpr int width = 1280;
constexpr int height = 720;
constexpr int tiles = 120;

struct PacketHeader {
  DesktopTextureFormat format;
  bool full;
  std::vector<std::uint16_t> tiles;
};

// Reads just the fields these tests need: the format in byte 5, the full flag in byte 7, the tile
// count as a big-endian word at byte 24 and the tile numbers, two bytes each, from byte 40 on.
PacketHeader readHeader(const Bytes& packet) {
  PacketHeader header{static_cast<DesktopTextureFormat>(packet.at(5)), packet.at(7) == 1, {}};
  std::uint32_t count = loadBE32(packet.data() + 24);
  for (std::uint32_t i = 0; i < count; ++i) header.tiles.push_back(loadBE16(packet.data() + 40 + 2 * i));
  return header;
}

std::shared_ptr<TileStorage> storageWith(const Picture& picture) {
  auto storage = TileStorage::make(picture.size() * 4);
  std::memcpy(storage->bytes(), picture.data(), picture.size() * 4);
  return storage;
}

Picture pictureIn(const TileStorage& storage, std::size_t pixels) {
  Picture picture(pixels);
  std::memcpy(picture.data(), storage.bytes(), pixels * 4);
  return picture;
}

// gtest builds a new fixture for each test, so no baseline or frame id carries over from one test
// to the next.
class GPUTextureEncoderTest : public testing::Test {
 protected:
  void SetUp() override {
    device_ = gpu::Device::systemDefault();
    // A skip in SetUp keeps the test body from running, so no body meets a null encoder.
    if (!device_) GTEST_SKIP() << "No Vulkan 1.3 device on this machine (lavapipe comes with mesa-vulkan-drivers)";
    encoder_ = std::make_unique<GPUTextureEncoder>(device_);
  }

  // Each call takes the next frame id, beginning with 1 because the encoder refuses 0. An empty
  // result means that the picture equals the baseline, the picture last encoded or adopted, and
  // nothing has to be sent.
  std::optional<EncodedTiles> encode(const Picture& picture, DesktopTextureFormat format, bool over = false,
                                     bool everything = false) {
    return encoder_->encode(CapturedPicture{picture.data(), width * 4, width, height}, ++id_, format, over, everything);
  }

  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<GPUTextureEncoder> encoder_;
  std::uint64_t id_ = 0;
  Picture desktop_ = test::DesktopPicture::make(width, height, 1);
};

struct Quality {
  DesktopTextureFormat format;
  int tolerance;   // of the GPU's sampling against the CPU's reference decode, per byte
  double leastDb;  // PSNR against the capture; this picture measures 49.1 dB (BC7) and 39.5 dB (BC1)
};

class GPUTextureEncoderQuality : public GPUTextureEncoderTest, public testing::WithParamInterface<Quality> {};

// One packet goes two ways after the decoder: the GPU draws its blocks and the CPU decodes them.
// The PSNR is then taken from the CPU's result, which stands for the drawn one because the two
// agree within the tolerance.
TEST_P(GPUTextureEncoderQuality, GPUDrawsTheBlocksAsTheReferenceDecodesThemAndCloseToTheCapture) {
  const Quality& q = GetParam();
  auto frame = encode(desktop_, q.format);
  ASSERT_TRUE(frame);
  TextureDecoder decoder;
  TileUpdate update = decoder.decode(frame->packet);
  ASSERT_EQ(update.textureFormat(), q.format);

  std::shared_ptr<gpu::Texture> slot;
  Bytes drawn = TextureCheck::render(update, device_, slot);
  // Starting from zeros is enough because a first frame is full and covers every tile.
  Bytes reference(desktop_.size() * 4);
  TextureCheck::referenceApply(update, reference);
  EXPECT_NO_THROW(TextureCheck::compare(drawn, reference, q.tolerance));

  Picture decoded(desktop_.size());
  std::memcpy(decoded.data(), reference.data(), reference.size());
  double psnr = test::DesktopPicture::psnr(desktop_, decoded);
  RecordProperty("psnr_db", std::to_string(psnr));
  EXPECT_GE(psnr, q.leastDb);
}

// BC7 decoding is defined bit for bit, so the GPU must match exactly. BC1 leaves a GPU some
// freedom in interpolating colours, hence a tolerance of three. The PSNR floors lie 5.1 and 5.5 dB
// below the measured values.
INSTANTIATE_TEST_SUITE_P(Formats, GPUTextureEncoderQuality,
                         testing::Values(Quality{DesktopTextureFormat::bc7, 0, 44.0},
                                         Quality{DesktopTextureFormat::bc1, 3, 34.0}));

TEST_F(GPUTextureEncoderTest, BC7IsClearlySharperThanBC1) {
  auto bc7 = encode(desktop_, DesktopTextureFormat::bc7);
  // The format switch makes this frame full although the picture is unchanged; otherwise there
  // would be no packet to measure.
  auto bc1 = encode(desktop_, DesktopTextureFormat::bc1);
  ASSERT_TRUE(bc7 && bc1);
  double sharp = test::texturePsnr(bc7->packet, desktop_, width, height);
  double coarse = test::texturePsnr(bc1->packet, desktop_, width, height);
  // Six dB means about half the root mean square error, since 20 x log10(2) is 6.02. The values
  // measured for this picture lie 9.6 dB apart.
  EXPECT_GE(sharp - coarse, 6.0) << "BC7 " << sharp << " dB, BC1 " << coarse << " dB";
}

struct Flags {
  bool over, everything;
};

class GPUTextureEncoderFirst : public GPUTextureEncoderTest, public testing::WithParamInterface<Flags> {};

// Without a baseline there is nothing to compare with, so neither flag may make the first frame
// partial or empty. The encoder's own counts and the header in the packet must both say so.
TEST_P(GPUTextureEncoderFirst, FirstFrameIsFullWhateverTheFlags) {
  auto frame = encode(desktop_, DesktopTextureFormat::bc7, GetParam().over, GetParam().everything);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->count, tiles);
  EXPECT_EQ(frame->total, tiles);
  EXPECT_TRUE(frame->whole);
  EXPECT_TRUE(readHeader(frame->packet).full);
  EXPECT_EQ(frame->tiles->size(), static_cast<std::size_t>(tiles));
}

INSTANTIATE_TEST_SUITE_P(Flags, GPUTextureEncoderFirst,
                         testing::Values(Flags{false, false}, Flags{true, false}, Flags{false, true},
                                         Flags{true, true}));

TEST_F(GPUTextureEncoderTest, SamePictureTwiceGivesNothing) {
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  EXPECT_FALSE(encode(desktop_, DesktopTextureFormat::bc7));
  // The third call shows that a call which sent nothing leaves the baseline in place.
  EXPECT_FALSE(encode(desktop_, DesktopTextureFormat::bc7));
}

TEST_F(GPUTextureEncoderTest, EverythingResendsEveryTileWithoutMarkingTheFrameFull) {
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  // Every tile is sent, yet whole and the header's flag stay false: a frame is not full merely
  // because it holds all tiles.
  auto frame = encode(desktop_, DesktopTextureFormat::bc7, false, true);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->count, tiles);
  EXPECT_FALSE(frame->whole);
  EXPECT_FALSE(readHeader(frame->packet).full);
}

TEST_F(GPUTextureEncoderTest, OverForcesAFullFrame) {
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc1));
  auto frame = encode(desktop_, DesktopTextureFormat::bc1, true, false);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(readHeader(frame->packet).full);
  EXPECT_EQ(frame->count, tiles);
}

TEST_F(GPUTextureEncoderTest, FormatSwitchAndInvalidateMakeTheNextFrameFull) {
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  auto switched = encode(desktop_, DesktopTextureFormat::bc1);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->whole);
  EXPECT_EQ(readHeader(switched->packet).format, DesktopTextureFormat::bc1);
  EXPECT_FALSE(encode(desktop_, DesktopTextureFormat::bc1));
  // Picture and format stay the same from here on, so only the dropped baseline can make the next
  // frame full.
  encoder_->invalidate();
  auto again = encode(desktop_, DesktopTextureFormat::bc1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->whole);
}

// Tiles 9, 10 and 11 of a 1280 x 720 picture: tile 9 ends the first tile row, so the packet
// holds it alone and then tiles 10 and 11 as one image two tiles wide. Decoded over the
// previous picture it must show what a full frame of the changed picture shows.
TEST_F(GPUTextureEncoderTest, PartialFrameCarriesTheChangedRunsInTheirLayout) {
  for (auto format : {DesktopTextureFormat::bc7, DesktopTextureFormat::bc1}) {
    SCOPED_TRACE(format == DesktopTextureFormat::bc7 ? "BC7" : "BC1");
    // A new encoder for each format, so the first frame has no baseline left over from the
    // previous round.
    encoder_ = std::make_unique<GPUTextureEncoder>(device_);
    Picture changed = desktop_;
    test::changeTiles(changed, width, height, {9, 10, 11});
    auto first = encode(desktop_, format);
    auto partial = encode(changed, format);
    // Forcing a full frame is needed here: the partial frame already made the changed picture the
    // baseline, and a plain call would return nothing.
    auto full = encode(changed, format, true);
    ASSERT_TRUE(first && partial && full);
    EXPECT_EQ(readHeader(partial->packet).tiles, (std::vector<std::uint16_t>{9, 10, 11}));
    EXPECT_EQ(*partial->tiles, (std::vector<std::uint16_t>{9, 10, 11}));
    EXPECT_FALSE(partial->whole);
    // The partial packet holds three tiles, so the other 117 must come from the first packet's
    // picture. The full packet brings every tile itself and can be decoded over zeros.
    Picture before = test::decodeTexturePacket(first->packet, Picture(desktop_.size()), width, height);
    EXPECT_EQ(test::decodeTexturePacket(partial->packet, before, width, height),
              test::decodeTexturePacket(full->packet, Picture(desktop_.size()), width, height));
  }
}

TEST_F(GPUTextureEncoderTest, TakeBackComparesTheNextFrameWithTheSamePictureOnce) {
  Picture changed = desktop_;
  test::changeTiles(changed, width, height, {0, 55, 56, 119});
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  auto sent = encode(changed, DesktopTextureFormat::bc7);
  ASSERT_TRUE(sent);
  encoder_->takeBack();
  // The second call must do nothing. Were it to step back once more, past the first frame, the
  // next frame would be full instead of partial with these four tiles.
  encoder_->takeBack();
  auto again = encode(changed, DesktopTextureFormat::bc7);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->tiles, *sent->tiles);
  EXPECT_EQ(*again->tiles, (std::vector<std::uint16_t>{0, 55, 56, 119}));
  EXPECT_FALSE(again->whole);
}

TEST_F(GPUTextureEncoderTest, TakeBackAfterTheFirstFrameMakesTheNextFull) {
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  // There was no baseline before the first frame, so taking it back leaves none, and the same
  // picture is sent again in full.
  encoder_->takeBack();
  auto again = encode(desktop_, DesktopTextureFormat::bc7);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->whole);
}

// A take-back of the first frame after a size change: the Viewer never saw a picture of the new
// size, so the next frame must be full, not nothing and then a partial frame of that size.
TEST_F(GPUTextureEncoderTest, TakeBackAfterAResizeMakesTheNextFrameFull) {
  // 264 x 132 divides into 4 x 4 blocks but not into 128 x 64 tiles: it gives three columns and
  // three rows, nine tiles, with the last column and row cut off by the edge.
  constexpr int w = 264, h = 132;
  const Picture small = test::DesktopPicture::make(w, h, 3);
  Picture smallChanged = small;
  test::changeTiles(smallChanged, w, h, {1});
  auto encodeSmall = [&](const Picture& picture) {
    return encoder_->encode(CapturedPicture{picture.data(), w * 4, w, h}, ++id_, DesktopTextureFormat::bc7, false,
                            false);
  };
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  auto resized = encodeSmall(small);
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->whole);
  encoder_->takeBack();  // the resized frame never went out
  auto again = encodeSmall(small);
  ASSERT_TRUE(again) << "the frame after the take-back sent nothing";
  EXPECT_TRUE(again->whole);
  EXPECT_EQ(again->count, again->total);
  // Only tile 1 may be sent, which shows that the repeated full frame became the baseline.
  auto next = encodeSmall(smallChanged);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next->tiles, std::vector<std::uint16_t>{1});
}

// Pictures handed over through adopt and hand live in storage the encoder does not own; it must
// keep no GPU view of that memory once the call returns.
TEST_F(GPUTextureEncoderTest, AdoptAndHandKeepNoViewOfTheStorage) {
  // Later counts are compared with this one rather than with zero, because the encoder may hold
  // host buffers of its own.
  const std::size_t before = device_->hostBuffers();
  // The first round adopts without a baseline, the second replaces one after the first round's
  // storages have gone out of scope.
  for (int round = 0; round < 2; ++round) {
    auto storage = storageWith(desktop_);
    ASSERT_TRUE(encoder_->adopt(*storage, width, height));
    EXPECT_EQ(device_->hostBuffers(), before) << "after adopt, round " << round;
    auto exact = TileStorage::make(std::size_t{width} * height * 4);
    ASSERT_TRUE(encoder_->hand(*exact, width, height));
    EXPECT_EQ(device_->hostBuffers(), before) << "after hand, round " << round;
    EXPECT_EQ(pictureIn(*exact, desktop_.size()), desktop_);
  }
}

TEST_F(GPUTextureEncoderTest, HandWithoutABaselineIsFalse) {
  auto storage = TileStorage::make(std::size_t{width} * height * 4);
  // The encoder is new and has neither encoded nor adopted a picture, so there is nothing to write
  // out.
  EXPECT_FALSE(encoder_->hand(*storage, width, height));
}

TEST_F(GPUTextureEncoderTest, AdoptRefusesTooSmallStoragesAndBadSizesWithoutChangingTheBaseline) {
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  // This is 4100 bytes short of the 3686400 needed, so the storage stays too small even if its
  // size were rounded up to a multiple of 4096.
  auto small = TileStorage::make(std::size_t{width} * height * 4 - 4096 - 4);
  EXPECT_FALSE(encoder_->adopt(*small, width, height));
  auto storage = storageWith(desktop_);
  EXPECT_FALSE(encoder_->adopt(*storage, width + 2, height));
  EXPECT_FALSE(encoder_->adopt(*storage, 0, 4));
  // The empty result is the proof: had a refused call replaced or dropped the baseline, this would
  // send tiles.
  EXPECT_FALSE(encode(desktop_, DesktopTextureFormat::bc7)) << "the baseline moved";
}

// Pictures move between the exact-pixel encoder and this one; the baseline must follow every
// hand-over, a format switch and a take-back.
TEST_F(GPUTextureEncoderTest, AdoptHandAndTakeBackKeepTheBaselineAcrossFormatSwitches) {
  Picture shown = test::DesktopPicture::make(width, height, 2);
  Picture moved = shown;
  test::changeTiles(moved, width, height, {0, 119});
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));

  auto shownStorage = storageWith(shown);
  ASSERT_TRUE(encoder_->adopt(*shownStorage, width, height));
  EXPECT_FALSE(encode(shown, DesktopTextureFormat::bc7)) << "the adopted picture is not the baseline";
  auto two = encode(moved, DesktopTextureFormat::bc7);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two->tiles, (std::vector<std::uint16_t>{0, 119}));

  auto exact = TileStorage::make(std::size_t{width} * height * 4);
  // The baseline followed the last encode, so the picture handed out is moved and not the adopted
  // one.
  ASSERT_TRUE(encoder_->hand(*exact, width, height));
  EXPECT_EQ(pictureIn(*exact, moved.size()), moved);

  auto switched = encode(moved, DesktopTextureFormat::bc1);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->whole);
  // Undoes the BC1 frame. The baseline before it was the same picture in BC7, so hand still gives
  // moved, while the next BC1 frame is a format switch and therefore full.
  encoder_->takeBack();
  auto other = TileStorage::make(std::size_t{width} * height * 4);
  ASSERT_TRUE(encoder_->hand(*other, width, height));
  EXPECT_EQ(pictureIn(*other, moved.size()), moved);
  auto afterTakeBack = encode(moved, DesktopTextureFormat::bc1);
  ASSERT_TRUE(afterTakeBack);
  EXPECT_TRUE(afterTakeBack->whole) << "the take-back restored the earlier format, so BC1 is a switch again";
}

TEST_F(GPUTextureEncoderTest, AdoptOfANewSizeStartsFromThatPicture) {
  ASSERT_TRUE(encode(desktop_, DesktopTextureFormat::bc7));
  constexpr int w = 264, h = 132;
  Picture small = test::DesktopPicture::make(w, h, 3);
  auto smallStorage = storageWith(small);
  // A new size would otherwise make the next frame full; adopting sets picture and size together,
  // so nothing is left to send.
  ASSERT_TRUE(encoder_->adopt(*smallStorage, w, h));
  auto frame =
      encoder_->encode(CapturedPicture{small.data(), w * 4, w, h}, ++id_, DesktopTextureFormat::bc7, false, false);
  EXPECT_FALSE(frame) << "the adopted picture is the baseline of the new size";
}

TEST_F(GPUTextureEncoderTest, TextureCaptureGivesTheSamePacketAsMemory) {
  auto texture = CaptureTexture::makePicture(*device_, width, height);
  texture->replace(gpu::Region{0, 0, width, height}, desktop_.data(), width * 4);
  auto fromTexture = encoder_->encode(texture, 1, DesktopTextureFormat::bc7, false, false);
  // A second encoder is needed because the first now has this picture as its baseline and would
  // send nothing. Both calls use id 1, so the packets can be compared byte by byte.
  GPUTextureEncoder other(device_);
  auto fromMemory = other.encode(CapturedPicture{desktop_.data(), width * 4, width, height}, 1,
                                 DesktopTextureFormat::bc7, false, false);
  ASSERT_TRUE(fromTexture && fromMemory);
  EXPECT_EQ(fromTexture->packet, fromMemory->packet);
}

struct BadCapture {
  const char* name;
  int width, height;
  bool pixels;
  std::uint64_t id;
  const char* message;
};

class GPUTextureEncoderBadCapture : public GPUTextureEncoderTest, public testing::WithParamInterface<BadCapture> {};

TEST_P(GPUTextureEncoderBadCapture, IsRefused) {
  const BadCapture& c = GetParam();
  // Large enough for the biggest case, 5124 x 4 pixels, so a capture accepted by mistake would
  // still be read within the buffer.
  std::vector<std::uint32_t> pixels(std::size_t{5124} * 4, 0xFF000000u);
  CapturedPicture capture{c.pixels ? pixels.data() : nullptr, std::size_t(std::max(c.width, 1)) * 4, c.width, c.height};
  try {
    encoder_->encode(capture, c.id, DesktopTextureFormat::bc7, false, false);
    FAIL() << "encoded " << c.name;
  } catch (const CorvelError& error) {
    EXPECT_EQ(error.message(), c.message);
  }
}

// Each row breaks one rule. 1282 and 718 leave two pixels over when divided by four; 5124 and 2884
// do divide, so the size limits must refuse them. The capture without pixels has a valid size and
// gets a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Captures, GPUTextureEncoderBadCapture,
    testing::Values(BadCapture{"WidthNotBlocks", 1282, 4, true, 1, "Invalid BC capture dimensions."},
                    BadCapture{"HeightNotBlocks", 4, 718, true, 1, "Invalid BC capture dimensions."},
                    BadCapture{"TooWide", 5124, 4, true, 1, "Invalid BC capture dimensions."},
                    BadCapture{"TooTall", 4, 2884, true, 1, "Invalid BC capture dimensions."},
                    BadCapture{"FrameIdZero", 4, 4, true, 0, "Invalid BC capture dimensions."},
                    BadCapture{"NoPixels", 4, 4, false, 1, "Could not map the capture for BC encoding."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GPUTextureEncoderTest, TextureOfAnotherFormatIsRefused) {
  gpu::TextureDescriptor descriptor;
  descriptor.format = gpu::PixelFormat::bc1Rgba;
  // 128 x 64 is a valid size, so only the pixel format can be the reason for the refusal.
  descriptor.width = 128;
  descriptor.height = 64;
  auto texture = device_->makeTexture(descriptor);
  if (!texture) GTEST_SKIP() << "This device makes no BC1 textures";
  try {
    encoder_->encode(texture, 1, DesktopTextureFormat::bc7, false, false);
    FAIL() << "encoded a BC1 texture";
  } catch (const CorvelError& error) {
    EXPECT_EQ(error.message(), "Invalid BC capture dimensions.");
  }
}

}  // namespace
}  // namespace olvani
