#include "setup/Complete.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "setup/ScreenWidgets.h"

namespace tg::setup {

Complete::Complete(AppContext& context, Storyboard& storyboard) : Screen(context, storyboard) {
  titleComplete = new QLabel;
  titleComplete->setObjectName("titleComplete");
  titleComplete->setAlignment(Qt::AlignCenter);
  setTitleFont(titleComplete);
  textSuccess = new QLabel;
  textSuccess->setObjectName("textSuccess");
  textSuccess->setAlignment(Qt::AlignCenter);
  textSuccess->setWordWrap(true);
  finishMessage = new QLabel;
  finishMessage->setObjectName("finishMessage");
  finishMessage->setWordWrap(true);
  finishMessage->setAlignment(Qt::AlignCenter);
  buttonFinish = newMainButton("buttonFinish");
  exitButton = newExitButton();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(60, 50, 60, 24);
  layout->setSpacing(14);
  layout->addWidget(titleComplete);
  layout->addWidget(textSuccess);
  layout->addSpacing(10);
  layout->addWidget(finishMessage);
  layout->addSpacing(10);
  layout->addWidget(buttonFinish);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonFinish, &QPushButton::clicked, this, &Complete::FinishBtn);
  connect(exitButton, &QPushButton::clicked, this, &Screen::ExitBtn);
}

void Complete::receive(const Handover& h) {
  if (h.FinishMessage) FinishMessage = *h.FinishMessage;
}

void Complete::viewDidLoad() {
  finishMessage->setText(FinishMessage);
  titleComplete->setText(qtTrId("titleFinish"));
  textSuccess->setText(qtTrId("textSuccess"));
  buttonFinish->setText(qtTrId("buttonFinish"));
  exitButton->setText(qtTrId("buttonExit"));
}

void Complete::FinishBtn() {
  // The permissions screen follows the finishing text of a connected Mac, in whatever language
  // it was shown; the texts of removal, of a change of account and of a failed setup quit.
  if (FinishMessage == qtTrId("textFinishMessageInstall")) {
    performSegue(QStringLiteral("FinishToPermission"));
  } else {
    context_.exitProcess(0);
  }
}

}  // namespace tg::setup
