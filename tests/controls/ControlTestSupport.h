// Helpers for the tests of the control kit and the controls window: finding widgets by their
// accessible name, pressing them as assistive technology does, and drawing them.
#pragma once

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCoreApplication>
#include <QImage>
#include <QWidget>

namespace olvani::testing {

// The visible widget of type T under root whose accessible name is name, or null.
template <typename T = QWidget>
T* findNamed(QWidget* root, const QString& name) {
  for (T* widget : root->findChildren<T*>()) {
    if (widget->accessibleName() == name && widget->isVisibleTo(root)) return widget;
  }
  return nullptr;
}

// Presses a control the way assistive technology does: through its accessible action.
inline bool pressAccessibly(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  if (!accessible || !accessible->actionInterface()) return false;
  QAccessibleActionInterface* actions = accessible->actionInterface();
  QStringList names = actions->actionNames();
  for (const QString& action :
       {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}) {
    if (names.contains(action)) {
      actions->doAction(action);
      return true;
    }
  }
  return false;
}

// Lays out now what waits to be laid out: layouts, and scroll areas showing or hiding their
// bars, ask for it through posted events.
inline void settleLayouts() {
  for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents();
}

// The widget drawn into an image of its size at the given pixel ratio, over white, once its
// layouts are settled.
inline QImage render(QWidget* widget, double pixelRatio = 1.0) {
  settleLayouts();
  QSize size = widget->size() * pixelRatio;
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(pixelRatio);
  image.fill(Qt::white);
  // Without the window background a top-level widget would get: the kit draws its own.
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

}  // namespace olvani::testing
