// The end screen: how the installation or the removal went, and what happens next.
#pragma once

#include "setup/Screen.h"

class QLabel;
class QPushButton;

namespace tg::setup {

class Complete : public Screen {
  Q_OBJECT

 public:
  Complete(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;
  void receive(const Handover& handover) override;

  QLabel* titleComplete;
  QLabel* textSuccess;
  QLabel* finishMessage;
  QPushButton* buttonFinish;
  QPushButton* exitButton;

  QString FinishMessage;

 public slots:
  void FinishBtn();
};

}  // namespace tg::setup
