// The waiting screen: the backdrop, the product name, a large title with a hint below it, the
// countdown until the screen goes dark and the hint that Escape opens the controls, laid out on
// a 1440 x 900 design canvas. The backdrop fills the window (and is clipped), the labels fit
// inside it.
#pragma once

#include <QImage>
#include <QSize>
#include <optional>
#include <string>

#include "viewer/monitor/MonitorScreenState.h"

class QPainter;

namespace olvani {

class MonitorScreen {
 public:
  static constexpr double designWidth = 1440;
  static constexpr double designHeight = 900;

  // What the screen says for a state; `lit` false means plain black.
  struct Description {
    bool lit = false;
    std::string name;                      // the product name in capitals
    std::string title;                     // "No signal", "Connecting" or "Check display"
    std::optional<std::string> detail;     // the hint or the problem; none while connecting
    std::optional<std::string> countdown;  // "Sleep in 01:00"; none without seconds
    std::string keyCap;                    // "esc"
    std::string keyLabel;                  // "Controls"
    bool operator==(const Description&) const = default;
  };

  // How the design canvas is scaled into a window: the backdrop fills, the labels fit.
  struct Scales {
    double fill;
    double fit;
  };

  explicit MonitorScreen(const MonitorScreenState& state) : state_(state) {}

  static Description describe(const MonitorScreenState& state);
  // Minutes and seconds, two digits each: 60 reads "01:00", 125 "02:05".
  static std::string countdownText(int seconds);
  static Scales scales(QSizeF size);

  // Paints the screen for the state now, over the whole of `size`.
  void paint(QPainter& painter, QSize size) const;

 private:
  const QImage& backdrop(QSize size) const;

  const MonitorScreenState& state_;
  mutable QImage backdrop_;  // the aurora scaled to the last size painted
};

}  // namespace olvani
