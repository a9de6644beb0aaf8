// The reminder of the permission the parent grants once the application has quit.
#pragma once

#include "setup/Screen.h"

class QLabel;
class QPushButton;

namespace tg::setup {

class Permissions : public Screen {
  Q_OBJECT

 public:
  Permissions(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;

  QLabel* titlePermissions;
  QLabel* messagePermissions;
  QPushButton* buttonContinue;
  QPushButton* exitButton;

 public slots:
  void continueBtn();
  void exitBtn();
};

}  // namespace tg::setup
