// The window background: the window colour with a violet glow from the top-leading corner and
// a cyan one from the bottom-trailing corner; plain with reduced transparency.
#pragma once

#include <QWidget>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlBackground : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr double violetRadius = 480;
  static constexpr double cyanRadius = 350;

  explicit ControlBackground(QWidget* parent = nullptr);

  QAccessible::Role accessibleRole() const override { return QAccessible::Window; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace olvani
