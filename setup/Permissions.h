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
  // The browser protection: the configuration profile the parent approves in System Settings.
  QLabel* messageProfile;
  QPushButton* buttonOpenProfile;

 public slots:
  void continueBtn();
  // Opens the profile, which macOS then lists in System Settings for an administrator to approve.
  void openProfileBtn();
  void exitBtn();
};

}  // namespace tg::setup
