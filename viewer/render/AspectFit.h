// Where the picture lies in the drawable: as large as fits, centred, black bars on the rest.
#pragma once

#include <algorithm>

namespace olvani {

struct PictureViewport {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // The drawable's pixels (or points) per picture pixel.
  double scale = 0;
};

// The picture's place in a drawable of dw x dh for a picture of w x h: the scale is the smaller
// of the two ratios, so one pair of bars (left and right, or top and bottom) takes the rest.
constexpr PictureViewport aspectFit(double dw, double dh, double w, double h) {
  const double s = std::min(dh / h, dw / w);
  return {(dw - w * s) / 2, (dh - h * s) / 2, w * s, h * s, s};
}

}  // namespace olvani
