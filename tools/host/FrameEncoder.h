// The test Host's encoders: exact tiles on the CPU, or block and texture packets on the GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/Bytes.h"

namespace olvani::host {

class FrameEncoder {
 public:
  // cpu: exact tiles ("WQT2", LZ4); block: palette blocks ("WQG3"); bc7, bc1: textures ("WQBC").
  enum class Kind { cpu, block, bc7, bc1 };
  static std::optional<Kind> kindNamed(std::string_view name);
  // Throws CorvelError when the kind needs a GPU and none is usable (or this build has none).
  static std::unique_ptr<FrameEncoder> make(Kind kind);

  virtual ~FrameEncoder() = default;
  // The packet that takes the Viewer from the previous picture to this one, as frame `id`;
  // nothing when no tile changed. `pixels` holds width x height BGRA words.
  virtual std::optional<Bytes> encode(const std::uint32_t* pixels, int width, int height, std::uint64_t id) = 0;
};

}  // namespace olvani::host
