#include "setup/SettingsRedo.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/endpoints.h"
#include "setup/MessageBox.h"
#include "setup/ScreenWidgets.h"

namespace tg::setup {

QString greeting(const QString& welcome, const QString& firstName) {
  // A full-width mark (the Chinese comma) carries its own space.
  const bool fullWidthEnd =
      !welcome.isEmpty() && ((welcome.back() >= QChar(0x3000) && welcome.back() <= QChar(0x303F)) ||
                             (welcome.back() >= QChar(0xFF00) && welcome.back() <= QChar(0xFF65)));
  return fullWidthEnd ? welcome + firstName : welcome + QLatin1Char(' ') + firstName;
}

SettingsRedo::SettingsRedo(AppContext& context, Storyboard& storyboard)
    : Screen(context, storyboard) {
  titleSettings = new QLabel;
  titleSettings->setObjectName("titleSettings");
  titleSettings->setAlignment(Qt::AlignCenter);
  setTitleFont(titleSettings);
  WelcomeName = new QLabel;
  WelcomeName->setObjectName("WelcomeName");
  WelcomeName->setAlignment(Qt::AlignCenter);
  WelcomeName->setWordWrap(true);
  QFont welcomeFont = WelcomeName->font();
  welcomeFont.setPointSize(14);
  WelcomeName->setFont(welcomeFont);
  auto button = [](const char* name) {
    auto* b = new QPushButton;
    b->setObjectName(name);
    b->setMinimumHeight(40);
    return b;
  };
  buttonRemove = button("buttonRemove");
  buttonAccount = button("buttonAccount");
  buttonLanguage = button("buttonLanguage");
  exitButton = newExitButton();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(60, 50, 60, 24);
  layout->setSpacing(14);
  layout->addWidget(titleSettings);
  layout->addWidget(WelcomeName);
  layout->addSpacing(20);
  layout->addWidget(buttonRemove);
  layout->addWidget(buttonAccount);
  layout->addWidget(buttonLanguage);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonRemove, &QPushButton::clicked, this, &SettingsRedo::RemoveTGBtn);
  connect(buttonAccount, &QPushButton::clicked, this, &SettingsRedo::ChangeAccountBtn);
  connect(buttonLanguage, &QPushButton::clicked, this, &SettingsRedo::ChangeLanguageBtn);
  connect(exitButton, &QPushButton::clicked, this, &Screen::ExitBtn);
}

void SettingsRedo::receive(const Handover& h) {
  if (h.FirstName) FirstName = *h.FirstName;
  if (h.UUID) UUID = *h.UUID;
  if (h.UserID) UserID = *h.UserID;
  if (h.AccessToken) {
    AccessToken = *h.AccessToken;
    rememberSecret(AccessToken);
  }
}

void SettingsRedo::viewDidLoad() {
  print("FirstName is: " + FirstName.toStdString());
  WelcomeName->setText(greeting(qtTrId("textWelcomeUser"), FirstName));
  buttonRemove->setText(qtTrId("buttonRemove"));
  buttonLanguage->setText(qtTrId("buttonLanguage"));
  buttonAccount->setText(qtTrId("buttonChangeAccount"));
  titleSettings->setText(qtTrId("titleSettings"));
  exitButton->setText(qtTrId("buttonExit"));
}

Handover SettingsRedo::prepareForSegue(const QString& identifier) const {
  Handover h;
  if (identifier == QLatin1String("SettingsComplete")) h.FinishMessage = FinishMessage;
  return h;
}

void SettingsRedo::RemoveTGBtn() {
  print("remove TG");
  confirm(QT_TRID_NOOP("messageRemove"), QT_TRID_NOOP("textFinishMessageRemove"));
}

void SettingsRedo::ChangeAccountBtn() {
  print("Change Account");
  confirm(QT_TRID_NOOP("messageChangeAccount"), QT_TRID_NOOP("textFinishMessageAccount"));
}

void SettingsRedo::ChangeLanguageBtn() {
  print("change Language");
  context_.messageBox.present(
      presentingWindow(),
      {QString::fromUtf8(kLanguageNotice), MessageBox::Style::ApplicationIcon, {}}, nullptr);
}

void SettingsRedo::confirm(const char* messageKey, const char* finishingKey) {
  QWidget* window = presentingWindow();
  if (window == nullptr) return;
  // A fresh alert each time: exactly these two buttons, however often it has been shown.
  MessageBox::Alert alert{
      qtTrId(messageKey), MessageBox::Style::Critical, {qtTrId("buttonYes"), qtTrId("buttonNo")}};
  const QString finishing = qtTrId(finishingKey);
  QPointer<SettingsRedo> self(this);
  QPointer<QWidget> sheetWindow(window);
  context_.messageBox.present(window, alert, [self, sheetWindow, finishing](int response) {
    if (!self) return;
    if (response == 1) {
      if (sheetWindow) sheetWindow->close();
      self->performSegue(QStringLiteral("Reload"));
    } else if (response == 0) {
      if (!self->checkNetwork()) {
        self->showAlert(qtTrId("messageNoInternetError"));
        return;
      }
      self->sendUnreadRequest(tg::endpoints::kDeleteDevice,
                              {{"uuid", self->UUID.toStdString()},
                               {"userId", self->UserID},
                               {"accessToken", self->AccessToken.toStdString()}});
      self->FinishMessage = finishing;
      self->performSegue(QStringLiteral("SettingsComplete"));
    }
  });
}

}  // namespace tg::setup
