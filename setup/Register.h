// Creating a Tallyguard account for the parent, with this Mac's UUID.
#pragma once

#include "setup/Screen.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tg::setup {

// Whether the password and its confirmation are the same text under Unicode canonical
// equivalence (a precomposed letter equals the letter with a combining accent).
[[nodiscard]] bool passwordsMatch(const QString& password, const QString& confirmation);

class Register : public Screen {
  Q_OBJECT

 public:
  Register(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;
  [[nodiscard]] Handover prepareForSegue(const QString& identifier) const override;

  QLineEdit* RegFirstName;
  QLineEdit* RegLastName;
  QLineEdit* RegEmail;
  QLineEdit* RegPassword;
  QLineEdit* RegConfirmPassword;
  QLabel* titleRegister;
  QPushButton* buttonCreateAccount;
  QPushButton* exitButton;

  std::int64_t UserID = 0;
  QString UserFirstName;
  QString AccessToken;

 public slots:
  void RegCreateAccount();
};

}  // namespace tg::setup
