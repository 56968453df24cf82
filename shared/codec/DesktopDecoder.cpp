/*
 * Picks a decoder by the packet's first four bytes and carries frame id and picture size from one
 * to the other when the format switches. A switch calls resume before decode, and the session
 * fields are updated only after decode has returned.
 */
#include "shared/codec/DesktopDecoder.h"

#include <algorithm>
#include <string_view>

#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {
constexpr std::string_view texturesMagic = "WQBC";
constexpr std::string_view tilesMagic = "WQT2";
constexpr std::string_view blocksMagic = "WQG3";

bool alternates(std::string_view magic) {
  return magic == texturesMagic || magic == tilesMagic;
}
}  // namespace

TileUpdate DesktopDecoder::decode(ByteView packet) {
  // A packet shorter than four bytes gives a shorter prefix, which matches no format and is
  // refused below.
  const std::string prefix(reinterpret_cast<const char*>(packet.data()), std::min<std::size_t>(packet.size(), 4));
  if (format_ && *format_ != prefix) {
    if (!alternates(*format_) || !alternates(prefix)) throw CorvelError("Frame format changed during a session.");
    // format_ is only ever set together with the size of a decoded update, so the size is a
    // real picture's.
    if (prefix == texturesMagic) {
      textures_.resume(lastID_, width_, height_);
    } else {
      tiles_.resume(lastID_, width_, height_);
    }
  }
  TileUpdate update = [&] {
    if (prefix == texturesMagic) return textures_.decode(packet);
    if (prefix == blocksMagic) return blocks_.decode(packet);
    if (prefix == tilesMagic) return tiles_.decode(packet);
    throw CorvelError("Unknown desktop frame format.");
  }();
  // Reached only if no decoder threw, so a failed switch leaves the old format in place and the
  // next packet resumes from the same id and size.
  format_ = prefix;
  lastID_ = update.id();
  width_ = update.width();
  height_ = update.height();
  return update;
}

}  // namespace olvani
