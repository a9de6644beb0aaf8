// Signing a parent in with the e-mail address and password of a Tallyguard account.
#pragma once

#include "setup/Screen.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tg::setup {

class EmailLogin : public Screen {
  Q_OBJECT

 public:
  EmailLogin(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;
  [[nodiscard]] Handover prepareForSegue(const QString& identifier) const override;

  QLineEdit* EmailField;
  QLineEdit* PasswordField;
  QPushButton* ForgotPWButton;  // objectName "ForgotPW"
  QLabel* titleEmailLogin;
  QPushButton* buttonLogin;
  QLabel* textOr;
  QPushButton* buttonCreateAccount;
  QPushButton* exitButton;

  std::int64_t UserID = 0;
  QString FirstName;
  QString AccessToken;
  QString deviceName;
  bool NewSocialLogin = false;

 public slots:
  void EmailLoginBtn();
  void CreateAccountBtn();
  void ForgotPW();
};

}  // namespace tg::setup
