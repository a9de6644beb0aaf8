// The welcome screen: the ways to sign in, the way to a new account, the legal pages and the
// language pop-up.
#pragma once

#include <QStringList>
#include <optional>

#include "common/platform/defaults.h"
#include "common/text_language.h"
#include "setup/Screen.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace tg::setup {

// The list of language codes under "AppleLanguages" (kept as the JSON text of the array);
// absent when the application has written none.
[[nodiscard]] std::optional<QStringList> readAppleLanguages(tg::Defaults& defaults);
[[nodiscard]] tg::Status writeAppleLanguages(tg::Defaults& defaults, const QStringList& languages);
// The language of this start: the one chosen last time under "AppleLanguages", else the first
// of the system's preferred languages that the application has.
[[nodiscard]] tg::TextLanguage languageAtStart(tg::Defaults& defaults,
                                               const QStringList& systemLanguages);

class ViewController : public Screen {
  Q_OBJECT

 public:
  ViewController(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;
  [[nodiscard]] Handover prepareForSegue(const QString& identifier) const override;

  QLabel* titleWelcome;
  QPushButton* buttonGoogle;
  QPushButton* buttonFacebook;
  QPushButton* buttonEmail;
  QPushButton* buttonApple;
  // A Qt button is its own cell: the underlined titles of the "CreateAccount", "TermsCond" and
  // "PrivacyPolicy" cells are set on these three buttons themselves.
  QPushButton* buttonCreateAccount;
  QPushButton* TandC;
  QPushButton* privacy;
  QComboBox* langSelector;
  QLabel* continueIf;
  QLabel* and_;
  QPushButton* logo;
  QPushButton* buttonLanguages;
  QPushButton* exitButton;

 public slots:
  void SocialToRegBtn();
  void GoogleLoginBtn();
  void FacebookLoginBtn();
  void AppleLoginBtn();
  void TermsAndConditions();
  void PrivacyPolicy();
  void LogoClick();
  void languageSelector();
};

}  // namespace tg::setup
