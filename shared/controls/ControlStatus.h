// The status capsule: a symbol and a title, green while active, on a faint capsule.
#pragma once

#include <QString>
#include <QWidget>
#include <string>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlStatus : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr double horizontalPadding = 12;
  static constexpr double verticalPadding = 7;

  ControlStatus(const QString& title, std::string symbol, bool active, QWidget* parent = nullptr);

  void set(const QString& title, std::string symbol, bool active);
  QString title() const { return title_; }
  const std::string& symbol() const { return symbol_; }
  bool active() const { return active_; }
  // The colour of the symbol and title now.
  QColor foreground() const;

  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
  std::string symbol_;
  bool active_;
};

}  // namespace olvani
