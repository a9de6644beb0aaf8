// The settings of a Mac already connected: remove Tallyguard, move the Mac to another account,
// the language notice.
#pragma once

#include <string_view>

#include "setup/Screen.h"

class QLabel;
class QPushButton;

namespace tg::setup {

// The language notice: two lines joined by a carriage return and a line feed.
inline constexpr const char* kLanguageNotice =
    "More Language options will be added through an update shortly. \r\n"
    "Currently we only offer English.";

// The settings screen's greeting: the welcome text, one space and the first name; no space
// after a full-width punctuation mark.
[[nodiscard]] QString greeting(const QString& welcome, const QString& firstName);

class SettingsRedo : public Screen {
  Q_OBJECT

 public:
  SettingsRedo(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;
  void receive(const Handover& handover) override;
  [[nodiscard]] Handover prepareForSegue(const QString& identifier) const override;

  QLabel* titleSettings;
  QLabel* WelcomeName;
  QPushButton* buttonRemove;
  QPushButton* buttonLanguage;
  QPushButton* buttonAccount;
  QPushButton* exitButton;

  QString FirstName;
  std::int64_t UserID = 0;
  QString AccessToken;
  QString FinishMessage;

 public slots:
  void RemoveTGBtn();
  void ChangeAccountBtn();
  void ChangeLanguageBtn();

 private:
  // Asks for confirmation; Yes deletes the device and shows the finishing text, No starts over.
  void confirm(const char* messageKey, const char* finishingKey);
};

}  // namespace tg::setup
