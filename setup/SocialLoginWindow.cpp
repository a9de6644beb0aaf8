#include "setup/SocialLoginWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/endpoints.h"
#include "setup/MessageBox.h"
#include "setup/ScreenWidgets.h"

namespace tg::setup {

namespace {

bool is(const std::optional<std::string>& value, const char* text) {
  return value && *value == text;
}

}  // namespace

SocialLoginWindow::SocialLoginWindow(AppContext& context, Storyboard& storyboard)
    : Screen(context, storyboard) {
  SocialLoginEmail = new QLabel;
  SocialLoginEmail->setObjectName("SocialLoginEmail");
  SocialLoginEmail->setWordWrap(true);
  SocialLoginEmail->setAlignment(Qt::AlignCenter);
  QFont labelFont = SocialLoginEmail->font();
  labelFont.setPointSize(13);
  SocialLoginEmail->setFont(labelFont);
  EmailField = new QLineEdit;
  EmailField->setObjectName("EmailField");
  EmailField->setMinimumHeight(32);
  buttonContinue = newMainButton("buttonContinue");
  exitButton = newExitButton();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(70, 80, 70, 24);
  layout->setSpacing(14);
  layout->addWidget(SocialLoginEmail);
  layout->addWidget(EmailField);
  layout->addWidget(buttonContinue);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonContinue, &QPushButton::clicked, this, &SocialLoginWindow::ContinueBtn);
  connect(exitButton, &QPushButton::clicked, this, &Screen::ExitBtn);
}

void SocialLoginWindow::receive(const Handover& h) {
  if (h.SocialAccountType) SocialAccountType = *h.SocialAccountType;
}

void SocialLoginWindow::viewDidLoad() {
  buttonContinue->setText(qtTrId("buttonContinue"));
  setPlaceholder(EmailField, qtTrId("inputEmail"));
  SocialLoginEmail->setText(qtTrId("messageSocialLogin1") + QLatin1Char(' ') + SocialAccountType +
                            QLatin1Char(' ') + qtTrId("messageSocialLogin2"));
  exitButton->setText(qtTrId("buttonExit"));
}

Handover SocialLoginWindow::prepareForSegue(const QString& identifier) const {
  Handover h;
  if (identifier == QLatin1String("SocialLoginToSettings")) {
    h.FirstName = FirstName;
    h.UUID = UUID;
    h.UserID = UserID;
    h.AccessToken = AccessToken;
  } else if (identifier == QLatin1String("SocialLoginToSetup")) {
    h.NewSocialLogin = true;
    h.UUID = UUID;
    h.UserID = UserID;
    h.AccessToken = AccessToken;
  }
  return h;
}

void SocialLoginWindow::ContinueBtn() {
  Email = EmailField->text();
  if (Email.isEmpty()) {
    showAlert(qtTrId("messageEmailEmpty"));
    return;
  }
  if (!checkNetwork()) {
    showAlert(qtTrId("messageNoInternetError"));
    return;
  }
  UUID = computeDeviceUUID();
  const auto envelope =
      sendScreenRequest(tg::endpoints::kPcSocialLoginAuth, {{"email", Email.toStdString()},
                                                            {"uuid", UUID.toStdString()},
                                                            {"login_request", "RQ"},
                                                            {"system", "MacOS"},
                                                            {"role", "C"}});
  if (is(envelope.status, "failure")) {
    print(envelope.errorMessage.value_or(""));
    print(envelope.errorCode ? std::to_string(*envelope.errorCode) : std::string());
    const std::int64_t code = envelope.errorCode.value_or(0);
    if (envelope.errorCode && code == -101) {
      showAlert(qtTrId("messageUnknownSocial"));
    } else if (envelope.errorCode && code == -102) {
      showAlert(qtTrId("messageNotAllowedtoLogin"));
    } else if (envelope.errorCode && (code == -201 || code == -202)) {
      showAlert(qtTrId("messageDatabaseError"));
    } else {
      showAlert(qtTrId("messageServerError"));
    }
  } else if (is(envelope.status, "success")) {
    const AccountPayload payload = envelope.data.value_or(AccountPayload{});
    UserID = payload.userID.value_or(0);
    DeviceStatus = QString::fromStdString(payload.status.value_or(""));
    print(std::to_string(UserID));
    print(DeviceStatus.toStdString());
    if (DeviceStatus == QLatin1String("true")) {
      ask(false);
    } else if (DeviceStatus == QLatin1String("new device")) {
      print("got a new device");
      ask(true);
    }
  }
}

void SocialLoginWindow::ask(bool newDevice) {
  QWidget* window = presentingWindow();
  if (window == nullptr) return;
  QPointer<SocialLoginWindow> self(this);
  QPointer<QWidget> sheetWindow(window);
  context_.messageBox.present(window,
                              {qtTrId("messageAuthLogin"),
                               MessageBox::Style::Informational,
                               {qtTrId("buttonOkay"), qtTrId("buttonCancel")}},
                              [self, sheetWindow, newDevice](int response) {
                                if (!self) return;
                                if (newDevice) {
                                  self->completeNewDevice(sheetWindow, response);
                                } else {
                                  self->completeKnownDevice(sheetWindow, response);
                                }
                              });
}

ScreenEnvelope<AccountPayload> SocialLoginWindow::sendCompletion(bool newDevice) {
  nlohmann::json members = {
      {"user_id", UserID}, {"uuid", UUID.toStdString()}, {"role", "C"}, {"system", "MacOS"}};
  if (newDevice) members["type"] = "login";
  auto envelope = sendScreenRequest(tg::endpoints::kSocialReg, members);
  if (is(envelope.status, "success")) {
    const AccountPayload payload = envelope.data.value_or(AccountPayload{});
    FirstName = QString::fromStdString(payload.userFirstname.value_or(""));
    AccessToken = QString::fromStdString(payload.accessToken.value_or(""));
    rememberSecret(AccessToken);
  }
  return envelope;
}

void SocialLoginWindow::reportCompletionFailure(const ScreenEnvelope<AccountPayload>& envelope) {
  const std::string message = envelope.errorMessage.value_or("");
  if (message == "not allowed") {
    showAlert(qtTrId("messageNotAllowedtoLogin"));
  } else if (message == "child max reached") {
    showAlert(qtTrId("messageTooManyDevices"));
  } else if (message == "not authorized") {
    showAlert(qtTrId("messageAuthLogin"));
  } else if (envelope.errorCode && *envelope.errorCode == 204) {
    showAlert(qtTrId("messageDatabaseError"));
  } else {
    showAlert(qtTrId("messageUnknownError"));
  }
}

void SocialLoginWindow::completeKnownDevice(QWidget* window, int response) {
  if (response == 1) {
    if (window != nullptr) window->close();
    return;
  }
  if (response != 0) return;
  const auto envelope = sendCompletion(false);
  if (is(envelope.status, "success")) {
    performSegue(QStringLiteral("SocialLoginToSettings"));
  } else if (is(envelope.status, "failure")) {
    reportCompletionFailure(envelope);
  } else {
    showAlert(qtTrId("messageServerConnectionError"));
    if (window != nullptr) window->close();
  }
}

void SocialLoginWindow::completeNewDevice(QWidget* window, int response) {
  if (response == 0) {
    const auto envelope = sendCompletion(true);
    if (is(envelope.status, "success")) {
      performSegue(QStringLiteral("SocialLoginToSetup"));
    } else if (is(envelope.status, "failure")) {
      reportCompletionFailure(envelope);
    } else {
      showAlert(qtTrId("messageServerConnectionError"));
      if (window != nullptr) window->close();
    }
    return;
  }
  if (response != 1) return;
  if (window != nullptr) window->close();
  (void)sendCompletion(true);
  sendUnreadRequest(tg::endpoints::kDeleteDevice, {{"uuid", UUID.toStdString()},
                                                   {"userId", UserID},
                                                   {"accessToken", AccessToken.toStdString()}});
}

}  // namespace tg::setup
