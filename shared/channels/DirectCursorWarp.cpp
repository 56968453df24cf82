#include "shared/channels/DirectCursorWarp.h"

#include <cmath>

#include "shared/channels/X11PointerWarp.h"

namespace olvani {

namespace {

bool isFinite(DisplayPoint point) {
  return std::isfinite(point.x) && std::isfinite(point.y);
}

}  // namespace

DirectCursorWarp::DirectCursorWarp() : DirectCursorWarp(X11PointerWarp::function()) {}

DirectCursorWarp::DirectCursorWarp(WarpFunction warp) : warp_(std::move(warp)) {}

void DirectCursorWarp::enable(const QUuid& session, const Mapping& mapping, std::optional<DisplayPoint> at) {
  std::lock_guard guard(lock_);
  if (session_ != session) last_ = at;
  session_ = session;
  mapping_ = mapping;
}

bool DirectCursorWarp::isEnabled(const QUuid& session) const {
  std::lock_guard guard(lock_);
  return session_ == session && mapping_.has_value();
}

void DirectCursorWarp::disable() {
  std::lock_guard guard(lock_);
  session_.reset();
  mapping_.reset();
  last_.reset();
}

bool DirectCursorWarp::move(const CursorPosition& position, const QUuid& session) {
  std::lock_guard guard(lock_);
  if (session_ != session || !mapping_ || !position.visible) return false;
  // One multiplication, then one addition, each rounded on its own (the build is ISO C++, where
  // the compiler does not fuse them): the renderer computes the same point for the same position
  // on the main thread, to the last bit, and the two must compare equal.
  const double scaledX = position.x * mapping_->scaleX;
  const double scaledY = position.y * mapping_->scaleY;
  const DisplayPoint target{scaledX + mapping_->originX, scaledY + mapping_->originY};
  if (!isFinite(target)) return false;
  if (last_ == target) return true;
  if (warp_ && warp_(target)) {
    last_ = target;
    ++count_;
  } else {
    last_.reset();
  }
  return true;
}

std::int64_t DirectCursorWarp::warps() const {
  std::lock_guard guard(lock_);
  return count_;
}

bool CursorWarpState::needsWarp(DisplayPoint point) {
  if (!isFinite(point) || last == point) return false;
  last = point;
  return true;
}

}  // namespace olvani
