// A drawing of a display on its stand above a soft violet halo, its screen lit in the brand
// colours while connected and dark otherwise. Hidden from assistive technology.
#pragma once

#include <QImage>
#include <QWidget>

namespace olvani {

class DisplayIllustration : public QWidget {
  Q_OBJECT
 public:
  static constexpr int drawingHeight = 154;
  static constexpr double screenWidth = 204, screenHeight = 126;
  static constexpr double neckWidth = 23, neckHeight = 12;
  static constexpr double footWidth = 70, footHeight = 4;
  static constexpr double haloWidth = 230, haloHeight = 55, haloBlur = 22, haloOffset = 43;

  explicit DisplayIllustration(bool connected, QWidget* parent = nullptr);

  void setConnected(bool connected);
  bool connected() const { return connected_; }
  // The mark's opacity on the screen.
  double markOpacity() const { return connected_ ? 0.95 : 0.6; }
  // The screen block's rectangle in this widget.
  QRectF screenBlock() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const QImage& halo(double pixelRatio);

  bool connected_;
  QImage halo_;
};

}  // namespace olvani
