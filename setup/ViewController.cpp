#include "setup/ViewController.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "common/json_fields.h"
#include "common/text_language_qt.h"
#include "setup/MessageBox.h"
#include "setup/Storyboard.h"

namespace tg::setup {

namespace {

constexpr const char* kAppleLanguages = "AppleLanguages";

// The language pop-up's entries, in order: the language, its name in itself, and the code kept
// under "AppleLanguages" when it is the application's language.
struct PopUpLanguage {
  tg::TextLanguage language;
  const char* name;
  const char* code;
};
constexpr PopUpLanguage kPopUpLanguages[] = {
    {tg::TextLanguage::English, "English", "en"},
    {tg::TextLanguage::German, "Deutsch", "de"},
    {tg::TextLanguage::TraditionalChinese, "中文 (TW)", "zh-Hant"},
};

int popUpIndexOf(tg::TextLanguage language) {
  for (int i = 0; i < static_cast<int>(std::size(kPopUpLanguages)); ++i) {
    if (kPopUpLanguages[i].language == language) return i;
  }
  return 0;
}

QPushButton* signInButton(const char* name) {
  auto* button = new QPushButton;
  button->setObjectName(name);
  button->setMinimumHeight(40);
  return button;
}

QPushButton* linkButton(const char* name) {
  auto* button = new QPushButton;
  button->setObjectName(name);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// A title with a single underline and nothing else.
void setUnderlinedTitle(QPushButton* button, const QString& title) {
  QFont font = button->font();
  font.setUnderline(true);
  button->setFont(font);
  button->setText(title);
}

}  // namespace

std::optional<QStringList> readAppleLanguages(tg::Defaults& defaults) {
  const std::optional<std::string> stored = defaults.text(kAppleLanguages);
  if (!stored) return std::nullopt;
  std::optional<nlohmann::json> parsed = tg::json::parseBounded(*stored);
  QStringList languages;
  if (parsed && parsed->is_array()) {
    for (const auto& element : *parsed) {
      languages.append(element.is_string() ? QString::fromStdString(element.get<std::string>())
                                           : QString::fromStdString(element.dump()));
    }
  } else {
    languages.append(QString::fromStdString(*stored));
  }
  return languages;
}

tg::Status writeAppleLanguages(tg::Defaults& defaults, const QStringList& languages) {
  nlohmann::json array = nlohmann::json::array();
  for (const QString& language : languages) array.push_back(language.toStdString());
  return defaults.setText(kAppleLanguages, array.dump());
}

tg::TextLanguage languageAtStart(tg::Defaults& defaults, const QStringList& systemLanguages) {
  return tg::textLanguageFor(readAppleLanguages(defaults).value_or(systemLanguages));
}

ViewController::ViewController(AppContext& context, Storyboard& storyboard)
    : Screen(context, storyboard) {
  titleWelcome = new QLabel;
  titleWelcome->setObjectName("titleWelcome");
  titleWelcome->setAlignment(Qt::AlignCenter);
  titleWelcome->setWordWrap(true);
  QFont titleFont = titleWelcome->font();
  titleFont.setPointSize(20);
  titleFont.setBold(true);
  titleWelcome->setFont(titleFont);

  logo = linkButton("logo");
  logo->setText("Tallyguard");
  QFont logoFont = logo->font();
  logoFont.setPointSize(26);
  logoFont.setBold(true);
  logo->setFont(logoFont);

  buttonGoogle = signInButton("buttonGoogle");
  buttonFacebook = signInButton("buttonFacebook");
  buttonApple = signInButton("buttonApple");
  buttonEmail = signInButton("buttonEmail");
  buttonCreateAccount = linkButton("buttonCreateAccount");
  TandC = linkButton("TandC");
  TandC->setText("Terms");
  privacy = linkButton("privacy");
  privacy->setText("Privacy");
  continueIf = new QLabel;
  continueIf->setObjectName("continueIf");
  and_ = new QLabel;
  and_->setObjectName("and");
  langSelector = new QComboBox;
  langSelector->setObjectName("langSelector");
  buttonLanguages = linkButton("buttonLanguages");
  exitButton = new QPushButton;
  exitButton->setObjectName("exitButton");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(60, 30, 60, 24);
  layout->setSpacing(10);
  layout->addWidget(logo, 0, Qt::AlignCenter);
  layout->addWidget(titleWelcome);
  layout->addSpacing(16);
  for (QPushButton* b : {buttonGoogle, buttonFacebook, buttonApple, buttonEmail}) {
    layout->addWidget(b);
  }
  layout->addSpacing(8);
  layout->addWidget(buttonCreateAccount, 0, Qt::AlignCenter);
  layout->addStretch(1);
  auto* legalTop = new QHBoxLayout;
  legalTop->addStretch(1);
  legalTop->addWidget(continueIf);
  legalTop->addStretch(1);
  auto* legal = new QHBoxLayout;
  legal->addStretch(1);
  legal->addWidget(TandC);
  legal->addWidget(and_);
  legal->addWidget(privacy);
  legal->addStretch(1);
  layout->addLayout(legalTop);
  layout->addLayout(legal);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(langSelector);
  bottom->addWidget(buttonLanguages);
  bottom->addStretch(1);
  bottom->addWidget(exitButton);
  layout->addLayout(bottom);

  connect(buttonGoogle, &QPushButton::clicked, this, &ViewController::GoogleLoginBtn);
  connect(buttonFacebook, &QPushButton::clicked, this, &ViewController::FacebookLoginBtn);
  connect(buttonApple, &QPushButton::clicked, this, &ViewController::AppleLoginBtn);
  connect(buttonEmail, &QPushButton::clicked, this,
          [this] { performSegue(QStringLiteral("ShowEmailLogin")); });
  connect(buttonCreateAccount, &QPushButton::clicked, this, &ViewController::SocialToRegBtn);
  connect(TandC, &QPushButton::clicked, this, &ViewController::TermsAndConditions);
  connect(privacy, &QPushButton::clicked, this, &ViewController::PrivacyPolicy);
  connect(logo, &QPushButton::clicked, this, &ViewController::LogoClick);
  connect(buttonLanguages, &QPushButton::clicked, this,
          [this] { performSegue(QStringLiteral("ShowLanguage")); });
  connect(exitButton, &QPushButton::clicked, this, &Screen::ExitBtn);
}

void ViewController::viewDidLoad() {
  print("started");
  print("started");
  print("it started");

  langSelector->clear();
  for (const PopUpLanguage& entry : kPopUpLanguages) {
    langSelector->addItem(QString::fromUtf8(entry.name));
  }
  const std::optional<QStringList> kept = readAppleLanguages(context_.system.defaults);
  const QStringList languages = kept.value_or(
      context_.systemLanguages.isEmpty() ? QStringList{QString()} : context_.systemLanguages);
  print(languages.join(QString()).toStdString());
  // The pop-up shows the language of this start's texts (or, once chosen, of the next start's):
  // the rule main chose the texts by. That language is kept, so every later start speaks it.
  const int shown =
      popUpIndexOf(languageAtStart(context_.system.defaults, context_.systemLanguages));
  langSelector->setCurrentIndex(shown);
  const QStringList code{QString::fromLatin1(kPopUpLanguages[shown].code)};
  if (kept != code) {
    tg::printIfNotStored(context_.system.console,
                         writeAppleLanguages(context_.system.defaults, code));
  }
  // Connected only now, so that filling the pop-up is not taken for a choice.
  connect(langSelector, &QComboBox::activated, this, &ViewController::languageSelector,
          Qt::UniqueConnection);

  buttonGoogle->setText(qtTrId("buttonGoogle"));
  buttonFacebook->setText(qtTrId("buttonFacebook"));
  buttonApple->setText(qtTrId("buttonApple"));
  buttonEmail->setText(qtTrId("buttonEmail"));
  buttonCreateAccount->setText(qtTrId("buttonNewAccount"));
  titleWelcome->setText(qtTrId("titleLogin"));
  continueIf->setText(qtTrId("textContinueIf"));
  and_->setText(qtTrId("textAnd"));
  setUnderlinedTitle(buttonCreateAccount, qtTrId("buttonNewAccount"));
  setUnderlinedTitle(TandC, qtTrId("buttonTermsConditions"));
  setUnderlinedTitle(privacy, qtTrId("buttonPrivacyPolicy"));
  buttonLanguages->setText(qtTrId("buttonLanguages"));
  exitButton->setText(qtTrId("buttonExit"));

  const std::filesystem::path clipboard = context_.system.layout.path(tg::paths::kClipboard);
  std::error_code error;
  while (std::filesystem::exists(std::filesystem::symlink_status(clipboard, error))) {
    if (!std::filesystem::remove(clipboard, error) || error) {
      print(error ? error.message() : std::string("The file could not be removed."));
      return;
    }
  }
}

Handover ViewController::prepareForSegue(const QString& identifier) const {
  Handover h;
  if (identifier == QLatin1String("GoogleLogin")) h.SocialAccountType = QStringLiteral("Google");
  if (identifier == QLatin1String("FacebookLogin")) {
    h.SocialAccountType = QStringLiteral("Facebook");
  }
  if (identifier == QLatin1String("AppleLogin")) h.SocialAccountType = QStringLiteral("Apple");
  return h;
}

void ViewController::GoogleLoginBtn() {
  performSegue(QStringLiteral("GoogleLogin"));
}
void ViewController::FacebookLoginBtn() {
  performSegue(QStringLiteral("FacebookLogin"));
}
void ViewController::AppleLoginBtn() {
  performSegue(QStringLiteral("AppleLogin"));
}
void ViewController::SocialToRegBtn() {
  checkDeviceForRegistration(QStringLiteral("SocialToReg"));
}
void ViewController::TermsAndConditions() {
  openWebPage(QStringLiteral("/terms-conditions/"));
}
void ViewController::PrivacyPolicy() {
  openWebPage(QStringLiteral("/privacy-statement-us"));
}
void ViewController::LogoClick() {
  openWebPage(QString());
}

void ViewController::languageSelector() {
  print("selected");
  print(langSelector->currentText().toStdString());
  const int index = langSelector->currentIndex();
  if (index < 0 || index >= static_cast<int>(std::size(kPopUpLanguages))) return;
  showAlert(qtTrId("Please restart Tallyguard for the changes to apply."));
  tg::printIfNotStored(context_.system.console,
                       writeAppleLanguages(context_.system.defaults,
                                           {QString::fromLatin1(kPopUpLanguages[index].code)}));
}

}  // namespace tg::setup
