// What assistive technology (and the tests) see of the kit's painted widgets, which draw their
// own texts and so cannot leave roles and states to Qt's standard widgets.
#pragma once

#include <QAccessible>
#include <QString>

class QWidget;

namespace olvani {

// Implemented by kit widgets: the role they play, state beyond Qt's own (selected, checked,
// expanded) and a value text. Their accessible name is the widget's accessibleName().
class AccessibleControl {
 public:
  virtual ~AccessibleControl() = default;
  virtual QAccessible::Role accessibleRole() const = 0;
  virtual void addAccessibleState(QAccessible::State& state) const { (void)state; }
  virtual QString accessibleValue() const { return {}; }
};

class ControlAccessibility {
 public:
  // Installs the kit's accessibility factory once; every kit widget calls it when made.
  static void install();
  // Hides a decorative widget (the mark, the display drawing) from assistive technology; call
  // before anything asks for the widget's accessible interface.
  static void hide(QWidget* widget);
  // Tells assistive technology that the widget's state or value changed.
  static void stateChanged(QWidget* widget);
  static void valueChanged(QWidget* widget);
};

}  // namespace olvani
