// The display check's self-tests of the block path: known pictures through block packets,
// the decoder and the GPU renderer, read back and compared byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu/Device.h"
#include "shared/codec/EncodedTiles.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

class GPUBlockEncoder;

// Keeps no state: each run makes and releases its own device objects, decoder and renderer.
// Runs on the caller's thread and blocks it until the GPU has finished.
class GPUCheck {
 public:
  // 260 x 132, all 9 tiles then tiles 0 and 8; the renderer's default uploads.
  static std::string runDecoder();
  // 1280 x 720, all 120 tiles twice, staged through private GPU memory.
  static std::string runLargeUpdates();
  // The Host's variant: the GPU block encoder makes both packets (5120 x 2880 with fullSize,
  // else 260 x 132) and must find no change in the unchanged picture and exactly two changed
  // tiles in the changed one.
  static std::string run(bool fullSize);
  // The same, with the encoder's encoding of the test texture going through `encode` (which may
  // change what the encoder reports): for proving the check's own failures.
  using TextureEncode = std::function<std::optional<EncodedTiles>(
      GPUBlockEncoder& encoder, const std::shared_ptr<platform::gpu::Texture>& texture, std::uint64_t id)>;
  static std::string run(bool fullSize, const TextureEncode& encode);

  // The two pictures of a run: the base picture and the changed one, BGRA8 rows back to back.
  struct Pictures {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes base;
    Bytes changed;
  };
  static Pictures pictures(bool fullSize, bool largeUpdates);

  // Makes the two updates of a run (ids 1 and 2) from its pictures.
  using UpdateSource = std::function<std::pair<TileUpdate, TileUpdate>(platform::gpu::Device&, const Pictures&)>;
  // The decoder path: reference packets through a fresh BlockDecoder.
  static std::pair<TileUpdate, TileUpdate> decodedUpdates(const Pictures& pictures, bool largeUpdates);

  // The whole check with updates from `source`; returns the success text or throws.
  static std::string check(bool fullSize, bool largeUpdates, const UpdateSource& source);

  // One block packet of the listed tiles of a picture, made by the CPU's palette encoder;
  // compressed as one LZ4 stream up to 1 MiB of block data and as a chunk table beyond.
  static Bytes referencePacket(ByteView picture, std::uint32_t width, std::uint32_t height,
                               const std::vector<std::uint32_t>& indices, std::uint64_t id, bool compressed);
};

}  // namespace olvani
