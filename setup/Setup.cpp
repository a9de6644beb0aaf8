#include "setup/Setup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "common/endpoints.h"
#include "common/layout.h"
#include "common/request_signature.h"
#include "setup/ScreenWidgets.h"

namespace tg::setup {

QString capitalizeFirstCharacter(const QString& name) {
  if (name.isEmpty()) return name;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  const qsizetype end = graphemes.toNextBoundary();
  const QString first = name.left(end > 0 ? end : 1);
  // Title case of the leading code point, as a word's first letter is capitalized; the marks
  // that belong to it follow unchanged.
  const char32_t leading = first.toUcs4().value(0);
  QString capitalized = QString::fromUcs4(&leading, 1);
  const char32_t title = QChar::toTitleCase(leading);
  if (title != leading) {
    capitalized = QString::fromUcs4(&title, 1);
  } else {
    const QString upper = capitalized.toUpper();
    // A letter whose capital is several letters (ß) keeps only its first one in lower case.
    capitalized = upper.size() > 1 ? upper.left(1) + upper.mid(1).toLower() : upper;
  }
  const qsizetype leadingLength = QChar::requiresSurrogates(leading) ? 2 : 1;
  return capitalized + first.mid(leadingLength) + name.mid(first.size());
}

Setup::Setup(AppContext& context, Storyboard& storyboard) : Screen(context, storyboard) {
  titleSetup = new QLabel;
  titleSetup->setObjectName("titleSetup");
  titleSetup->setAlignment(Qt::AlignCenter);
  titleSetup->setWordWrap(true);
  setTitleFont(titleSetup);
  textDeviceName = new QLabel;
  textDeviceName->setObjectName("textDeviceName");
  textChildName = new QLabel;
  textChildName->setObjectName("textChildName");
  NamePC = new QLineEdit;
  NamePC->setObjectName("NamePC");
  NameChild = new QLineEdit;
  NameChild->setObjectName("NameChild");
  for (QLineEdit* f : {NamePC, NameChild}) {
    f->setMinimumHeight(32);
    f->setAlignment(Qt::AlignCenter);
  }
  buttonContinue = newMainButton("buttonContinue");
  exitButton = newExitButton();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(70, 50, 70, 24);
  layout->setSpacing(10);
  layout->addWidget(titleSetup);
  layout->addSpacing(20);
  layout->addWidget(textDeviceName);
  layout->addWidget(NamePC);
  layout->addSpacing(10);
  layout->addWidget(textChildName);
  layout->addWidget(NameChild);
  layout->addSpacing(16);
  layout->addWidget(buttonContinue);
  layout->addStretch(1);
  addExitRow(layout, exitButton);

  connect(buttonContinue, &QPushButton::clicked, this, &Setup::SetupBtn);
  connect(exitButton, &QPushButton::clicked, this, &Screen::ExitBtn);
}

void Setup::receive(const Handover& h) {
  if (h.UUID) UUID = *h.UUID;
  if (h.UserID) UserID = *h.UserID;
  if (h.AccessToken) {
    AccessToken = *h.AccessToken;
    rememberSecret(AccessToken);
  }
  if (h.NewSocialLogin) NewSocialLogin = *h.NewSocialLogin;
}

void Setup::viewDidLoad() {
  titleSetup->setText(qtTrId("titleSetup"));
  textChildName->setText(qtTrId("textChildName"));
  textDeviceName->setText(qtTrId("textDeviceName"));
  buttonContinue->setText(qtTrId("buttonContinue"));
  // The fields are centred, so the placeholders are too.
  setPlaceholder(NamePC, qtTrId("inputDevice"));
  setPlaceholder(NameChild, qtTrId("inputChild"));
  exitButton->setText(qtTrId("buttonExit"));
}

Handover Setup::prepareForSegue(const QString& identifier) const {
  Handover h;
  if (identifier == QLatin1String("SetupComplete")) h.FinishMessage = FinishMessage;
  return h;
}

void Setup::SetupBtn() {
  buttonContinue->setText(qtTrId("buttonContinueSetup"));
  const QString deviceName = capitalizeFirstCharacter(NamePC->text());
  const QString childName = capitalizeFirstCharacter(NameChild->text());
  print(deviceName.toStdString());
  print(childName.toStdString());
  if (deviceName.isEmpty()) {
    showAlert(qtTrId("messageMissingDeviceName"));
    buttonContinue->setText(qtTrId("buttonContinue"));
    return;
  }
  if (childName.isEmpty()) {
    showAlert(qtTrId("messageMissingChildName"));
    buttonContinue->setText(qtTrId("buttonContinue"));
    return;
  }
  print(UUID.toStdString());
  if (!checkNetwork()) {
    showAlert(qtTrId("messageNoInternetError"));
    FinishMessage = QStringLiteral("Setup failed, please restart the Setup");
    performSegue(QStringLiteral("SetupComplete"));
    return;
  }
  const std::string zone = context_.system.clock.localTimeZone();
  print(zone);
  // The public half of the device key the installer made goes beside the registration, so that
  // the service binds it to this Mac and believes only requests signed with its private half.
  tg::HttpHeaders deviceKey;
  const auto publicKey =
      tg::readPublicKeyFile(context_.system.layout.path(tg::paths::kDevicePublicKey));
  if (publicKey) {
    deviceKey.emplace_back(tg::kDeviceKeyHeader, *publicKey);
  } else {
    print(publicKey.error());
  }
  sendUnreadRequest(tg::endpoints::kUpdateDeviceInfo,
                    {{"userId", UserID},
                     {"uuid", UUID.toStdString()},
                     {"accessToken", AccessToken.toStdString()},
                     {"childName", childName.toStdString()},
                     {"deviceName", deviceName.toStdString()},
                     {"timezone", zone}},
                    deviceKey);
  FinishMessage = qtTrId("textFinishMessageInstall");
  performSegue(QStringLiteral("SetupComplete"));
}

}  // namespace tg::setup
