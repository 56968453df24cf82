/*
 * Builds fonts from the desktop's general or fixed-width font, overriding only size and weight, so
 * that the family follows the desktop.
 */
#include "shared/controls/ControlFont.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace olvani {

QFont ControlFont::system(int size, QFont::Weight weight, Design design) {
  QFont font =
      design == Design::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
  font.setPixelSize(size);
  font.setWeight(weight);
  return font;
}

QFont ControlFont::headline() {
  return system(13, QFont::DemiBold);
}

}  // namespace olvani
