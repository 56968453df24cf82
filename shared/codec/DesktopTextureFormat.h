// The BC formats a texture update can carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace olvani {

// Wire values are the format byte of a texture packet.
enum class DesktopTextureFormat : std::uint8_t { bc1 = 1, bc7 = 7 };

// The format of a wire value; absent for anything but 1 and 7.
constexpr std::optional<DesktopTextureFormat> desktopTextureFormat(std::uint8_t raw) {
  if (raw == 1) return DesktopTextureFormat::bc1;
  if (raw == 7) return DesktopTextureFormat::bc7;
  return std::nullopt;
}

// Bytes of one 4 x 4 block.
constexpr std::size_t blockBytes(DesktopTextureFormat format) {
  return format == DesktopTextureFormat::bc1 ? 8 : 16;
}
// Bytes of one 128 x 64 tile: 512 blocks.
constexpr std::size_t tileBytes(DesktopTextureFormat format) {
  return blockBytes(format) * 512;
}
// The GPU layer's texture format number (the Vulkan format: BC1 RGBA unorm, BC7 unorm).
constexpr std::uint32_t pixelFormat(DesktopTextureFormat format) {
  return format == DesktopTextureFormat::bc1 ? 133 : 145;
}
// The format's name as status texts show it.
constexpr std::string_view name(DesktopTextureFormat format) {
  return format == DesktopTextureFormat::bc1 ? "BC1 motion" : "BC7";
}

}  // namespace olvani
