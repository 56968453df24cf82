// Where the other computer's pointer lands on this screen: its normalised position mapped onto
// the picture's place, in the root window's device pixels.
#pragma once

#include "shared/channels/DirectCursorWarp.h"
#include "viewer/render/AspectFit.h"

namespace olvani {

// The picture of W x H pixels fitted into a view whose top-left corner is at (left, top) and whose
// size is width x height, all in the root window's device pixels, on the whole pixels it is drawn
// on: the origin is the picture's top-left corner, the scale its size.
inline DirectCursorWarp::Mapping pointerMapping(double left, double top, double width, double height,
                                                double pictureWidth, double pictureHeight) {
  const PictureViewport fit = pixelFit(width, height, pictureWidth, pictureHeight);
  return {left + fit.x, top + fit.y, fit.width, fit.height};
}

// The point of a normalised position: one multiplication and one separate addition per axis, as
// the direct warp computes it, so that both reach the same point.
inline DisplayPoint pointerTarget(const DirectCursorWarp::Mapping& mapping, double x, double y) {
  const double px = x * mapping.scaleX;
  const double py = y * mapping.scaleY;
  return {px + mapping.originX, py + mapping.originY};
}

}  // namespace olvani
