#include "setup/EmailLogin.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/endpoints.h"
#include "setup/ScreenWidgets.h"

namespace tg::setup {

EmailLogin::EmailLogin(AppContext& context, Storyboard& storyboard) : Screen(context, storyboard) {
  titleEmailLogin = new QLabel;
  titleEmailLogin->setObjectName("titleEmailLogin");
  titleEmailLogin->setAlignment(Qt::AlignCenter);
  titleEmailLogin->setWordWrap(true);
  setTitleFont(titleEmailLogin);
  EmailField = new QLineEdit;
  EmailField->setObjectName("EmailField");
  PasswordField = new QLineEdit;
  PasswordField->setObjectName("PasswordField");
  PasswordField->setEchoMode(QLineEdit::Password);
  buttonLogin = newMainButton("buttonLogin");
  ForgotPWButton = new QPushButton;
  ForgotPWButton->setObjectName("ForgotPW");
  ForgotPWButton->setFlat(true);
  textOr = new QLabel;
  textOr->setObjectName("textOr");
  textOr->setAlignment(Qt::AlignCenter);
  buttonCreateAccount = new QPushButton;
  buttonCreateAccount->setObjectName("buttonCreateAccount");
  buttonCreateAccount->setMinimumHeight(40);
  exitButton = newExitButton();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(70, 50, 70, 24);
  layout->setSpacing(12);
  layout->addWidget(titleEmailLogin);
  layout->addSpacing(16);
  for (QLineEdit* f : {EmailField, PasswordField}) {
    f->setMinimumHeight(32);
    layout->addWidget(f);
  }
  layout->addWidget(buttonLogin);
  layout->addWidget(ForgotPWButton, 0, Qt::AlignCenter);
  layout->addSpacing(8);
  layout->addWidget(textOr);
  layout->addWidget(buttonCreateAccount);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonLogin, &QPushButton::clicked, this, &EmailLogin::EmailLoginBtn);
  connect(buttonCreateAccount, &QPushButton::clicked, this, &EmailLogin::CreateAccountBtn);
  connect(ForgotPWButton, &QPushButton::clicked, this, &EmailLogin::ForgotPW);
  connect(exitButton, &QPushButton::clicked, this, &Screen::ExitBtn);
}

void EmailLogin::viewDidLoad() {
  titleEmailLogin->setText(qtTrId("titleEmailLogin"));
  buttonCreateAccount->setText(qtTrId("buttonCreateAnAccount"));
  textOr->setText(qtTrId("textOr"));
  buttonLogin->setText(qtTrId("buttonLogin"));
  setPlaceholder(EmailField, qtTrId("inputEmail"));
  setPlaceholder(PasswordField, qtTrId("inputPassword"));
  QFont underlined = ForgotPWButton->font();
  underlined.setUnderline(true);
  ForgotPWButton->setFont(underlined);
  ForgotPWButton->setText(qtTrId("buttonForgotPW"));
  exitButton->setText(qtTrId("buttonExit"));
}

Handover EmailLogin::prepareForSegue(const QString& identifier) const {
  Handover h;
  if (identifier == QLatin1String("Setup")) {
    h.UUID = UUID;
    h.NewSocialLogin = false;
    h.UserID = UserID;
    h.AccessToken = AccessToken;
  } else if (identifier == QLatin1String("Settings")) {
    h.FirstName = FirstName;
    h.UUID = UUID;
    h.UserID = UserID;
    h.AccessToken = AccessToken;
  }
  return h;
}

void EmailLogin::EmailLoginBtn() {
  buttonLogin->setText(qtTrId("buttonLoggingIn"));
  UUID = computeDeviceUUID();
  print(UUID.toStdString());
  const QString email = EmailField->text();
  const QString password = PasswordField->text();
  rememberSecret(password);
  auto idle = [this] { buttonLogin->setText(qtTrId("buttonLogin")); };
  if (!checkNetwork()) {
    showAlert(qtTrId("messageNoInternetError"));
    idle();
    return;
  }
  if (email.isEmpty() || password.isEmpty()) {
    showAlert(qtTrId("messageUserPasswordEmpty"));
    idle();
    return;
  }
  const auto envelope =
      sendScreenRequest(tg::endpoints::kGetInfo, {{"username", email.toStdString()},
                                                  {"password", password.toStdString()},
                                                  {"uuid", UUID.toStdString()},
                                                  {"role", "C"},
                                                  {"system", "MacOS"}});
  if (envelope.status == std::optional<std::string>("failure")) {
    idle();
    const std::string message = envelope.errorMessage.value_or("");
    print(message);
    if (message == "wp_login_failed" || message == "authentication_failed") {
      print("oh no, login failed...");
      showAlert(qtTrId("messageUserPasswordError"));
    } else if (message == "not allowed") {
      showAlert(qtTrId("messageNotAllowedtoLogin"));
    } else if (message == "child max reached") {
      showAlert(qtTrId("messageTooManyDevices"));
    } else {
      showAlert(qtTrId("messageServerError"));
    }
  } else if (envelope.status == std::optional<std::string>("success")) {
    const AccountPayload payload = envelope.data.value_or(AccountPayload{});
    UserID = payload.userID.value_or(0);
    FirstName = QString::fromStdString(payload.userFirstname.value_or(""));
    AccessToken = QString::fromStdString(payload.accessToken.value_or(""));
    deviceName = QString::fromStdString(payload.deviceName.value_or(""));
    print(std::to_string(UserID));
    print(FirstName.toStdString());
    print(UUID.toStdString());
    if (!deviceName.isEmpty()) {
      print("uuid registered");
      performSegue(QStringLiteral("Settings"));
    } else {
      print("uuid not registered");
      performSegue(QStringLiteral("Setup"));
    }
  } else {
    showAlert(qtTrId("messageServerConnectionError"));
    idle();
  }
}

void EmailLogin::CreateAccountBtn() {
  checkDeviceForRegistration(QStringLiteral("EmailRegister"));
}

void EmailLogin::ForgotPW() {
  openWebPage(QString());
}

}  // namespace tg::setup
