// The window's header: the mark, the product name over the role, and the version at the
// trailing edge; one accessible element that reads all three.
#pragma once

#include <QString>
#include <QWidget>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlHeader : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr double markSide = 40;
  static constexpr double spacing = 10;
  static constexpr double titleSpacing = 2;
  static constexpr double spacerMinimum = 8;

  explicit ControlHeader(const QString& role, QWidget* parent = nullptr);

  QString role() const { return role_; }
  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString role_;
  QString version_;
};

}  // namespace olvani
