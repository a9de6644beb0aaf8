// The language choice screen: records the choice under "selectedLanguage".
#pragma once

#include "setup/Screen.h"

class QLabel;
class QPushButton;

namespace tg::setup {

class Language : public Screen {
  Q_OBJECT

 public:
  Language(AppContext& context, Storyboard& storyboard);
  void viewDidLoad() override;

  QLabel* titleLanguages;
  QPushButton* buttonEnglish;
  QPushButton* buttonGerman;
  QPushButton* buttonChinese;
  QPushButton* buttonBack;

 public slots:
  void selectEnglish();
  void selectGerman();
  void selectChinese();
};

}  // namespace tg::setup
