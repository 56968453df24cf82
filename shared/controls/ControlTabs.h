// The tab bar: one tab per title, sharing the bar's width, on the panel surface. The selection
// belongs to the caller; pressing a tab reports it and shows it selected at once.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlTabButton : public QAbstractButton, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr double verticalPadding = 11;
  static constexpr double spacing = 7;
  static constexpr double radius = 13;

  ControlTabButton(const QString& title, std::string symbol, QWidget* parent = nullptr);

  void setSelected(bool selected);
  bool selected() const { return selected_; }
  const std::string& symbol() const { return symbol_; }

  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::PageTab; }
  void addAccessibleState(QAccessible::State& state) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  bool selected_ = false;
};

class ControlTabs : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr double padding = 5;
  static constexpr double spacing = 4;

  // A title without a symbol of its own (a shorter or unknown symbol list) shows its title
  // alone.
  ControlTabs(const std::vector<QString>& titles, const std::vector<std::string>& symbols, QWidget* parent = nullptr);

  // Shows index as selected; an index that matches no tab leaves none selected.
  void setSelection(int index);
  int selection() const { return selection_; }
  const std::vector<ControlTabButton*>& tabs() const { return tabs_; }

  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::PageTabList; }

 signals:
  // A tab was pressed; the selection is already index.
  void selectionChanged(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<ControlTabButton*> tabs_;
  int selection_ = -1;
};

}  // namespace olvani
