// Plain values shared by the GPU layer: formats, sizes, usages and the layer's error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace olvani::platform::gpu {

// A failure of the GPU driver or of the layer over it, with the text the user sees.
class GpuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Texture formats the system draws with. The numbers are the driver's own format numbers.
enum class PixelFormat : std::uint32_t {
  bgra8Unorm = 44,     // 8-bit blue, green, red, alpha
  bc1Rgba = 133,       // 4 x 4 blocks of 8 bytes
  bc7RgbaUnorm = 145,  // 4 x 4 blocks of 16 bytes
};

// Bytes of one block (BC) or one pixel (BGRA8), and the pixels a block spans on each axis.
constexpr std::uint32_t formatBlockBytes(PixelFormat format) {
  return format == PixelFormat::bc1Rgba ? 8 : format == PixelFormat::bc7RgbaUnorm ? 16 : 4;
}
constexpr std::uint32_t formatBlockSide(PixelFormat format) {
  return format == PixelFormat::bgra8Unorm ? 1 : 4;
}

// How a render pipeline writes its colour: replacing what the target holds, or over it as
// premultiplied-alpha colour (source + target x (1 - source alpha)).
enum class Blending { replace, premultipliedOver };

// Shared memory is visible to the CPU; private memory only to the GPU.
enum class StorageMode { shared, privateMemory };

// How a sampled texture is read between its texels: the nearest one, or the four around the
// point blended (for pictures drawn larger or smaller than their own size). Outside the texture
// both take the edge texel.
enum class SamplerFilter { nearest, linear };

// What a texture is used for besides copies, which every texture allows.
struct TextureUsage {
  static constexpr unsigned shaderRead = 1;
  static constexpr unsigned shaderWrite = 2;
  static constexpr unsigned renderTarget = 4;
};

struct TextureDescriptor {
  PixelFormat format = PixelFormat::bgra8Unorm;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned usage = TextureUsage::shaderRead;
  StorageMode storage = StorageMode::privateMemory;
};

struct Origin {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct Extent {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 1;
};

// A rectangle in pixels (scissor, region).
struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class LoadAction { dontCare, load, clear };
enum class StoreAction { dontCare, store };

}  // namespace olvani::platform::gpu
