// The GPU copy of a captured picture that an encoder reads.
#pragma once

#include <cstdint>
#include <memory>

#include "shared/codec/gpu/CapturedPicture.h"

namespace olvani {

namespace platform::gpu {
class Buffer;
class CommandQueue;
class Device;
class Texture;
}  // namespace platform::gpu

// One BGRA8 texture that each captured picture is copied into, through a staging buffer of its
// own; both are made again only when the picture's size changes.
class CaptureTexture {
 public:
  // The texture holding the picture's pixels, once the copy has reached the GPU. Nothing when
  // the picture has no pixels, its rows are shorter than its width, or the device makes no
  // texture; the caller has checked the size.
  std::shared_ptr<platform::gpu::Texture> upload(platform::gpu::Device& device, const CapturedPicture& picture);

  // A private BGRA8 texture that compute functions read, as the encoders keep their pictures in;
  // nothing when the device makes none.
  static std::shared_ptr<platform::gpu::Texture> makePicture(platform::gpu::Device& device, std::uint32_t width,
                                                             std::uint32_t height);

 private:
  std::shared_ptr<platform::gpu::Texture> texture_;
  std::shared_ptr<platform::gpu::Buffer> staging_;
  std::shared_ptr<platform::gpu::CommandQueue> queue_;
};

}  // namespace olvani
