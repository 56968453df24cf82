// A text that wraps onto as many lines as its width needs and is never cut off vertically: the
// headline, detail and footnote texts of the controls.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include "shared/controls/ControlAccessibility.h"

class QTextLayout;

namespace olvani {

class ControlText : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  enum class Tone { primary, secondary };

  ControlText(const QString& text, const QFont& font, Tone tone, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  void setTone(Tone tone);
  // Qt::AlignLeft (the default) or Qt::AlignHCenter.
  void setAlignment(Qt::Alignment alignment);
  // Extra space between lines.
  void setLineSpacing(double spacing);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double layOut(QTextLayout& layout, double width) const;

  QString text_;
  QFont font_;
  Tone tone_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  double lineSpacing_ = 0;
};

}  // namespace olvani
