#include "setup/Permissions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "setup/ScreenWidgets.h"

namespace tg::setup {

Permissions::Permissions(AppContext& context, Storyboard& storyboard)
    : Screen(context, storyboard) {
  titlePermissions = new QLabel;
  titlePermissions->setObjectName("titlePermissions");
  titlePermissions->setAlignment(Qt::AlignCenter);
  setTitleFont(titlePermissions);
  messagePermissions = new QLabel;
  messagePermissions->setObjectName("messagePermissions");
  messagePermissions->setWordWrap(true);
  messagePermissions->setAlignment(Qt::AlignCenter);
  buttonContinue = newMainButton("buttonContinue");
  exitButton = newExitButton();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(60, 50, 60, 24);
  layout->setSpacing(16);
  layout->addWidget(titlePermissions);
  layout->addWidget(messagePermissions);
  layout->addWidget(buttonContinue);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonContinue, &QPushButton::clicked, this, &Permissions::continueBtn);
  connect(exitButton, &QPushButton::clicked, this, &Permissions::exitBtn);
}

void Permissions::viewDidLoad() {
  titlePermissions->setText(qtTrId("titlePermissions"));
  messagePermissions->setText(qtTrId("messagePermissions"));
  buttonContinue->setText(qtTrId("buttonContinue"));
  exitButton->setText(qtTrId("buttonExit"));
}

void Permissions::continueBtn() {
  context_.exitProcess(0);
}
void Permissions::exitBtn() {
  context_.exitProcess(0);
}

}  // namespace tg::setup
