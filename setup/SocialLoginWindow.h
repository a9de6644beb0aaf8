// Signing in with the e-mail address of a Google, Facebook or Apple account: the service checks
// the address, the parent confirms the sign-in, and a second request completes it.
#pragma once

#include "setup/Screen.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tg::setup {

class SocialLoginWindow : public Screen {
  Q_OBJECT

 public:
  SocialLoginWindow(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;
  void receive(const Handover& handover) override;
  [[nodiscard]] Handover prepareForSegue(const QString& identifier) const override;

  QLineEdit* EmailField;
  QLabel* SocialLoginEmail;
  QPushButton* buttonContinue;
  QPushButton* exitButton;

  QString Email;
  std::int64_t UserID = 0;
  QString FirstName;
  QString AccessToken;
  QString DeviceStatus;
  QString SocialAccountType;
  bool NewSocialLogin = true;

 public slots:
  void ContinueBtn();

 private:
  // The question; the completion gets the window it was shown on and the button pressed.
  void ask(bool newDevice);
  void completeKnownDevice(QWidget* window, int response);
  void completeNewDevice(QWidget* window, int response);
  // The socialReg request; true when it succeeded (first name and token taken over).
  ScreenEnvelope<AccountPayload> sendCompletion(bool newDevice);
  void reportCompletionFailure(const ScreenEnvelope<AccountPayload>& envelope);
};

}  // namespace tg::setup
