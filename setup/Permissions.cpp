#include "setup/Permissions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/layout.h"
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
  messageProfile = new QLabel;
  messageProfile->setObjectName("messageProfile");
  messageProfile->setWordWrap(true);
  messageProfile->setAlignment(Qt::AlignCenter);
  buttonOpenProfile = new QPushButton;
  buttonOpenProfile->setObjectName("buttonOpenProfile");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(60, 50, 60, 24);
  layout->setSpacing(16);
  layout->addWidget(titlePermissions);
  layout->addWidget(messagePermissions);
  layout->addWidget(messageProfile);
  layout->addWidget(buttonOpenProfile, 0, Qt::AlignCenter);
  layout->addWidget(buttonContinue);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonContinue, &QPushButton::clicked, this, &Permissions::continueBtn);
  connect(exitButton, &QPushButton::clicked, this, &Permissions::exitBtn);
  connect(buttonOpenProfile, &QPushButton::clicked, this, &Permissions::openProfileBtn);
}

void Permissions::viewDidLoad() {
  titlePermissions->setText(qtTrId("titlePermissions"));
  messagePermissions->setText(qtTrId("messagePermissions"));
  buttonContinue->setText(qtTrId("buttonContinue"));
  exitButton->setText(qtTrId("buttonExit"));
  messageProfile->setText(qtTrId("messageProfile"));
  buttonOpenProfile->setText(qtTrId("buttonOpenProfile"));
}

void Permissions::openProfileBtn() {
  const auto profile = context_.system.layout.path(paths::kProtectionProfile);
  (void)context_.system.commands.runProgram("open", {profile.string()});
}

void Permissions::continueBtn() {
  context_.exitProcess(0);
}
void Permissions::exitBtn() {
  context_.exitProcess(0);
}

}  // namespace tg::setup
