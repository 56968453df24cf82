// Where the other computer's pointer lands on this screen: its normalised position mapped onto
// the picture's place, in global coordinates.
#pragma once

#include <cmath>

#include "viewer/render/AspectFit.h"

namespace olvani {

// A normalised position (x, y) lands at (originX + x × scaleX, originY + y × scaleY): the origin
// is the picture's top-left corner and the scale its size, in global coordinates (y down).
struct PointerMapping {
  double originX = 0;
  double originY = 0;
  double scaleX = 0;
  double scaleY = 0;
  bool operator==(const PointerMapping&) const = default;
};

struct GlobalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const GlobalPoint&) const = default;
};

// The picture of W x H pixels aspect-fitted into a view whose top-left corner is at (left, top)
// and whose size is width x height, all in global coordinates.
constexpr PointerMapping pointerMapping(double left, double top, double width, double height, double pictureWidth,
                                        double pictureHeight) {
  const PictureViewport fit = aspectFit(width, height, pictureWidth, pictureHeight);
  return {left + fit.x, top + fit.y, fit.width, fit.height};
}

// The global point of a normalised position: one multiplication and one separate addition per
// axis, as the direct warp computes it, so both reach the same point.
inline GlobalPoint pointerTarget(const PointerMapping& mapping, double x, double y) {
  const double px = x * mapping.scaleX;
  const double py = y * mapping.scaleY;
  return {px + mapping.originX, py + mapping.originY};
}

// The last point the renderer warped the pointer to itself, so that it warps once per new point.
class WarpMemory {
 public:
  // True, remembering the point, when it is finite and differs from the last one.
  bool needsWarp(GlobalPoint point) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
    if (hasLast_ && last_ == point) return false;
    last_ = point;
    hasLast_ = true;
    return true;
  }
  void reset() { hasLast_ = false; }

 private:
  GlobalPoint last_;
  bool hasLast_ = false;
};

}  // namespace olvani
