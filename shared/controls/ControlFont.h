// The kit's fonts: the desktop's own face at the sizes and weights the components name, one
// point being one device-independent pixel.
#pragma once

#include <QFont>

namespace olvani {

class ControlFont {
 public:
  enum class Design { standard, rounded, monospaced };

  // The desktop's face at size pixels; the rounded design has no face of its own here and
  // takes the standard one.
  static QFont system(int size, QFont::Weight weight = QFont::Normal, Design design = Design::standard);
  // The heading of a card's label: 13, semibold.
  static QFont headline();
};

}  // namespace olvani
