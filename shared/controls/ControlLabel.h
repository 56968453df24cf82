// A label: a named symbol followed by a one-line title, as cards, the status capsule, tabs and
// buttons show them.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <string>
#include <string_view>

#include "shared/controls/ControlAccessibility.h"

class QPainter;

namespace olvani {

class ControlLabel : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  // Space between the symbol and the title.
  static constexpr double spacing = 6;

  ControlLabel(const QString& title, std::string symbol, const QFont& font, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setSymbol(std::string symbol);
  QString title() const { return title_; }
  const std::string& symbol() const { return symbol_; }

  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }

  // The size of a symbol and title in font; a symbol that cannot be drawn takes no room.
  static QSizeF measure(const QFont& font, const QString& title, std::string_view symbol, double gap = spacing);
  // Draws symbol and title from the left edge of box, centred vertically.
  static void paint(QPainter& painter, const QRectF& box, const QFont& font, const QString& title,
                    std::string_view symbol, const QColor& colour, double gap = spacing);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
  std::string symbol_;
  QFont font_;
};

}  // namespace olvani
