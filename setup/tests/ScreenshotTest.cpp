// Saves a picture of every screen, and of a confirmation, in each language into the build
// folder, so the look can be reviewed; checks that nothing on them is cut off.
#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "setup/tests/SetupFixture.h"

namespace {

using Scene = Storyboard::Scene;
using Language = Localization::Language;

const char* languageFolder(Language language) {
  switch (language) {
    case Language::English:
      return "en";
    case Language::German:
      return "de";
    case Language::TraditionalChinese:
      return "zh-Hant";
  }
  return "";
}

// Texts that need more room than their widget gives them, by object name.
QStringList cutOffTexts(QWidget& root) {
  QStringList problems;
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (!button->isVisible() || button->text().isEmpty()) continue;
    const int needed = button->fontMetrics().horizontalAdvance(button->text());
    if (needed > button->width()) problems.append(button->objectName());
  }
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisible() || label->wordWrap() || label->text().isEmpty()) continue;
    if (label->fontMetrics().horizontalAdvance(label->text()) > label->width()) {
      problems.append(label->objectName());
    }
  }
  for (auto* field : root.findChildren<QLineEdit*>()) {
    if (field->fontMetrics().horizontalAdvance(field->placeholderText()) > field->width() - 8) {
      problems.append(field->objectName());
    }
  }
  return problems;
}

class Screenshots : public SetupFixture, public ::testing::WithParamInterface<Language> {};

TEST_P(Screenshots, OfEveryScreen) {
  const Language language = GetParam();
  start(language);
  const QString folder = QString(TALLYGUARD_SCREENSHOT_DIR) + "/" + languageFolder(language);
  ASSERT_TRUE(QDir().mkpath(folder));
  Handover h;
  h.UUID = kMacUUID;
  h.UserID = 7;
  h.AccessToken = "token";
  h.FirstName = "Anna";
  h.SocialAccountType = "Google";
  h.FinishMessage = tr("textFinishMessageInstall");
  for (Scene s :
       {Scene::ViewController, Scene::EmailLogin, Scene::SocialLoginWindow, Scene::Register,
        Scene::Setup, Scene::Complete, Scene::Permissions, Scene::SettingsRedo, Scene::Language}) {
    Screen& screen = present(s, h);
    QWidget& window = storyboard->window();
    window.show();
    QApplication::processEvents();
    const QString file = folder + "/" + Storyboard::sceneName(s) + ".png";
    EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
    EXPECT_EQ(cutOffTexts(screen), QStringList{}) << Storyboard::sceneName(s);
  }
  // A confirmation as the settings screen shows it.
  QtMessageBox real;
  real.present(
      &storyboard->window(),
      {tr("messageRemove"), MessageBox::Style::Critical, {tr("buttonYes"), tr("buttonNo")}},
      nullptr);
  auto boxes = storyboard->window().findChildren<QMessageBox*>();
  ASSERT_FALSE(boxes.isEmpty());
  QApplication::processEvents();
  EXPECT_TRUE(boxes.back()->grab().save(folder + "/Confirmation.png"));
  boxes.back()->close();
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, Screenshots,
                         ::testing::Values(Language::English, Language::German, Language::TraditionalChinese),
                         [](const auto& info) {
                           return std::string(languageFolder(info.param)) == "zh-Hant"
                                      ? std::string("Chinese")
                                      : std::string(languageFolder(info.param));
                         });

}  // namespace
