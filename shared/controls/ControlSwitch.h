// A labelled on/off switch: the title at the leading edge and the switch at the trailing edge
// of the width it is given.
#pragma once

#include <QAbstractButton>
#include <QString>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlSwitch : public QAbstractButton, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr double trackWidth = 38;
  static constexpr double trackHeight = 22;
  static constexpr double knobInset = 2;
  static constexpr double minimumGap = 12;

  ControlSwitch(const QString& title, bool on, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
  void addAccessibleState(QAccessible::State& state) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace olvani
