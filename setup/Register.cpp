#include "setup/Register.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/endpoints.h"
#include "setup/ScreenWidgets.h"

namespace tg::setup {

bool passwordsMatch(const QString& password, const QString& confirmation) {
  return password.normalized(QString::NormalizationForm_C) ==
         confirmation.normalized(QString::NormalizationForm_C);
}

Register::Register(AppContext& context, Storyboard& storyboard) : Screen(context, storyboard) {
  titleRegister = new QLabel;
  titleRegister->setObjectName("titleRegister");
  titleRegister->setAlignment(Qt::AlignCenter);
  titleRegister->setWordWrap(true);
  setTitleFont(titleRegister);
  auto field = [](const char* name) {
    auto* f = new QLineEdit;
    f->setObjectName(name);
    f->setMinimumHeight(32);
    return f;
  };
  RegFirstName = field("RegFirstName");
  RegLastName = field("RegLastName");
  RegEmail = field("RegEmail");
  RegPassword = field("RegPassword");
  RegPassword->setEchoMode(QLineEdit::Password);
  RegConfirmPassword = field("RegConfirmPassword");
  RegConfirmPassword->setEchoMode(QLineEdit::Password);
  buttonCreateAccount = newMainButton("buttonCreateAccount");
  exitButton = newExitButton();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(70, 40, 70, 24);
  layout->setSpacing(12);
  layout->addWidget(titleRegister);
  layout->addSpacing(12);
  for (QLineEdit* f : {RegFirstName, RegLastName, RegEmail, RegPassword, RegConfirmPassword}) {
    layout->addWidget(f);
  }
  layout->addSpacing(8);
  layout->addWidget(buttonCreateAccount);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonCreateAccount, &QPushButton::clicked, this, &Register::RegCreateAccount);
  connect(exitButton, &QPushButton::clicked, this, &Screen::ExitBtn);
}

void Register::viewDidLoad() {
  titleRegister->setText(qtTrId("titleRegister"));
  buttonCreateAccount->setText(qtTrId("buttonCreateAccount"));
  setPlaceholder(RegFirstName, qtTrId("inputFName"));
  setPlaceholder(RegLastName, qtTrId("inputLName"));
  setPlaceholder(RegEmail, qtTrId("inputEmail"));
  setPlaceholder(RegPassword, qtTrId("inputPassword"));
  setPlaceholder(RegConfirmPassword, qtTrId("inputConfirmPW"));
  exitButton->setText(qtTrId("buttonExit"));
}

Handover Register::prepareForSegue(const QString& identifier) const {
  Handover h;
  if (identifier == QLatin1String("RegisterToSetup")) {
    h.UUID = UUID;
    h.NewSocialLogin = false;
    h.UserID = UserID;
    h.AccessToken = AccessToken;
  }
  return h;
}

void Register::RegCreateAccount() {
  const QString firstName = RegFirstName->text();
  const QString lastName = RegLastName->text();
  const QString email = RegEmail->text();
  const QString password = RegPassword->text();
  const QString confirmation = RegConfirmPassword->text();
  rememberSecret(password);
  rememberSecret(confirmation);
  if (firstName.isEmpty() || lastName.isEmpty() || email.isEmpty() || password.isEmpty() ||
      confirmation.isEmpty()) {
    showAlert(qtTrId("messageEmptyError"));
    return;
  }
  if (!passwordsMatch(password, confirmation)) {
    showAlert(qtTrId("messagePasswordError"));
    return;
  }
  if (!checkNetwork()) {
    showAlert(qtTrId("messageNoInternetError"));
    return;
  }
  UUID = computeDeviceUUID();
  const auto envelope =
      sendScreenRequest(tg::endpoints::kRegister, {{"firstname", firstName.toStdString()},
                                                   {"lastname", lastName.toStdString()},
                                                   {"password", password.toStdString()},
                                                   {"email", email.toStdString()},
                                                   {"uuid", UUID.toStdString()},
                                                   {"role", "C"},
                                                   {"system", "MacOS"}});
  if (envelope.status == std::optional<std::string>("success")) {
    const AccountPayload payload = envelope.data.value_or(AccountPayload{});
    UserID = payload.userID.value_or(0);
    UserFirstName = QString::fromStdString(payload.userFirstname.value_or(""));
    AccessToken = QString::fromStdString(payload.accessToken.value_or(""));
    performSegue(QStringLiteral("RegisterToSetup"));
  } else if (envelope.status == std::optional<std::string>("failure")) {
    print(envelope.errorMessage.value_or(""));
    showAlert(envelope.errorMessage == std::optional<std::string>("Email not valid.")
                  ? qtTrId("messageInvalidEmail")
                  : qtTrId("messageRegError"));
  } else {
    showAlert(qtTrId("messageServerError"));
  }
}

}  // namespace tg::setup
