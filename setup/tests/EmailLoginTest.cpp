// The e-mail login screen against tgservice, and against scripted answers tgservice never gives.
#include "common/endpoints.h"
#include "setup/EmailLogin.h"
#include "setup/SettingsRedo.h"
#include "setup/Setup.h"
#include "setup/tests/SetupFixture.h"

namespace tg::setup {

namespace {

using Scene = Storyboard::Scene;

class EmailLoginScreen : public SetupFixture {
 protected:
  void login(const QString& email, const QString& password) {
    start();
    click("buttonEmail");
    ASSERT_EQ(scene(), Scene::EmailLogin);
    type("EmailField", email);
    type("PasswordField", password);
    click("buttonLogin");
  }
};

TEST_F(EmailLoginScreen, AKnownMacGoesToTheSettingsWithTheAccountsValues) {
  const Parent parent = registerParent("anna@example.org", "correct horse", "Anna");
  addDevice(parent, kMacUUID);
  login("anna@example.org", "correct horse");
  ASSERT_EQ(scene(), Scene::SettingsRedo);
  auto& settingsScreen = current<SettingsRedo>();
  EXPECT_EQ(settingsScreen.FirstName, "Anna");
  EXPECT_EQ(settingsScreen.UUID, kMacUUID);
  EXPECT_EQ(settingsScreen.UserID, parent.userId);
  EXPECT_FALSE(settingsScreen.AccessToken.isEmpty());
  EXPECT_TRUE(console.printed("uuid registered"));
  EXPECT_TRUE(messageBox.shown().empty());
}

TEST_F(EmailLoginScreen, ANewMacGoesToSetupAndNoSecretIsPrinted) {
  const Parent parent = registerParent("anna@example.org", "correct horse", "Anna");
  login("anna@example.org", "correct horse");
  ASSERT_EQ(scene(), Scene::Setup);
  auto& setupScreen = current<tg::setup::Setup>();
  EXPECT_EQ(setupScreen.UUID, kMacUUID);
  EXPECT_EQ(setupScreen.UserID, parent.userId);
  EXPECT_FALSE(setupScreen.NewSocialLogin);
  const std::string token = setupScreen.AccessToken.toStdString();
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(console.printed("uuid not registered"));
  const std::string out = output();
  EXPECT_EQ(out.find("correct horse"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << out;
  // The keys are printed, their values masked.
  EXPECT_NE(out.find("\"password\":\"********\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"accessToken\":\"********\""), std::string::npos) << out;
  EXPECT_TRUE(console.printed("unedited server response"));
}

TEST_F(EmailLoginScreen, TheServicesRefusals) {
  const Parent parent = registerParent("anna@example.org", "correct horse");
  const Parent other = registerParent("bert@example.org", "other horse");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString email, password;
    const char* alert;
  };
  const std::vector<Case> cases = {
      {"wrong password", [] {}, "anna@example.org", "wrong", "messageUserPasswordError"},
      {"unknown account", [] {}, "nobody@example.org", "x", "messageUserPasswordError"},
      {"Mac of another family", [&] { addDevice(other, kMacUUID); }, "anna@example.org",
       "correct horse", "messageNotAllowedtoLogin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messageBox.clear();
    console.clear();
    c.arrange();
    login(c.email, c.password);
    EXPECT_EQ(scene(), Scene::EmailLogin);
    EXPECT_EQ(messageBox.messages(), QStringList{tr(c.alert)});
    EXPECT_EQ(text("buttonLogin"), tr("buttonLogin"));
  }
  (void)parent;
}

TEST_F(EmailLoginScreen, AnAccountAtItsDeviceLimit) {
  const Parent parent = registerParent("anna@example.org", "correct horse");
  addDevice(parent, "MAC-A");
  addDevice(parent, "MAC-B");
  login("anna@example.org", "correct horse");
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageTooManyDevices")});
  EXPECT_TRUE(console.printed("child max reached"));
}

TEST_F(EmailLoginScreen, AWrongPasswordPrintsTheLoginFailedLine) {
  registerParent("anna@example.org", "correct horse");
  login("anna@example.org", "nope");
  EXPECT_TRUE(console.printed("authentication_failed"));
  EXPECT_TRUE(console.printed("oh no, login failed..."));
  EXPECT_EQ(output().find("nope"), std::string::npos);
}

TEST_F(EmailLoginScreen, EmptyFieldsAndNoNetworkSendNothing) {
  struct Case {
    const char* name;
    bool network;
    QString email, password;
    const char* alert;
  };
  const std::vector<Case> cases = {
      {"empty e-mail", true, "", "pw", "messageUserPasswordEmpty"},
      {"empty password", true, "anna@example.org", "", "messageUserPasswordEmpty"},
      // Connectivity is checked before the fields.
      {"no network, empty fields", false, "", "", "messageNoInternetError"},
      {"no network", false, "anna@example.org", "pw", "messageNoInternetError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messageBox.clear();
    console.clear();
    desktop.setReachable(c.network);
    login(c.email, c.password);
    EXPECT_EQ(messageBox.messages(), QStringList{tr(c.alert)});
    EXPECT_EQ(text("buttonLogin"), tr("buttonLogin"));
    EXPECT_EQ(printedCount(std::string(tg::endpoints::kGetInfo)), 0);
  }
}

TEST_F(EmailLoginScreen, ScriptedAnswers) {
  useScriptedService();
  const std::string path(tg::endpoints::kGetInfo);
  struct Case {
    const char* answer;
    const char* alert;  // null: none
    Scene after;
  };
  const std::vector<Case> cases = {
      {R"({"status":"failure","errorMessage":"wp_login_failed"})", "messageUserPasswordError",
       Scene::EmailLogin},
      {R"({"status":"failure","errorMessage":"maintenance"})", "messageServerError",
       Scene::EmailLogin},
      {R"({"status":"failure"})", "messageServerError", Scene::EmailLogin},
      {R"({"status":"unknown"})", "messageServerConnectionError", Scene::EmailLogin},
      {R"({"data":{"userId":3}})", "messageServerConnectionError", Scene::EmailLogin},
      {R"(<html>502</html>)", "messageServerConnectionError", Scene::EmailLogin},
      {R"({"status":"success","data":{"userId":"3"}})", "messageServerConnectionError",
       Scene::EmailLogin},
      {R"({"status":"success","data":{"userId":3,"deviceName":""}})", nullptr, Scene::Setup},
      {R"({"status":"success"})", nullptr, Scene::Setup},
      {R"({"status":"success","data":{"userId":3,"deviceName":"Mac","userFirstname":"Eva",
          "accessToken":"T0KEN-XYZ"}})",
       nullptr, Scene::SettingsRedo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    messageBox.clear();
    scripted->answer(path, c.answer);
    login("anna@example.org ", "pw");
    EXPECT_EQ(scene(), c.after);
    EXPECT_EQ(messageBox.messages(), c.alert ? QStringList{tr(c.alert)} : QStringList{});
  }
  // The e-mail address goes out as typed, with its trailing space.
  const auto requests = scripted->requestsTo(path);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].json(), (nlohmann::json{{"username", "anna@example.org "},
                                                {"password", "pw"},
                                                {"uuid", kMacUUID},
                                                {"role", "C"},
                                                {"system", "MacOS"}}));
  EXPECT_EQ(output().find("T0KEN-XYZ"), std::string::npos);
}

TEST_F(EmailLoginScreen, SuccessWithoutPayloadOpensSetupWithNothingKnown) {
  useScriptedService();
  scripted->answer(std::string(tg::endpoints::kGetInfo), R"({"status":"success"})");
  login("anna@example.org", "pw");
  ASSERT_EQ(scene(), Scene::Setup);
  EXPECT_EQ(current<tg::setup::Setup>().UserID, 0);
  EXPECT_TRUE(current<tg::setup::Setup>().AccessToken.isEmpty());
}

TEST_F(EmailLoginScreen, CreateAccountOnAKnownMacIsRefused) {
  const Parent parent = registerParent("anna@example.org", "correct horse");
  addDevice(parent, kMacUUID);
  start();
  click("buttonEmail");
  click("buttonCreateAccount");
  EXPECT_EQ(scene(), Scene::EmailLogin);
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageNotAllowedtoRegister")});
  present(Scene::EmailLogin);
  serviceClock.advance(1);
  (void)service->handle(
      "POST", tg::endpoints::kDeleteDevice,
      nlohmann::json{{"uuid", kMacUUID}, {"userId", parent.userId}, {"accessToken", parent.token}}
          .dump(),
      "");
  click("buttonCreateAccount");
  EXPECT_EQ(scene(), Scene::Register);
}

TEST_F(EmailLoginScreen, ForgotPasswordOpensTheWebSite) {
  start();
  click("buttonEmail");
  EXPECT_TRUE(find("ForgotPW")->font().underline());
  EXPECT_EQ(find<QLineEdit>("PasswordField")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(find<QLineEdit>("EmailField")->placeholderText(), tr("inputEmail"));
  click("ForgotPW");
  EXPECT_EQ(commands.ran().back(), "open " + settings.serviceBaseURL);
}

}  // namespace

}  // namespace tg::setup
