// The Host's writer of texture packets ("WQBC"): BC7 or BC1 tiles compressed on the GPU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "shared/codec/DesktopTextureFormat.h"
#include "shared/codec/EncodedTiles.h"
#include "shared/codec/TopStripWatch.h"
#include "shared/codec/gpu/CaptureTexture.h"
#include "shared/codec/gpu/CapturedPicture.h"

namespace olvani {

namespace platform::gpu {
class Buffer;
class CommandQueue;
class ComputePipeline;
class Device;
class Texture;
}  // namespace platform::gpu

class BlockCompressionWorkspace;
class TileStorage;

// Takes one captured picture at a time, finds on the GPU the tiles that changed since the
// previous picture and compresses them there to BC7 or BC1; returns the finished packet.
// Pictures move to and from the exact-pixel encoder through `adopt` and `hand`. One caller at a
// time; every call waits for its GPU work.
class GPUTextureEncoder {
 public:
  // Bytes of the largest tile (BC7) that the GPU writes per tile.
  static constexpr std::size_t tileOutputBytes = 8'192;

  // Throws "Metal texture encoder is unavailable." without a device, the library's errors,
  // "Missing BC encoder." and "Could not prepare BC capture encoding.".
  explicit GPUTextureEncoder(std::shared_ptr<platform::gpu::Device> device);
  ~GPUTextureEncoder();
  GPUTextureEncoder(const GPUTextureEncoder&) = delete;
  GPUTextureEncoder& operator=(const GPUTextureEncoder&) = delete;

  // The tiles that changed since the previous picture, or every tile of a full frame, as a
  // packet in `format`; nothing when no tile changed. `over` forces a full frame; `everything`
  // sends every tile without marking the frame full. The capture is a BGRA8 texture whose sides
  // are multiples of 4.
  std::optional<EncodedTiles> encode(const std::shared_ptr<platform::gpu::Texture>& texture, std::uint64_t id,
                                     DesktopTextureFormat format, bool over, bool everything);
  std::optional<EncodedTiles> encode(const CapturedPicture& capture, std::uint64_t id, DesktopTextureFormat format,
                                     bool over, bool everything);

  // The GPU works on the storage in place for the length of the call and keeps nothing of it.
  //
  // Makes an exact picture (width x height BGRA pixels, rows of width x 4 bytes from the start
  // of the storage) the baseline that the next frame is compared with. False, with nothing
  // changed, for a size outside the texture limits or a storage too small.
  bool adopt(TileStorage& storage, int width, int height);
  // Copies the baseline, the last encoded or adopted picture as captured, into the storage as an
  // exact picture. False when there is no baseline of this size or the storage is too small.
  bool hand(TileStorage& storage, int width, int height);
  // Restores the state from before the last encode, once.
  void takeBack();
  // The next frame is full.
  void invalidate() { lastFormat_.reset(); }

  const std::shared_ptr<platform::gpu::Device>& device() const { return device_; }
  TopStripWatch& topStrip() { return topStrip_; }

  // Copies the blocks of the changed tiles out of the GPU's tile-grid layout into the packet's
  // layout, run by run (a run: consecutive tile numbers within one tile row). `tiles` rises.
  static void compact(std::span<const std::uint8_t> output, std::uint32_t columns, std::uint32_t tileCount,
                      const std::vector<std::uint16_t>& tiles, DesktopTextureFormat format, std::uint8_t* compact);

 private:
  struct Undo {
    int current;
    bool hasBaseline;
    std::optional<DesktopTextureFormat> lastFormat;
    int strip;
  };

  bool prepare(std::uint32_t width, std::uint32_t height);
  std::shared_ptr<platform::gpu::Buffer> wrap(TileStorage& storage);
  bool hasCopies() const { return copies_[0] && copies_[1]; }
  void observeTopStrip(std::uint32_t width, std::uint32_t height, std::uint32_t columns, std::uint32_t tiles, bool all);

  std::shared_ptr<platform::gpu::Device> device_;
  std::shared_ptr<platform::gpu::CommandQueue> queue_;
  std::shared_ptr<platform::gpu::ComputePipeline> pipeline_;
  std::shared_ptr<platform::gpu::ComputePipeline> motionPipeline_;
  std::shared_ptr<platform::gpu::ComputePipeline> changePipeline_;
  CaptureTexture capture_;
  std::array<std::shared_ptr<platform::gpu::Texture>, 2> copies_;
  int current_ = 0;
  bool hasBaseline_ = false;
  std::shared_ptr<platform::gpu::Buffer> output_;
  std::shared_ptr<platform::gpu::Buffer> dirty_;
  std::unique_ptr<TileStorage> compact_;
  std::optional<DesktopTextureFormat> lastFormat_;
  std::unique_ptr<BlockCompressionWorkspace> compressor_;
  std::optional<Undo> undo_;
  TopStripWatch topStrip_;
  std::vector<std::shared_ptr<platform::gpu::Buffer>> strips_;
  int strip_ = 0;
};

}  // namespace olvani
