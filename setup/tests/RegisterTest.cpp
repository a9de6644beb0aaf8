// The registration screen: its checks in order, then the service.
#include "common/endpoints.h"
#include "setup/Register.h"
#include "setup/Setup.h"
#include "setup/tests/SetupFixture.h"

namespace tg::setup {

namespace {

using Scene = Storyboard::Scene;

TEST(Passwords, AreComparedUnderCanonicalEquivalence) {
  const QString precomposed = QString::fromUtf8("P\u00e4sswort");
  const QString combining = QString::fromUtf8("Pa\u0308sswort");
  EXPECT_TRUE(passwordsMatch(precomposed, combining));
  EXPECT_TRUE(passwordsMatch("secret", "secret"));
  EXPECT_FALSE(passwordsMatch("Secret", "secret"));
  EXPECT_FALSE(passwordsMatch("secret", "secret "));
  // Compatibility forms are not canonical equivalents.
  EXPECT_FALSE(passwordsMatch(QString::fromUtf8("\uFB01le"), "file"));
}

class RegisterScreen : public SetupFixture {
 protected:
  void fill(const QString& first, const QString& last, const QString& email, const QString& pw,
            const QString& confirm) {
    present(Scene::Register);
    // Typed key by key where the test keyboard has the keys; set whole otherwise.
    auto enter = [this](const char* field, const QString& value) {
      bool ascii = true;
      for (QChar c : value) ascii = ascii && c.unicode() < 128;
      if (ascii) {
        type(field, value);
      } else {
        find<QLineEdit>(field)->setText(value);
      }
    };
    enter("RegFirstName", first);
    enter("RegLastName", last);
    enter("RegEmail", email);
    enter("RegPassword", pw);
    enter("RegConfirmPassword", confirm);
    click("buttonCreateAccount");
  }
};

TEST_F(RegisterScreen, TheChecksComeInOrderAndNothingIsSentWhenOneFails) {
  start();
  struct Case {
    const char* name;
    bool network;
    QStringList fields;
    const char* alert;
  };
  const std::vector<Case> cases = {
      {"all empty, no network", false, {"", "", "", "", ""}, "messageEmptyError"},
      {"one empty, mismatch", true, {"Anna", "", "a@b.org", "x", "y"}, "messageEmptyError"},
      {"mismatch, no network",
       false,
       {"Anna", "M", "a@b.org", "Secret", "secret"},
       "messagePasswordError"},
      {"matching, no network",
       false,
       {"Anna", "M", "a@b.org", "pw", "pw"},
       "messageNoInternetError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messageBox.clear();
    desktop.setReachable(c.network);
    fill(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4]);
    EXPECT_EQ(messageBox.messages(), QStringList{tr(c.alert)});
    EXPECT_EQ(scene(), Scene::Register);
  }
  EXPECT_EQ(printedCount(std::string(tg::endpoints::kRegister)), 0);
}

TEST_F(RegisterScreen, ANewAccountLeadsToSetupWithItsValues) {
  start();
  fill("Anna", "Meier", "anna@example.org", QString::fromUtf8("P\u00e4ss"),
       QString::fromUtf8("Pa\u0308ss"));
  ASSERT_EQ(scene(), Scene::Setup) << messageBox.lastMessage().toStdString();
  auto& setupScreen = current<tg::setup::Setup>();
  EXPECT_EQ(setupScreen.UUID, kMacUUID);
  EXPECT_GT(setupScreen.UserID, 0);
  EXPECT_FALSE(setupScreen.AccessToken.isEmpty());
  EXPECT_FALSE(setupScreen.NewSocialLogin);
  const std::string out = output();
  EXPECT_EQ(out.find(setupScreen.AccessToken.toStdString()), std::string::npos);
  EXPECT_EQ(out.find(QString::fromUtf8("P\u00e4ss").toStdString()), std::string::npos);
  // The account exists: its password logs in.
  const auto reply = service->handle(
      "POST", tg::endpoints::kGetInfo,
      nlohmann::json{{"username", "anna@example.org"}, {"password", "P\u00e4ss"}, {"role", "C"}}
          .dump(),
      "");
  EXPECT_NE(reply.body.find("success"), std::string::npos) << reply.body;
}

TEST_F(RegisterScreen, TheServicesRefusals) {
  registerParent("taken@example.org", "pw");
  start();
  fill("Anna", "Meier", "no-at-sign", "pw", "pw");
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageInvalidEmail")});
  messageBox.clear();
  fill("Anna", "Meier", "taken@example.org", "pw", "pw");
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageRegError")});
}

TEST_F(RegisterScreen, ScriptedAnswers) {
  useScriptedService();
  start();
  const std::string path(tg::endpoints::kRegister);
  struct Case {
    const char* answer;
    const char* alert;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"status":"failure","errorMessage":"Email not valid"})", "messageRegError"},
           {R"({"status":"failure"})", "messageRegError"},
           {R"({"status":"ok"})", "messageServerError"},
           {R"(garbage)", "messageServerError"},
       }) {
    SCOPED_TRACE(c.answer);
    messageBox.clear();
    scripted->answer(path, c.answer);
    fill("Anna", "Meier", "a@b.org", "pw", "pw");
    EXPECT_EQ(messageBox.messages(), QStringList{tr(c.alert)});
  }
  scripted->answer(path, R"({"status":"success"})");
  fill(" Anna", "Meier", "a@b.org", "pw", "pw");
  ASSERT_EQ(scene(), Scene::Setup);
  EXPECT_EQ(current<tg::setup::Setup>().UserID, 0);
  EXPECT_EQ(scripted->requestsTo(path).back().json(), (nlohmann::json{{"firstname", " Anna"},
                                                                      {"lastname", "Meier"},
                                                                      {"password", "pw"},
                                                                      {"email", "a@b.org"},
                                                                      {"uuid", kMacUUID},
                                                                      {"role", "C"},
                                                                      {"system", "MacOS"}}));
}

}  // namespace

}  // namespace tg::setup
