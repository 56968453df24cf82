// The block self-test driven by the Host's GPU block encoder instead of the CPU's reference
// packets: it also proves that the encoder finds no change in an unchanged picture and exactly
// the two changed tiles in the changed one.
#include <cstring>
#include <new>

#include "platform/gpu/Gpu.h"
#include "shared/codec/BlockDecoder.h"
#include "shared/codec/gpu/CaptureTexture.h"
#include "shared/codec/gpu/GPUBlockEncoder.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

// Captures keep their rows apart at a stride of their own; this one pads each row to 64 bytes
// so that the encoder's upload has to honour it.
constexpr std::size_t captureRowAlignment = 64;

std::pair<TileUpdate, TileUpdate> encoderUpdates(gpu::Device& device, const GPUCheck::Pictures& pictures,
                                                 const GPUCheck::TextureEncode& encode) {
  std::uint32_t width = pictures.width;
  std::uint32_t height = pictures.height;
  GPUBlockEncoder encoder(device.shared_from_this());
  BlockDecoder decoder;

  auto input = CaptureTexture::makePicture(device, width, height);
  if (!input) throw CorvelError("Could not create GPU test input.");
  input->replace(gpu::Region{0, 0, width, height}, pictures.base.data(), std::size_t{width} * 4);

  std::size_t rowBytes = std::size_t{width} * 4;
  std::size_t stride = (rowBytes + captureRowAlignment - 1) / captureRowAlignment * captureRowAlignment;
  Bytes capture;
  try {
    capture.resize(stride * height);
  } catch (const std::bad_alloc&) {
    throw CorvelError("Could not create the capture-mapping test buffer.");
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(capture.data() + y * stride, pictures.base.data() + y * rowBytes, rowBytes);
  }

  auto first =
      encoder.encode(CapturedPicture{capture.data(), stride, static_cast<int>(width), static_cast<int>(height)}, 1);
  if (!first) throw CorvelError("GPU omitted the initial image.");
  TileUpdate u1 = decoder.decode(first->packet);

  if (encode(encoder, input, 2)) throw CorvelError("GPU marked identical pixels dirty.");

  input->replace(gpu::Region{0, 0, width, height}, pictures.changed.data(), rowBytes);
  auto second = encode(encoder, input, 2);
  if (!second || second->count != 2) throw CorvelError("GPU dirty-tile detection failed.");
  TileUpdate u2 = decoder.decode(second->packet);
  return {std::move(u1), std::move(u2)};
}

}  // namespace

std::string GPUCheck::run(bool fullSize) {
  return run(fullSize, [](GPUBlockEncoder& encoder, const std::shared_ptr<gpu::Texture>& texture, std::uint64_t id) {
    return encoder.encode(texture, id);
  });
}

std::string GPUCheck::run(bool fullSize, const TextureEncode& encode) {
  return check(fullSize, false, [&encode](gpu::Device& device, const Pictures& pictures) {
    return encoderUpdates(device, pictures, encode);
  });
}

}  // namespace olvani
