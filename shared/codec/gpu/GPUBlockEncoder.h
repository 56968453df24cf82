// The Host's writer of block packets ("WQG3").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/codec/EncodedTiles.h"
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

// Compares each capture with the previous one on the GPU, which also encodes every changed
// tile as a block tile; the CPU then gathers those tiles, compresses them and writes the
// packet. One caller at a time; every call waits for its GPU work.
class GPUBlockEncoder {
 public:
  // Bytes the GPU may write for one tile (the largest block tile) and per entry.
  static constexpr std::size_t tileOutputBytes = 36'864;
  static constexpr std::size_t entryBytes = 12;

  // Throws "Metal encoder is unavailable." without a device, the library's errors, "Missing GPU
  // encoder kernel." and "GPU encoder needs 512-thread workgroups.".
  explicit GPUBlockEncoder(std::shared_ptr<platform::gpu::Device> device);
  ~GPUBlockEncoder();
  GPUBlockEncoder(const GPUBlockEncoder&) = delete;
  GPUBlockEncoder& operator=(const GPUBlockEncoder&) = delete;

  // The tiles changed since the previous call as a packet with this frame id, or nothing when
  // no tile changed. The first call, and the first after a size change, carries every tile.
  std::optional<EncodedTiles> encode(const CapturedPicture& capture, std::uint64_t id);
  // The same for a capture already on the GPU: a BGRA8 texture with shader-read usage.
  std::optional<EncodedTiles> encode(const std::shared_ptr<platform::gpu::Texture>& texture, std::uint64_t id);

  const std::shared_ptr<platform::gpu::Device>& device() const { return device_; }

  // What the error about bad GPU output names besides the entry itself.
  struct FrameLabel {
    std::string deviceName;
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  // Checks the GPU's entries (three words per tile: tile, word offset, word count) and copies
  // the block tiles of the changed ones behind each other into `compact`; appends their packet
  // entries to `entries` and returns the bytes copied. Throws the composed "Invalid GPU encoder
  // output on ..." error for an entry that is out of range or names another tile.
  static std::size_t compact(std::span<const std::uint32_t> metadata, std::span<const std::uint8_t> output,
                             std::span<std::uint8_t> compact, std::vector<std::uint32_t>& entries,
                             const FrameLabel& label);

 private:
  // Tests stand in for a faulty GPU by changing the entries after the GPU pass.
  friend class GPUBlockEncoderProbe;

  std::optional<EncodedTiles> encodeTexture(const std::shared_ptr<platform::gpu::Texture>& texture, std::uint64_t id);
  void prepare(std::uint32_t width, std::uint32_t height, std::size_t tiles);

  std::unique_ptr<BlockCompressionWorkspace> compressor_;
  std::shared_ptr<platform::gpu::Device> device_;
  std::shared_ptr<platform::gpu::CommandQueue> queue_;
  std::shared_ptr<platform::gpu::ComputePipeline> pipeline_;
  CaptureTexture capture_;
  std::shared_ptr<platform::gpu::Texture> previous_;
  std::shared_ptr<platform::gpu::Buffer> output_;
  std::shared_ptr<platform::gpu::Buffer> metadata_;
  std::shared_ptr<platform::gpu::Buffer> counter_;
  std::unique_ptr<TileStorage> compact_;
  std::function<void(std::span<std::uint32_t> entries)> afterGPUPass_;
};

}  // namespace olvani
