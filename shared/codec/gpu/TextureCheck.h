// The display check's self-test of texture updates: one tile of known BC7 and BC1 blocks
// through the texture decoder, the upload and the GPU's sampler, compared with the CPU's own
// decoding of the same blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gpu/Gpu.h"
#include "shared/codec/DesktopTextureFormat.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// Keeps no state between calls; runs on the caller's thread and blocks it while the GPU works.
struct TextureCheck {
  // Throws the first failure; returns "Picture test passed on <device>: still and moving
  // picture, exact colours.".
  static std::string runDecoder();

  // The fixture block of a seed: 16 bytes of BC7 mode 6, or 8 bytes of four-colour BC1.
  static Bytes referenceBlock(DesktopTextureFormat format, std::uint32_t seed);

  // Uploads the update into the BC texture in `texture` (reused when its format and size fit,
  // else replaced), samples it into a BGRA8 texture with "sample_texture" and returns the
  // pixels, width x height x 4 bytes.
  static Bytes render(const TileUpdate& update, const std::shared_ptr<platform::gpu::Device>& device,
                      std::shared_ptr<platform::gpu::Texture>& texture);

  // Decodes the update's BC blocks on the CPU into the picture (width x height x 4 bytes).
  static void referenceApply(const TileUpdate& update, Bytes& picture);

  // The 16 pixels (blue, green, red, alpha) of one block, row by row; alpha is always 255.
  static std::array<std::uint8_t, 64> referencePixels(const std::uint8_t* block, DesktopTextureFormat format);

  // Throws "BC readback size mismatch." or "BC sampler mismatch at byte i: gpu / reference."
  // for the first byte that differs by more than the tolerance.
  static void compare(ByteView gpuBytes, ByteView reference, int tolerance);
};

}  // namespace olvani
