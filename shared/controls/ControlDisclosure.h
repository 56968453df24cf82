// A collapsible section: a full-width header row with a chevron and the title, and below it,
// 14 apart and only while expanded, the content. It starts collapsed each time it is made.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include "shared/controls/ControlAccessibility.h"

namespace olvani {

class ControlDisclosureHeader : public QAbstractButton, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr double chevronFrame = 13;
  static constexpr double spacing = 10;
  static constexpr double verticalPadding = 8;
  // The corners of the focus ring around the whole row.
  static constexpr double focusRadius = 6;

  explicit ControlDisclosureHeader(const QString& title, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setExpanded(bool expanded);
  bool expanded() const { return expanded_; }
  // The chevron's symbol name: "chevron.down" while expanded, else "chevron.right".
  const char* chevron() const { return expanded_ ? "chevron.down" : "chevron.right"; }

  QSize sizeHint() const override;
  QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
  void addAccessibleState(QAccessible::State& state) const override;
  // "Expanded" or "Collapsed", looked up.
  QString accessibleValue() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool expanded_ = false;
};

class ControlDisclosure : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  static constexpr int contentSpacing = 14;

  // Takes content into this disclosure's widget tree.
  ControlDisclosure(const QString& title, QWidget* content, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  bool expanded() const { return header_->expanded(); }
  ControlDisclosureHeader* header() const { return header_; }
  QWidget* content() const { return content_; }

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }

 private:
  void toggle();

  ControlDisclosureHeader* header_;
  QWidget* body_;
  QWidget* content_;
};

}  // namespace olvani
