// Where the picture lies in the drawable: as large as fits, centred, black bars on the rest.
#pragma once

#include <algorithm>
#include <cmath>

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

// The same fit on whole pixels: it covers the pixels whose centres the exact fit holds (at least
// one each way), and the picture is stretched exactly across them, so that its outermost rows
// and columns land whole in the outermost pixels instead of partly in a black bar. The drawing
// and the pointer both use it, so the pointer lands where its picture point is drawn.
inline PictureViewport pixelFit(double dw, double dh, double w, double h) {
  const PictureViewport fit = aspectFit(dw, dh, w, h);
  const double left = std::floor(fit.x + 0.5), top = std::floor(fit.y + 0.5);
  const double right = std::max(std::floor(fit.x + fit.width + 0.5), left + 1);
  const double bottom = std::max(std::floor(fit.y + fit.height + 0.5), top + 1);
  return {left, top, right - left, bottom - top, fit.scale};
}

}  // namespace olvani
