// Social login: the login check, the question and both completions.
#include "common/endpoints.h"
#include "setup/SettingsRedo.h"
#include "setup/Setup.h"
#include "setup/SocialLoginWindow.h"
#include "setup/tests/SetupFixture.h"

namespace tg::setup {

namespace {

using Scene = Storyboard::Scene;

class SocialLogin : public SetupFixture {
 protected:
  void openAndContinue(const QString& email, const char* button = "buttonApple") {
    start();
    click(button);
    ASSERT_EQ(scene(), Scene::SocialLoginWindow);
    type("EmailField", email);
    click("buttonContinue");
  }
};

TEST_F(SocialLogin, TheLabelNamesTheAccountType) {
  start();
  click("buttonApple");
  EXPECT_EQ(text("SocialLoginEmail"),
            tr("messageSocialLogin1") + " Apple " + tr("messageSocialLogin2"));
  EXPECT_TRUE(current<SocialLoginWindow>().NewSocialLogin);
  present(Scene::ViewController);
  click("buttonFacebook");
  EXPECT_EQ(current<SocialLoginWindow>().SocialAccountType, "Facebook");
}

TEST_F(SocialLogin, AnEmptyFieldIsReportedBeforeTheNetwork) {
  desktop.setReachable(false);
  openAndContinue("");
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageEmailEmpty")});
  EXPECT_FALSE(console.printed("no internet"));
  messageBox.clear();
  type("EmailField", "anna@example.org");
  click("buttonContinue");
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageNoInternetError")});
  EXPECT_EQ(printedCount(std::string(tg::endpoints::kPcSocialLoginAuth)), 0);
}

TEST_F(SocialLogin, AKnownMacWaitsForTheParentsApprovalThenOpensTheSettings) {
  const Parent parent = registerParent("anna@example.org", "correct horse", "Anna");
  addDevice(parent, kMacUUID);
  openAndContinue("anna@example.org");
  ASSERT_EQ(messageBox.shown().size(), 1u);
  const auto& question = messageBox.shown()[0];
  EXPECT_EQ(question.alert.message, tr("messageAuthLogin"));
  EXPECT_EQ(question.alert.style, MessageBox::Style::Informational);
  EXPECT_EQ(question.alert.buttons, (QStringList{tr("buttonOkay"), tr("buttonCancel")}));
  // OK before the parent approved: "not authorized", the screen stays.
  messageBox.press(0);
  EXPECT_EQ(messageBox.lastMessage(), tr("messageAuthLogin"));
  EXPECT_EQ(scene(), Scene::SocialLoginWindow);
  // Continue again, the parent approves, OK.
  click("buttonContinue");
  approveSocialLogins(parent);
  messageBox.press(0);
  ASSERT_EQ(scene(), Scene::SettingsRedo);
  auto& settingsScreen = current<SettingsRedo>();
  EXPECT_EQ(settingsScreen.FirstName, "Anna");
  EXPECT_EQ(settingsScreen.UserID, parent.userId);
  EXPECT_EQ(settingsScreen.UUID, kMacUUID);
  ASSERT_FALSE(settingsScreen.AccessToken.isEmpty());
  EXPECT_EQ(output().find(settingsScreen.AccessToken.toStdString()), std::string::npos);
}

TEST_F(SocialLogin, ANewMacApprovedGoesToSetupAsASocialLogin) {
  const Parent parent = registerParent("anna@example.org", "correct horse");
  openAndContinue("anna@example.org", "buttonGoogle");
  EXPECT_TRUE(console.printed("got a new device"));
  approveSocialLogins(parent);
  messageBox.press(0);
  ASSERT_EQ(scene(), Scene::Setup);
  EXPECT_TRUE(current<tg::setup::Setup>().NewSocialLogin);
  EXPECT_EQ(current<tg::setup::Setup>().UserID, parent.userId);
  EXPECT_FALSE(current<tg::setup::Setup>().AccessToken.isEmpty());
}

TEST_F(SocialLogin, CancelOnAKnownMacClosesTheWindowAndSendsNothing) {
  useScriptedService();
  scripted->answer(std::string(tg::endpoints::kPcSocialLoginAuth),
                   R"({"status":"success","data":{"status":"true","userId":12}})");
  openAndContinue("anna@example.org");
  messageBox.press(1);
  EXPECT_FALSE(storyboard->window().isVisible());
  EXPECT_EQ(scripted->requests().size(), 1u);
}

TEST_F(SocialLogin, CancelOnANewMacCompletesTheLoginThenDeletesTheDevice) {
  useScriptedService();
  scripted->answer(std::string(tg::endpoints::kPcSocialLoginAuth),
                   R"({"status":"success","data":{"status":"new device","userId":12}})");
  scripted->answer(
      std::string(tg::endpoints::kSocialReg),
      R"({"status":"success","data":{"userFirstname":"Eva","accessToken":"SECRET-T"}})");
  scripted->answer(std::string(tg::endpoints::kDeleteDevice), R"({"status":"success"})");
  openAndContinue("anna@example.org");
  messageBox.press(1);
  EXPECT_FALSE(storyboard->window().isVisible());
  const auto requests = scripted->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].json(), (nlohmann::json{{"email", "anna@example.org"},
                                                {"uuid", kMacUUID},
                                                {"login_request", "RQ"},
                                                {"system", "MacOS"},
                                                {"role", "C"}}));
  EXPECT_EQ(requests[1].path, tg::endpoints::kSocialReg);
  EXPECT_EQ(requests[1].json(), (nlohmann::json{{"user_id", 12},
                                                {"uuid", kMacUUID},
                                                {"role", "C"},
                                                {"system", "MacOS"},
                                                {"type", "login"}}));
  EXPECT_EQ(requests[2].path, tg::endpoints::kDeleteDevice);
  EXPECT_EQ(requests[2].json(),
            (nlohmann::json{{"uuid", kMacUUID}, {"userId", 12}, {"accessToken", "SECRET-T"}}));
  EXPECT_EQ(output().find("SECRET-T"), std::string::npos) << output();
  EXPECT_TRUE(messageBox.shown().size() == 1u);
}

TEST_F(SocialLogin, CancelOnANewMacAgainstTgserviceRemovesNothingItDidNotAdd) {
  const Parent parent = registerParent("anna@example.org", "correct horse");
  openAndContinue("anna@example.org");
  approveSocialLogins(parent);
  messageBox.press(1);
  EXPECT_FALSE(storyboard->window().isVisible());
  EXPECT_EQ(printedCount(std::string(tg::endpoints::kSocialReg)), 1);
  EXPECT_EQ(printedCount(std::string(tg::endpoints::kDeleteDevice)), 1);
  EXPECT_FALSE(serviceKnowsDevice(kMacUUID));
}

TEST_F(SocialLogin, LoginCheckRefusals) {
  useScriptedService();
  const std::string path(tg::endpoints::kPcSocialLoginAuth);
  struct Case {
    const char* answer;
    const char* alert;  // null: nothing visible happens
  };
  const std::vector<Case> cases = {
      {R"({"status":"failure","errorCode":-101})", "messageUnknownSocial"},
      {R"({"status":"failure","errorCode":-102})", "messageNotAllowedtoLogin"},
      {R"({"status":"failure","errorCode":-201})", "messageDatabaseError"},
      {R"({"status":"failure","errorCode":-202})", "messageDatabaseError"},
      {R"({"status":"failure","errorCode":-5})", "messageServerError"},
      {R"({"status":"failure"})", "messageServerError"},
      {R"({"status":"success","data":{"status":"maybe","userId":3}})", nullptr},
      {R"({"status":"elsewhere"})", nullptr},
      {R"(not json)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    messageBox.clear();
    scripted->answer(path, c.answer);
    openAndContinue("anna@example.org");
    EXPECT_EQ(messageBox.messages(), c.alert ? QStringList{tr(c.alert)} : QStringList{});
    EXPECT_EQ(scene(), Scene::SocialLoginWindow);
  }
}

TEST_F(SocialLogin, CompletionRefusals) {
  useScriptedService();
  scripted->answer(std::string(tg::endpoints::kPcSocialLoginAuth),
                   R"({"status":"success","data":{"status":"true","userId":3}})");
  const std::string path(tg::endpoints::kSocialReg);
  struct Case {
    const char* answer;
    const char* alert;
    bool windowOpen;
  };
  const std::vector<Case> cases = {
      {R"({"status":"failure","errorMessage":"not allowed"})", "messageNotAllowedtoLogin", true},
      {R"({"status":"failure","errorMessage":"child max reached"})", "messageTooManyDevices", true},
      {R"({"status":"failure","errorMessage":"not authorized"})", "messageAuthLogin", true},
      {R"({"status":"failure","errorCode":204})", "messageDatabaseError", true},
      {R"({"status":"failure","errorCode":205})", "messageUnknownError", true},
      {R"({"status":"failure","errorMessage":"odd","errorCode":204})", "messageDatabaseError",
       true},
      {R"({"nothing":1})", "messageServerConnectionError", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    scripted->answer(path, c.answer);
    openAndContinue("anna@example.org");
    const auto before = static_cast<qsizetype>(messageBox.shown().size());
    ASSERT_NO_THROW(messageBox.press(0));
    EXPECT_EQ(messageBox.messages().mid(before), QStringList{tr(c.alert)});
    EXPECT_EQ(storyboard->window().isVisible(), c.windowOpen);
    EXPECT_EQ(scene(), Scene::SocialLoginWindow);
  }
}

}  // namespace

}  // namespace tg::setup
