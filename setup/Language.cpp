#include "setup/Language.h"
#include "setup/ScreenWidgets.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/platform/defaults.h"

namespace tg::setup {

Language::Language(AppContext& context, Storyboard& storyboard) : Screen(context, storyboard) {
  titleLanguages = new QLabel;
  titleLanguages->setObjectName("titleLanguages");
  titleLanguages->setAlignment(Qt::AlignCenter);
  setTitleFont(titleLanguages);
  buttonEnglish = new QPushButton("English");
  buttonEnglish->setObjectName("buttonEnglish");
  buttonGerman = new QPushButton("Deutsch");
  buttonGerman->setObjectName("buttonGerman");
  buttonChinese = new QPushButton(QString::fromUtf8("中文 (TW)"));
  buttonChinese->setObjectName("buttonChinese");
  buttonBack = new QPushButton;
  buttonBack->setObjectName("buttonBack");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(100, 60, 100, 40);
  layout->setSpacing(14);
  layout->addWidget(titleLanguages);
  layout->addSpacing(20);
  for (QPushButton* b : {buttonEnglish, buttonGerman, buttonChinese}) {
    b->setMinimumHeight(40);
    layout->addWidget(b);
  }
  layout->addStretch(1);
  layout->addWidget(buttonBack, 0, Qt::AlignLeft);

  connect(buttonEnglish, &QPushButton::clicked, this, &Language::selectEnglish);
  connect(buttonGerman, &QPushButton::clicked, this, &Language::selectGerman);
  connect(buttonChinese, &QPushButton::clicked, this, &Language::selectChinese);
  connect(buttonBack, &QPushButton::clicked, this,
          [this] { performSegue(QStringLiteral("LanguageBack")); });
}

void Language::viewDidLoad() {
  titleLanguages->setText(qtTrId("titleLanguage"));
  buttonBack->setText(qtTrId("buttonBack"));
}

void Language::selectEnglish() {
  tg::printIfNotStored(context_.system.console,
                       context_.system.defaults.setText("selectedLanguage", "en"));
}
void Language::selectGerman() {
  tg::printIfNotStored(context_.system.console,
                       context_.system.defaults.setText("selectedLanguage", "de"));
}
void Language::selectChinese() {
  tg::printIfNotStored(context_.system.console,
                       context_.system.defaults.setText("selectedLanguage", "zh"));
}

}  // namespace tg::setup
