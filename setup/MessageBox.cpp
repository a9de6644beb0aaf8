#include "setup/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace tg::setup {

void QtMessageBox::present(QWidget* window, const Alert& alert, Completion completion) {
  auto* box = new QMessageBox(window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(alert.message);
  switch (alert.style) {
    case Style::Critical:
      box->setIcon(QMessageBox::Critical);
      break;
    case Style::Informational:
      box->setIcon(QMessageBox::Information);
      break;
    case Style::ApplicationIcon:
      box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
      break;
  }
  QList<QAbstractButton*> buttons;
  if (alert.buttons.isEmpty()) {
    buttons.append(box->addButton(QMessageBox::Ok));
  } else {
    for (int i = 0; i < alert.buttons.size(); ++i) {
      buttons.append(box->addButton(alert.buttons[i],
                                    i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
  }
  // Window-modal: on macOS a sheet on the window, elsewhere a dialog that blocks only it.
  box->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [completion, buttons](QAbstractButton* button) {
                     if (completion) completion(static_cast<int>(buttons.indexOf(button)));
                   });
  box->open();
}

}  // namespace tg::setup
