// The kit's button: a semibold title padded 17 by 11 on a rounded rectangle of radius 12,
// purple with white text when prominent, a faint tint otherwise; drawn at 0.4 when disabled and
// 0.7 while pressed.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QString>
#include <functional>
#include <string>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlActionStyle {
 public:
  static constexpr double horizontalPadding = 17;
  static constexpr double verticalPadding = 11;
  static constexpr double radius = 12;

  // Opacity of the whole button: disabled wins over pressed.
  static double opacity(bool enabled, bool pressed);
  static QFont font();
};

class ControlActionButton : public QAbstractButton, public AccessibleControl {
  Q_OBJECT
 public:
  ControlActionButton(const QString& title, bool prominent, QWidget* parent = nullptr, std::string symbol = {});

  void setTitle(const QString& title);
  bool prominent() const { return prominent_; }
  const std::string& symbol() const { return symbol_; }
  // The opacity it is drawn at in its present state.
  double drawnOpacity() const { return ControlActionStyle::opacity(isEnabled(), isDown()); }

  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::Button; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool prominent_;
  std::string symbol_;
};

// The page's main action: a prominent button with a symbol before its title.
class ControlPrimaryAction : public ControlActionButton {
  Q_OBJECT
 public:
  ControlPrimaryAction(const QString& title, std::string symbol, std::function<void()> action,
                       QWidget* parent = nullptr);
};

}  // namespace olvani
