/*
 * Connects painted widgets to Qt's accessibility system through one factory. Qt asks it for an
 * interface to an object; it answers for widgets marked hidden and for those implementing
 * AccessibleControl, and the interface then takes role, state and value from the control at each
 * query.
 */
#include "shared/controls/ControlAccessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>

namespace olvani {

namespace {

constexpr const char* hiddenProperty = "olvaniAccessibilityHidden";

// A null control means a hidden widget. Otherwise the control is the widget itself, seen through
// its other base class, and is not owned here.
class ControlInterface : public QAccessibleWidget {
 public:
  ControlInterface(QWidget* widget, const AccessibleControl* control)
      : QAccessibleWidget(widget, control ? control->accessibleRole() : QAccessible::Graphic), control_(control) {}

  QAccessible::Role role() const override { return control_ ? control_->accessibleRole() : QAccessible::Graphic; }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (control_) {
      control_->addAccessibleState(state);
    } else {
      state.invisible = true;
    }
    return state;
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value && control_) return control_->accessibleValue();
    return QAccessibleWidget::text(kind);
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    // A disabled button offers no press or toggle, matching the test in doAction.
    if (button() && widget()->isEnabled()) {
      names.prepend(button()->isCheckable() ? toggleAction() : pressAction());
    }
    return names;
  }

  void doAction(const QString& name) override {
    // Either name clicks, checkable or not; click() sends the button's usual signals.
    if (button() && widget()->isEnabled() && (name == pressAction() || name == toggleAction())) {
      button()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }

  const AccessibleControl* control_;
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  // Tested before the control cast, so that a kit widget marked hidden stays hidden.
  if (widget->property(hiddenProperty).toBool()) return new ControlInterface(widget, nullptr);
  if (auto* control = dynamic_cast<const AccessibleControl*>(object)) return new ControlInterface(widget, control);
  // Null leaves the object to other factories and Qt's own handling.
  return nullptr;
}

}  // namespace

void ControlAccessibility::install() {
  // Main thread only, like every widget.
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(factory);
}

void ControlAccessibility::hide(QWidget* widget) {
  // A plain widget may be hidden before any kit widget has installed the factory, without which
  // the property has no effect.
  install();
  widget->setProperty(hiddenProperty, true);
}

void ControlAccessibility::stateChanged(QWidget* widget) {
  QAccessibleStateChangeEvent event(widget, QAccessible::State());
  QAccessible::updateAccessibility(&event);
}

void ControlAccessibility::valueChanged(QWidget* widget) {
  QAccessibleValueChangeEvent event(widget, QVariant());
  QAccessible::updateAccessibility(&event);
}

}  // namespace olvani
