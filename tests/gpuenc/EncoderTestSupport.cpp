/*
 * Decodes a texture packet on the CPU over a given base picture and measures how close the result
 * comes to the capture.
 */
#include "tests/gpuenc/EncoderTestSupport.h"

#include <cstring>

#include "shared/codec/TextureDecoder.h"
#include "shared/codec/gpu/TextureCheck.h"
#include "tests/gpuenc/DesktopPicture.h"

namespace olvani::test {

std::vector<std::uint32_t> decodeTexturePacket(const Bytes& packet, std::vector<std::uint32_t> base, int width,
                                               int height) {
  // A decoder that has just shown an exact picture of this size takes a partial packet too.
  TextureDecoder decoder;
  // Resumes one below the packet's own number, read from byte 16, so that the packet is the next
  // in order.
  decoder.resume(loadBE64(packet.data() + 16) - 1, width, height);
  TileUpdate update = decoder.decode(packet);
  Bytes bytes(base.size() * 4);
  std::memcpy(bytes.data(), base.data(), bytes.size());
  TextureCheck::referenceApply(update, bytes);
  std::memcpy(base.data(), bytes.data(), bytes.size());
  return base;
}

// The base is all zeros, so a tile missing from the packet would count as black and lower the
// result.
double texturePsnr(const Bytes& packet, const std::vector<std::uint32_t>& capture, int width, int height) {
  return DesktopPicture::psnr(capture,
                              decodeTexturePacket(packet, std::vector<std::uint32_t>(capture.size()), width, height));
}

}  // namespace olvani::test
