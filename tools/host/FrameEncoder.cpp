/*
 * Puts encoders for the CPU and the GPU behind one call that takes BGRA pixels and returns a
 * packet, or nothing. The make function picks the wrapper for a kind, and the wrapper keeps its
 * encoder for as long as it lives. Because a packet describes the step from the previous picture,
 * one object has to be given the pictures of one stream in order. The GPU wrappers are built only
 * with OLVANI_HOST_GPU.
 */
#include "tools/host/FrameEncoder.h"

#include "shared/codec/TileEncoder.h"
#include "shared/foundation/CorvelError.h"
#ifdef OLVANI_HOST_GPU
#include "platform/gpu/Device.h"
#include "shared/codec/gpu/GPUBlockEncoder.h"
#include "shared/codec/gpu/GPUTextureEncoder.h"
#endif

namespace olvani::host {
namespace {

class CpuTiles : public FrameEncoder {
 public:
  std::optional<Bytes> encode(const std::uint32_t* pixels, int width, int height, std::uint64_t id) override {
    // The third argument is the length of a row in bytes: rows follow each other without padding,
    // so a width of 1920 gives 7680.
    auto encoded = encoder_.encode(reinterpret_cast<const std::uint8_t*>(pixels), std::size_t(width) * 4, width, height,
                                   id, false, 0, false);
    if (!encoded) return std::nullopt;
    return std::move(encoded->packet);
  }

 private:
  TileEncoder encoder_;
};

#ifdef OLVANI_HOST_GPU
std::shared_ptr<platform::gpu::Device> gpu() {
  auto device = platform::gpu::Device::systemDefault();
  // Thrown while a GPU wrapper is being constructed, so make fails before any picture is encoded.
  if (!device) throw CorvelError("No usable GPU (Vulkan 1.3) for the GPU encoders.");
  return device;
}

CapturedPicture captured(const std::uint32_t* pixels, int width, int height) {
  return {pixels, std::size_t(width) * 4, width, height};
}

class GpuBlocks : public FrameEncoder {
 public:
  GpuBlocks() : encoder_(gpu()) {}
  std::optional<Bytes> encode(const std::uint32_t* pixels, int width, int height, std::uint64_t id) override {
    auto encoded = encoder_.encode(captured(pixels, width, height), id);
    if (!encoded) return std::nullopt;
    return std::move(encoded->packet);
  }

 private:
  GPUBlockEncoder encoder_;
};

class GpuTextures : public FrameEncoder {
 public:
  // One class serves both texture formats; the format is kept here and handed over with each
  // picture.
  explicit GpuTextures(DesktopTextureFormat format) : encoder_(gpu()), format_(format) {}
  std::optional<Bytes> encode(const std::uint32_t* pixels, int width, int height, std::uint64_t id) override {
    // BC1 and BC7 store blocks of 4x4 pixels. A 1366x768 picture is refused here, as 1366 leaves a
    // remainder of 2, and this shows only at the first picture, not in make.
    if (width % 4 != 0 || height % 4 != 0) throw CorvelError("Texture frames need sides that are multiples of 4.");
    auto encoded = encoder_.encode(captured(pixels, width, height), id, format_, false, false);
    if (!encoded) return std::nullopt;
    return std::move(encoded->packet);
  }

 private:
  GPUTextureEncoder encoder_;
  DesktopTextureFormat format_;
};
#endif

}  // namespace

// The match is exact, so "BC7" gives nothing. The GPU names are known in builds without GPU
// encoders too; there make turns them down.
std::optional<FrameEncoder::Kind> FrameEncoder::kindNamed(std::string_view name) {
  if (name == "cpu") return Kind::cpu;
  if (name == "block") return Kind::block;
  if (name == "bc7") return Kind::bc7;
  if (name == "bc1") return Kind::bc1;
  return std::nullopt;
}

std::unique_ptr<FrameEncoder> FrameEncoder::make(Kind kind) {
  switch (kind) {
    case Kind::cpu:
      return std::make_unique<CpuTiles>();
#ifdef OLVANI_HOST_GPU
    case Kind::block:
      return std::make_unique<GpuBlocks>();
    case Kind::bc7:
      return std::make_unique<GpuTextures>(DesktopTextureFormat::bc7);
    case Kind::bc1:
      return std::make_unique<GpuTextures>(DesktopTextureFormat::bc1);
#else
    default:
      throw CorvelError("This build has no GPU encoders (Vulkan was not found).");
#endif
  }
  // Each named kind has returned or thrown above, so no kind of the enum gets here.
  return nullptr;
}

}  // namespace olvani::host
