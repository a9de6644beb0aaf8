// The settings screen of a connected Mac: its confirmations, the deletion and the notice.
#include <QMessageBox>

#include "common/endpoints.h"
#include "setup/Complete.h"
#include "setup/SettingsRedo.h"
#include "setup/tests/SetupFixture.h"

namespace tg::setup {

namespace {

using Scene = Storyboard::Scene;

class SettingsScreen : public SetupFixture {
 protected:
  Parent parent;
  void open(Localization::Language language = Localization::Language::English) {
    parent = registerParent("anna@example.org", "correct horse");
    addDevice(parent, kMacUUID);
    start(language);
    Handover h;
    h.FirstName = "Anna";
    h.UUID = kMacUUID;
    h.UserID = parent.userId;
    h.AccessToken = QString::fromStdString(parent.token);
    present(Scene::SettingsRedo, h);
  }
};

TEST_F(SettingsScreen, GreetsTheParentByName) {
  open();
  EXPECT_EQ(text("WelcomeName"), tr("textWelcomeUser") + " Anna");
  EXPECT_TRUE(console.printed("FirstName is: Anna"));
  EXPECT_EQ(text("buttonAccount"), tr("buttonChangeAccount"));
}

TEST_F(SettingsScreen, RemoveThenNoClosesTheWindowAndStartsOverSendingNothing) {
  open();
  click("buttonRemove");
  EXPECT_TRUE(console.printed("remove TG"));
  ASSERT_EQ(messageBox.shown().size(), 1u);
  EXPECT_EQ(messageBox.shown()[0].alert.message, tr("messageRemove"));
  EXPECT_EQ(messageBox.shown()[0].alert.buttons, (QStringList{tr("buttonYes"), tr("buttonNo")}));
  EXPECT_EQ(messageBox.shown()[0].window, &storyboard->window());
  bool closed = false;
  QObject::connect(storyboard.get(), &Storyboard::scenePresented,
                   [&] { closed = !storyboard->window().isVisible(); });
  messageBox.press(1);
  EXPECT_TRUE(closed);
  EXPECT_EQ(scene(), Scene::ViewController);
  EXPECT_TRUE(serviceKnowsDevice(kMacUUID));
  EXPECT_EQ(printedCount(std::string(tg::endpoints::kDeleteDevice)), 0);
}

TEST_F(SettingsScreen, YesWithoutNetworkThenAgainShowsTheSameTwoButtons) {
  open();
  desktop.setReachable(false);
  click("buttonRemove");
  messageBox.press(0);
  EXPECT_EQ(messageBox.lastMessage(), tr("messageNoInternetError"));
  EXPECT_TRUE(messageBox.shown().back().alert.buttons.isEmpty());
  EXPECT_EQ(scene(), Scene::SettingsRedo);
  click("buttonRemove");
  EXPECT_EQ(messageBox.shown().back().alert.buttons,
            (QStringList{tr("buttonYes"), tr("buttonNo")}));
  EXPECT_TRUE(serviceKnowsDevice(kMacUUID));
  desktop.setReachable(true);
  messageBox.press(0);
  ASSERT_EQ(scene(), Scene::Complete);
  EXPECT_EQ(text("finishMessage"), tr("textFinishMessageRemove"));
  EXPECT_FALSE(serviceKnowsDevice(kMacUUID));
  EXPECT_EQ(output().find(parent.token), std::string::npos);
}

TEST_F(SettingsScreen, ChangeAccountDeletesTheDeviceWithItsOwnTexts) {
  open(Localization::Language::German);
  click("buttonAccount");
  EXPECT_TRUE(console.printed("Change Account"));
  EXPECT_EQ(messageBox.lastMessage(), tr("messageChangeAccount"));
  messageBox.press(0);
  ASSERT_EQ(scene(), Scene::Complete);
  EXPECT_EQ(current<Complete>().FinishMessage, tr("textFinishMessageAccount"));
  EXPECT_FALSE(serviceKnowsDevice(kMacUUID));
  // The finishing text of a change of account quits.
  click("buttonFinish");
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(Greeting, OneSpaceBeforeTheNameButNoneAfterAFullWidthMark) {
  struct Case {
    const char* welcome;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"Welcome back,", "Welcome back, Anna"},
                                         {"Willkommen zurück,", "Willkommen zurück, Anna"},
                                         {"Welcome", "Welcome Anna"},
                                         {"歡迎回來，", "歡迎回來，Anna"},
                                         {"歡迎回來。", "歡迎回來。Anna"}}) {
    EXPECT_EQ(greeting(QString::fromUtf8(c.welcome), "Anna"), QString::fromUtf8(c.expected))
        << c.welcome;
  }
}

TEST_F(SettingsScreen, TheChineseGreetingHasNoStraySpace) {
  open(Localization::Language::TraditionalChinese);
  EXPECT_EQ(text("WelcomeName"),
            QString::fromUtf8("歡迎回來，") + current<SettingsRedo>().FirstName);
}

TEST_F(SettingsScreen, TheLanguageNoticeHasItsTwoLines) {
  open();
  click("buttonLanguage");
  EXPECT_TRUE(console.printed("change Language"));
  ASSERT_EQ(messageBox.shown().size(), 1u);
  const QString notice = messageBox.lastMessage();
  EXPECT_EQ(notice.size(), 97);
  EXPECT_EQ(notice,
            "More Language options will be added through an update shortly. \r\nCurrently we "
            "only offer English.");
  EXPECT_EQ(messageBox.shown()[0].alert.style, MessageBox::Style::ApplicationIcon);
  EXPECT_TRUE(messageBox.shown()[0].alert.buttons.isEmpty());
}

// The real message box: a fresh box each time, exactly the buttons asked for, modal to the window.
TEST_F(SettingsScreen, TheQtMessageBoxShowsExactlyTwoButtonsHoweverOftenItIsShown) {
  start();
  QtMessageBox real;
  std::vector<int> answers;
  for (int round = 0; round < 3; ++round) {
    real.present(&storyboard->window(), {"Sure?", MessageBox::Style::Critical, {"Yes", "No"}},
                 [&](int answer) { answers.push_back(answer); });
    auto boxes = storyboard->window().findChildren<QMessageBox*>();
    ASSERT_FALSE(boxes.isEmpty());
    QMessageBox* box = boxes.back();
    EXPECT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    const QString wanted = round % 2 == 0 ? "No" : "Yes";
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == wanted) QTest::mouseClick(b, Qt::LeftButton);
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  real.present(&storyboard->window(), {"Note", MessageBox::Style::Critical, {}}, nullptr);
  auto boxes = storyboard->window().findChildren<QMessageBox*>();
  ASSERT_FALSE(boxes.isEmpty());
  EXPECT_EQ(boxes.back()->buttons().size(), 1);
  boxes.back()->close();
  EXPECT_EQ(answers, (std::vector<int>{1, 0, 1}));
}

}  // namespace

}  // namespace tg::setup
