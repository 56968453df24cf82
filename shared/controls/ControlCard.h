// A card: its content stacked 14 apart inside 20 of padding, on a rounded panel of radius 20
// that fills the width it is given.
#pragma once

#include <QVBoxLayout>
#include <QWidget>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlCard : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr int spacing = 14;
  static constexpr int padding = 20;
  static constexpr double radius = 20;

  // name: what assistive technology calls the card.
  explicit ControlCard(const QString& name, QWidget* parent = nullptr);

  // The card's content, top to bottom.
  QVBoxLayout* content() const { return content_; }
  // Texts take the full width; buttons and labels keep their own, at the leading edge.
  void add(QWidget* widget, Qt::Alignment alignment = {});

  // The background's opacity and the outline's, as the accessibility settings choose them.
  static double backgroundOpacity();
  static double outlineOpacity();

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* content_;
};

}  // namespace olvani
