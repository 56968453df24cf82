/*
 * Turns a ShellAlert into a modal Qt message box and maps the clicked button back to its position
 * in the alert's list.
 */
#include "shared/shell/ShellAlert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace olvani {

AlertPresenter qtAlertPresenter() {
  return [](const ShellAlert& alert) {
    QMessageBox box;
    box.setIcon(QMessageBox::NoIcon);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
      // The roles keep the order of the list, the first as the default answer.
      auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
      buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[i]), role));
    }
    if (buttons.empty()) {
      // Joining the list keeps front() below valid, and a click on OK answers 0.
      buttons.push_back(box.addButton(QMessageBox::Ok));
    }
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    // With two buttons, Qt treats the sole reject button as the escape button, so pressing Escape
    // answers 1.
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return -1;
  };
}

}  // namespace olvani
