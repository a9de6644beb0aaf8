// Device setup, the end screen and the permissions screen.
#include "common/endpoints.h"
#include "common/layout.h"
#include "common/request_signature.h"
#include "common/testing/device_keys.h"
#include "setup/Complete.h"
#include "setup/Setup.h"
#include "setup/tests/SetupFixture.h"

namespace tg::setup {

namespace {

using Scene = Storyboard::Scene;

TEST(Capitalization, OfTheFirstCharacterOnly) {
  struct Case {
    const char* typed;
    const char* sent;
  };
  for (const Case& c : std::vector<Case>{{"anna", "Anna"},
                                         {"anna-lena", "Anna-lena"},
                                         {"aNNA", "ANNA"},
                                         {"mac of anna", "Mac of anna"},
                                         {"", ""},
                                         {" anna", " anna"},
                                         {"émile", "Émile"},
                                         {"e\u0301mile", "E\u0301mile"},
                                         {"ǆemal", "ǅemal"},
                                         {"小美", "小美"},
                                         {"ßa", "Ssa"}}) {
    EXPECT_EQ(capitalizeFirstCharacter(QString::fromUtf8(c.typed)).toStdString(), c.sent)
        << c.typed;
  }
}

class SetupScreen : public SetupFixture {
 protected:
  Parent parent;
  void open(Localization::Language language = Localization::Language::English) {
    if (parent.userId == 0) parent = registerParent("anna@example.org", "correct horse");
    start(language);
    Handover h;
    h.UUID = kMacUUID;
    h.UserID = parent.userId;
    h.AccessToken = QString::fromStdString(parent.token);
    h.NewSocialLogin = false;
    present(Scene::Setup, h);
  }
};

TEST_F(SetupScreen, TheNamesAreCapitalizedAndTheDeviceIsRegistered) {
  clock.setLocalTimeZone("Asia/Tokyo");
  open();
  type("NamePC", "mac of anna");
  type("NameChild", "anna");
  click("buttonContinue");
  ASSERT_EQ(scene(), Scene::Complete);
  EXPECT_EQ(current<Complete>().FinishMessage, tr("textFinishMessageInstall"));
  EXPECT_EQ(text("finishMessage"), tr("textFinishMessageInstall"));
  EXPECT_TRUE(console.printed("Mac of anna"));
  EXPECT_TRUE(console.printed("Anna"));
  EXPECT_TRUE(console.printed("Asia/Tokyo"));
  EXPECT_TRUE(serviceKnowsDevice(kMacUUID));
  const auto list = service->handle("GET", "/api/devices", "", "Bearer " + parent.token);
  const auto devices = nlohmann::json::parse(list.body)["data"];
  ASSERT_EQ(devices.size(), 1u) << list.body;
  EXPECT_EQ(devices[0].value("name", ""), "Mac of anna") << list.body;
  EXPECT_EQ(devices[0].value("childName", ""), "Anna") << list.body;
  // An installation without a device key is registered as before, without one.
  EXPECT_EQ(devices[0]["proof"].value("keyBound", true), false) << list.body;
  const std::string out = output();
  EXPECT_EQ(out.find(parent.token), std::string::npos);
  EXPECT_NE(out.find("\"accessToken\":\"********\""), std::string::npos) << out;
}

// The installation's public device key goes along with the registration, and the service binds
// it to the Mac.
TEST_F(SetupScreen, TheRegistrationCarriesTheDeviceKeyAndTheServiceBindsIt) {
  auto key = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(key);
  sandbox.write(tg::paths::kDevicePublicKey, key->publicKeyHex() + "\n", 0644);
  open();
  type("NamePC", "mac of anna");
  type("NameChild", "anna");
  click("buttonContinue");
  ASSERT_EQ(scene(), Scene::Complete);
  const auto list = service->handle("GET", "/api/devices", "", "Bearer " + parent.token);
  const auto devices = nlohmann::json::parse(list.body)["data"];
  ASSERT_EQ(devices.size(), 1u) << list.body;
  EXPECT_EQ(devices[0]["proof"].value("keyBound", false), true) << list.body;
  // From now on the service takes the Mac's reports only signed with that key.
  const std::string report =
      nlohmann::json{{"userId", parent.userId}, {"dbID", devices[0]["id"]}}.dump();
  const std::string path(tg::endpoints::kPCMonitorInfo);
  EXPECT_EQ(service->handle("POST", path, report, "").status, 401);
  tg::service::ProofHeaders proof;
  const std::int64_t now = serviceClock.now();
  proof.time = std::to_string(now);
  proof.signature = key->sign("POST", path, now, report);
  EXPECT_EQ(service->handle("POST", path, report, "", "", proof).status, 200);
}

TEST_F(SetupScreen, TheFinishButtonOfTheInstallTextLeadsToThePermissions) {
  open();
  type("NamePC", "Mac");
  type("NameChild", "Ben");
  click("buttonContinue");
  click("buttonFinish");
  ASSERT_EQ(scene(), Scene::Permissions);
  EXPECT_EQ(text("titlePermissions"), tr("titlePermissions"));
  EXPECT_EQ(text("buttonContinue"), tr("buttonContinue"));
  EXPECT_TRUE(exits.empty());
  click("buttonContinue");
  click("exitButton");
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

TEST_F(SetupScreen, AMissingDeviceNameIsReportedFirst) {
  open();
  struct Case {
    QString device, child;
    const char* alert;
  };
  for (const Case& c : std::vector<Case>{{"", "", "messageMissingDeviceName"},
                                         {"", "Ben", "messageMissingDeviceName"},
                                         {"Mac", "", "messageMissingChildName"}}) {
    messageBox.clear();
    find<QLineEdit>("NamePC")->setText(c.device);
    find<QLineEdit>("NameChild")->setText(c.child);
    click("buttonContinue");
    EXPECT_EQ(messageBox.messages(), QStringList{tr(c.alert)});
    EXPECT_EQ(text("buttonContinue"), tr("buttonContinue"));
    EXPECT_EQ(scene(), Scene::Setup);
  }
  EXPECT_EQ(printedCount(std::string(tg::endpoints::kUpdateDeviceInfo)), 0);
}

TEST_F(SetupScreen, WithoutNetworkTheEndScreenSaysSetupFailedAndFinishQuits) {
  open();
  desktop.setReachable(false);
  type("NamePC", "Mac");
  type("NameChild", "Ben");
  click("buttonContinue");
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageNoInternetError")});
  ASSERT_EQ(scene(), Scene::Complete);
  EXPECT_EQ(text("finishMessage"), QString("Setup failed, please restart the Setup"));
  EXPECT_FALSE(serviceKnowsDevice(kMacUUID));
  click("buttonFinish");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(scene(), Scene::Complete);
}

// Which finishing text was shown decides, in every language: the one of a connected Mac leads on
// to the permissions screen, every other one quits, whatever words it holds.
TEST_F(SetupScreen, TheFinishingTextShownDecidesWhereFinishLeads) {
  using Language = Localization::Language;
  for (Language language : {Language::English, Language::German, Language::TraditionalChinese}) {
    start(language);
    struct Case {
      QString message;
      Scene after;
    };
    for (const Case& c :
         std::vector<Case>{{tr("textFinishMessageInstall"), Scene::Permissions},
                           {tr("textFinishMessageRemove"), Scene::Complete},
                           {tr("textFinishMessageAccount"), Scene::Complete},
                           {"Setup failed, please restart the Setup", Scene::Complete},
                           {"All set. Please restart the Mac.", Scene::Complete}}) {
      exits.clear();
      Handover h;
      h.FinishMessage = c.message;
      present(Scene::Complete, h);
      EXPECT_EQ(text("finishMessage"), c.message);
      click("buttonFinish");
      EXPECT_EQ(scene(), c.after) << c.message.toStdString();
      EXPECT_EQ(exits.empty(), c.after == Scene::Permissions) << c.message.toStdString();
    }
  }
}

// A German parent who connects the Mac is shown the permissions screen, and it names the entry
// that Wardkeep's dialog asks for and where it is.
// The browser protection step: the profile is opened from the install folder for the parent
// to approve in System Settings, and the screen says where.
TEST_F(SetupScreen, ThePermissionsScreenOpensTheBrowserProtectionForApproval) {
  open();
  type("NamePC", "Mac");
  type("NameChild", "Ben");
  click("buttonContinue");
  click("buttonFinish");
  ASSERT_EQ(scene(), Scene::Permissions);
  EXPECT_EQ(text("messageProfile"), tr("messageProfile"));
  EXPECT_TRUE(text("messageProfile").contains("Privacy & Security > Profiles"));
  EXPECT_EQ(text("buttonOpenProfile"), tr("buttonOpenProfile"));
  click("buttonOpenProfile");
  const auto calls = commands.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().argv,
            (std::vector<std::string>{
                "open", sandbox
                            .path("/Library/Application Support/Tallyguard/Tallyguard "
                                  "Protection.mobileconfig")
                            .string()}));
  EXPECT_TRUE(exits.empty());
}

TEST_F(SetupScreen, AConnectedMacLeadsEveryLanguageToThePermissionsScreen) {
  using Language = Localization::Language;
  for (Language language : {Language::English, Language::German, Language::TraditionalChinese}) {
    exits.clear();
    open(language);
    type("NamePC", "Mac");
    type("NameChild", "Ben");
    click("buttonContinue");
    ASSERT_EQ(scene(), Scene::Complete);
    EXPECT_EQ(text("finishMessage"), tr("textFinishMessageInstall"));
    click("buttonFinish");
    ASSERT_EQ(scene(), Scene::Permissions);
    const QString permissions = text("messagePermissions");
    EXPECT_TRUE(permissions.contains(QString::fromUtf8("“sh”")) ||
                permissions.contains(QString::fromUtf8("„sh“")) ||
                permissions.contains(QString::fromUtf8("「sh」")))
        << permissions.toStdString();
    EXPECT_TRUE(permissions.contains("Please manually enable sh in the Accessibility tab."));
    EXPECT_TRUE(exits.empty());
  }
}

}  // namespace

}  // namespace tg::setup
