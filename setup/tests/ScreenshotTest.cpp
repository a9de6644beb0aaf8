// Saves a picture of every screen, and of a confirmation, in each language into the build
// folder, so the look can be reviewed; checks that nothing on them is cut off.
#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QTest>

#include "setup/ApplicationIcon.h"
#include "setup/tests/SetupFixture.h"

namespace tg::setup {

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

// A dark window as the platform's dark appearance paints it.
QPalette darkPalette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
  dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
  dark.setColor(QPalette::Base, QColor(0x2b, 0x2b, 0x2b));
  dark.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x32));
  dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
  dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
  dark.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(0x41, 0x9c, 0xff));
  return dark;
}

TEST_P(Screenshots, OfEveryScreen) {
  const Language language = GetParam();
  const QPalette light = QApplication::palette();
  for (const char* look : {"light", "dark"}) {
    QApplication::setPalette(QString(look) == "dark" ? darkPalette() : light);
    start(language);
    const QString folder =
        QString(TALLYGUARD_SCREENSHOT_DIR) + "/" + languageFolder(language) + "/" + look;
    ASSERT_TRUE(QDir().mkpath(folder));
    Handover h;
    h.UUID = kMacUUID;
    h.UserID = 7;
    h.AccessToken = "token";
    h.FirstName = "Anna";
    h.SocialAccountType = "Google";
    h.FinishMessage = tr("textFinishMessageInstall");
    for (Scene s : {Scene::ViewController, Scene::EmailLogin, Scene::SocialLoginWindow,
                    Scene::Register, Scene::Setup, Scene::Complete, Scene::Permissions,
                    Scene::SettingsRedo, Scene::Language}) {
      Screen& screen = present(s, h);
      QWidget& window = storyboard->window();
      window.show();
      if (s == Scene::Setup) QTest::keyClicks(screen.findChild<QLineEdit*>("NamePC"), "Mac");
      QApplication::processEvents();
      const QString file = folder + "/" + Storyboard::sceneName(s) + ".png";
      EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
      EXPECT_EQ(cutOffTexts(screen), QStringList{}) << Storyboard::sceneName(s);
      // The typed text follows the palette: readable on the field in either look.
      for (auto* field : screen.findChildren<QLineEdit*>()) {
        EXPECT_EQ(field->palette().color(QPalette::Text),
                  QApplication::palette().color(QPalette::Text))
            << field->objectName().toStdString();
        EXPECT_EQ(field->font().pointSize(), QApplication::font().pointSize())
            << field->objectName().toStdString();
      }
    }
    // A confirmation as the settings screen shows it, and an alert with Qt's own OK button.
    QtMessageBox real;
    real.present(
        &storyboard->window(),
        {tr("messageRemove"), MessageBox::Style::Critical, {tr("buttonYes"), tr("buttonNo")}},
        nullptr);
    real.present(&storyboard->window(),
                 {tr("messageNoInternetError"), MessageBox::Style::Critical, {}}, nullptr);
    // An alert with the application's icon, which the application sets at its start.
    QApplication::setWindowIcon(applicationIcon());
    real.present(&storyboard->window(),
                 {tr("messageNoInternetError"), MessageBox::Style::ApplicationIcon, {}}, nullptr);
    auto boxes = storyboard->window().findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 3);
    QApplication::processEvents();
    EXPECT_TRUE(boxes[0]->grab().save(folder + "/Confirmation.png"));
    EXPECT_TRUE(boxes[1]->grab().save(folder + "/Alert.png"));
    EXPECT_TRUE(boxes[2]->grab().save(folder + "/AlertWithTheApplicationIcon.png"));
    EXPECT_EQ(boxes[2]->iconPixmap().size(), QSize(64, 64));
    // Qt's own OK button speaks Chinese too (German says "OK" itself).
    if (language == Language::TraditionalChinese) {
      const auto buttons = boxes[1]->findChildren<QAbstractButton*>();
      ASSERT_FALSE(buttons.isEmpty());
      for (auto* button : buttons) EXPECT_NE(button->text().remove('&'), QString("OK"));
    }
    for (auto* box : boxes) box->close();
  }
  QApplication::setPalette(light);
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, Screenshots,
                         ::testing::Values(Language::English, Language::German,
                                           Language::TraditionalChinese),
                         [](const auto& info) {
                           return std::string(languageFolder(info.param)) == "zh-Hant"
                                      ? std::string("Chinese")
                                      : std::string(languageFolder(info.param));
                         });

}  // namespace

}  // namespace tg::setup
