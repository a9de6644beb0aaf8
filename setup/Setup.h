// Naming the child and the device and registering the device with the service.
#pragma once

#include "setup/Screen.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tg::setup {

// The first character (one grapheme) capitalized by the word-capitalization rule, the rest
// unchanged: anna -> Anna, anna-lena -> Anna-lena, aNNA -> ANNA.
[[nodiscard]] QString capitalizeFirstCharacter(const QString& name);

class Setup : public Screen {
  Q_OBJECT

 public:
  Setup(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;
  void receive(const Handover& handover) override;
  [[nodiscard]] Handover prepareForSegue(const QString& identifier) const override;

  QLineEdit* NamePC;
  QLineEdit* NameChild;
  QLabel* titleSetup;
  QLabel* textChildName;
  QLabel* textDeviceName;
  QPushButton* buttonContinue;
  QPushButton* exitButton;

  std::int64_t UserID = 0;
  QString AccessToken;
  bool NewSocialLogin = false;
  QString FinishMessage;

 public slots:
  void SetupBtn();
};

}  // namespace tg::setup
