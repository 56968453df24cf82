// A footnote: secondary text at 12 with 3 of extra space between lines, wrapping, never cut.
#pragma once

#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlText.h"

namespace olvani {

class ControlFootnote : public ControlText {
 public:
  static constexpr double lineSpacing = 3;

  explicit ControlFootnote(const QString& text, QWidget* parent = nullptr)
      : ControlText(text, ControlFont::system(12), Tone::secondary, parent) {
    setLineSpacing(lineSpacing);
  }
};

}  // namespace olvani
