// The waiting screen's backdrop: a dark field lit by soft violet and blue light, with a glowing
// tilted ring low on the screen. Static: drawn once on the 1440 x 900 design canvas.
#pragma once

#include <QColor>
#include <QImage>

namespace olvani {

struct MonitorAurora {
  static constexpr int width = 1440;
  static constexpr int height = 900;

  QColor violet;
  QColor blue;
  QColor cyan;

  // The backdrop on the design canvas, opaque.
  QImage render() const;
};

// Blurs an image in place with an approximately Gaussian kernel of the given standard deviation
// (three box passes per direction).
void blurImage(QImage& image, double sigma);

}  // namespace olvani
