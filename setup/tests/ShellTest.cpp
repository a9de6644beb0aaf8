// The window, its storyboard, the welcome screen with the language pop-up, the Language screen,
// the device check before registration, and the texts of the three languages.
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>

#include "common/endpoints.h"
#include "setup/EmailLogin.h"
#include "setup/Register.h"
#include "setup/SettingsRedo.h"
#include "setup/Setup.h"
#include "setup/SocialLoginWindow.h"
#include "setup/ViewController.h"
#include "setup/tests/SetupFixture.h"

namespace tg::setup {

namespace {

using Scene = Storyboard::Scene;
using Language = Localization::Language;

TEST(Localization, EveryKeyOfTheScreensHasATranslationInEveryLanguage) {
  int sameAsEnglish = 0;
  int keys = 0;
  for (const char* key : {"titleLogin",
                          "buttonGoogle",
                          "buttonFacebook",
                          "buttonApple",
                          "buttonEmail",
                          "buttonNewAccount",
                          "textContinueIf",
                          "textAnd",
                          "buttonTermsConditions",
                          "buttonPrivacyPolicy",
                          "messageNoInternetError",
                          "messageNotAllowedtoRegister",
                          "messageServerError",
                          "Please restart Tallyguard for the changes to apply.",
                          "titleLanguage",
                          "buttonBack",
                          "titleEmailLogin",
                          "buttonCreateAnAccount",
                          "textOr",
                          "buttonLogin",
                          "buttonLoggingIn",
                          "buttonForgotPW",
                          "inputEmail",
                          "inputPassword",
                          "messageUserPasswordEmpty",
                          "messageUserPasswordError",
                          "messageNotAllowedtoLogin",
                          "messageTooManyDevices",
                          "messageServerConnectionError",
                          "buttonContinue",
                          "messageSocialLogin1",
                          "messageSocialLogin2",
                          "messageAuthLogin",
                          "buttonOkay",
                          "buttonCancel",
                          "messageEmailEmpty",
                          "messageUnknownSocial",
                          "messageDatabaseError",
                          "messageUnknownError",
                          "titleRegister",
                          "buttonCreateAccount",
                          "inputFName",
                          "inputLName",
                          "inputConfirmPW",
                          "messageEmptyError",
                          "messagePasswordError",
                          "messageInvalidEmail",
                          "messageRegError",
                          "titleSetup",
                          "textChildName",
                          "textDeviceName",
                          "inputDevice",
                          "inputChild",
                          "buttonContinueSetup",
                          "messageMissingDeviceName",
                          "messageMissingChildName",
                          "textFinishMessageInstall",
                          "titleFinish",
                          "textSuccess",
                          "buttonFinish",
                          "titlePermissions",
                          "messagePermissions",
                          "titleSettings",
                          "textWelcomeUser",
                          "buttonRemove",
                          "buttonLanguage",
                          "buttonChangeAccount",
                          "messageRemove",
                          "messageChangeAccount",
                          "buttonYes",
                          "buttonNo",
                          "textFinishMessageRemove",
                          "textFinishMessageAccount"}) {
    ++keys;
    for (Language language : {Language::English, Language::German, Language::TraditionalChinese}) {
      const std::optional<QString> text = Localization::textIn(language, key);
      ASSERT_TRUE(text.has_value()) << key;
      EXPECT_FALSE(text->trimmed().isEmpty()) << key;
    }
    // Translations, not copies of the English text (only brand names and OK may agree).
    sameAsEnglish +=
        Localization::textIn(Language::German, key) == Localization::textIn(Language::English, key);
  }
  EXPECT_EQ(keys, 73);
  EXPECT_LE(sameAsEnglish, 1);
  // The English finishing text after a device update leads on to the permissions screen.
  EXPECT_TRUE(Localization::textIn(Language::English, "textFinishMessageInstall")
                  ->contains("Please restart"));
}

// The language of a start, as the platform matches it: the application's own choice first,
// else the system's preferred languages in order.
TEST(Localization, TheLanguageOfAStartIsTheChoiceKeptElseTheSystems) {
  struct Case {
    std::optional<QStringList> kept;
    QStringList system;
    Language expected;
  };
  const Case cases[] = {
      {std::nullopt, {"de-CH", "en-US"}, Language::German},
      {std::nullopt, {"fr-FR", "zh-Hant-TW"}, Language::TraditionalChinese},
      {std::nullopt, {"zh-Hans-CN"}, Language::English},
      {QStringList{"de"}, {"en-US"}, Language::German},
      {QStringList{"zh-Hant"}, {"de-DE"}, Language::TraditionalChinese},
      {QStringList{"en"}, {"de-DE"}, Language::English},
  };
  for (const Case& c : cases) {
    tg::testing::FakeDefaults defaults;
    if (c.kept) {
      ASSERT_TRUE(writeAppleLanguages(defaults, *c.kept).ok());
    }
    EXPECT_EQ(languageAtStart(defaults, c.system), c.expected) << c.system.join(',').toStdString();
  }
}

// What is shown in German or Chinese is German or Chinese, Qt's own buttons included.
TEST(Localization, QtsOwnTextsSpeakTheLanguageToo) {
  {
    const Localization german(Language::German);
    EXPECT_EQ(qtTrId("buttonBack"), QString::fromUtf8("Zurück"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Abbrechen"));
  }
  {
    const Localization chinese(Language::TraditionalChinese);
    EXPECT_EQ(qtTrId("buttonBack"), QString::fromUtf8("返回"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8("取消"));
  }
  const Localization english(Language::English);
  EXPECT_EQ(qtTrId("buttonBack"), QString("Back"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Cancel"));
}

class Shell : public SetupFixture {};

// Every segue the screens perform: where it leads and exactly what it hands over.
TEST_F(Shell, EachSegueLeadsToItsSceneHandingOverExactlyItsValues) {
  start();
  struct Case {
    Scene from;
    const char* identifier;
    Scene to;
    Handover expected;
  };
  Handover account;
  account.UUID = "U-1";
  account.UserID = 7;
  account.AccessToken = "tok";
  Handover setupHandover = account;
  setupHandover.NewSocialLogin = false;
  Handover socialSetup = account;
  socialSetup.NewSocialLogin = true;
  Handover settingsHandover = account;
  settingsHandover.FirstName = "Anna";
  Handover google, facebook, apple, finish;
  google.SocialAccountType = "Google";
  facebook.SocialAccountType = "Facebook";
  apple.SocialAccountType = "Apple";
  finish.FinishMessage = "Done";
  const std::vector<Case> cases = {
      {Scene::ViewController, "GoogleLogin", Scene::SocialLoginWindow, google},
      {Scene::ViewController, "FacebookLogin", Scene::SocialLoginWindow, facebook},
      {Scene::ViewController, "AppleLogin", Scene::SocialLoginWindow, apple},
      {Scene::ViewController, "SocialToReg", Scene::Register, {}},
      {Scene::EmailLogin, "EmailRegister", Scene::Register, {}},
      {Scene::EmailLogin, "Setup", Scene::Setup, setupHandover},
      {Scene::EmailLogin, "Settings", Scene::SettingsRedo, settingsHandover},
      {Scene::Register, "RegisterToSetup", Scene::Setup, setupHandover},
      {Scene::SocialLoginWindow, "SocialLoginToSetup", Scene::Setup, socialSetup},
      {Scene::SocialLoginWindow, "SocialLoginToSettings", Scene::SettingsRedo, settingsHandover},
      {Scene::Setup, "SetupComplete", Scene::Complete, finish},
      {Scene::Complete, "FinishToPermission", Scene::Permissions, {}},
      {Scene::SettingsRedo, "SettingsComplete", Scene::Complete, finish},
      {Scene::SettingsRedo, "Reload", Scene::ViewController, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    Screen& source = present(c.from);
    // Give the source every value a screen can hold, so that a segue handing over too much
    // shows up.
    source.UUID = "U-1";
    if (auto* s = qobject_cast<EmailLogin*>(&source)) {
      s->UserID = 7, s->AccessToken = "tok", s->FirstName = "Anna", s->deviceName = "Mac";
    }
    if (auto* s = qobject_cast<Register*>(&source)) {
      s->UserID = 7, s->AccessToken = "tok", s->UserFirstName = "Anna";
    }
    if (auto* s = qobject_cast<SocialLoginWindow*>(&source)) {
      s->UserID = 7, s->AccessToken = "tok", s->FirstName = "Anna";
    }
    if (auto* s = qobject_cast<tg::setup::Setup*>(&source)) s->FinishMessage = "Done";
    if (auto* s = qobject_cast<SettingsRedo*>(&source)) s->FinishMessage = "Done";
    EXPECT_EQ(source.prepareForSegue(c.identifier), c.expected);
    storyboard->perform(c.identifier, source);
    EXPECT_EQ(scene(), c.to);
  }
}

TEST_F(Shell, AnIdentifierTheSceneHasNoSegueForChangesNothing) {
  start();
  storyboard->perform("Settings", *storyboard->current());
  EXPECT_EQ(scene(), Scene::ViewController);
  EXPECT_TRUE(console.printed("No segue Settings from ViewController"));
}

TEST_F(Shell, TheWelcomeScreenShowsTheLanguageTheApplicationChoseBefore) {
  defaults.put("AppleLanguages", R"(["de"])");
  start();
  EXPECT_EQ(find<QComboBox>("langSelector")->currentText(), "Deutsch");
  EXPECT_EQ(find<QComboBox>("langSelector")->count(), 3);
  EXPECT_EQ(find<QComboBox>("langSelector")->itemText(2), QString::fromUtf8("中文 (TW)"));
  EXPECT_EQ(*defaults.text("AppleLanguages"), R"(["de"])");
  const auto lines = console.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"started", "started", "it started", "de"}));
}

TEST_F(Shell, WithoutAChoiceTheSystemLanguagesGiveEnglishAndItIsWritten) {
  start();
  EXPECT_TRUE(console.printed("en-USde-DE"));
  EXPECT_EQ(find<QComboBox>("langSelector")->currentText(), "English");
  EXPECT_EQ(*defaults.text("AppleLanguages"), R"(["en"])");
}

// One language on one Mac: the first start speaks the first of the system's languages that the
// application has, its pop-up shows that language, and that language is kept, so the next start
// speaks it too.
TEST_F(Shell, TheFirstStartsTextsAndPopUpShareOneLanguageThatTheNextStartKeeps) {
  struct Case {
    QStringList system;
    Language expected;
    const char* shown;
    const char* kept;
  };
  const Case cases[] = {
      {{"de-DE", "en-US"}, Language::German, "Deutsch", R"(["de"])"},
      {{"zh-Hant-TW", "en-US"}, Language::TraditionalChinese, "中文 (TW)", R"(["zh-Hant"])"},
      {{"zh-HK"}, Language::TraditionalChinese, "中文 (TW)", R"(["zh-Hant"])"},
      {{"zh-Hans-CN", "de-DE"}, Language::German, "Deutsch", R"(["de"])"},
      {{"fr-FR", "en-US"}, Language::English, "English", R"(["en"])"},
      {{"fr-FR", "de-DE"}, Language::German, "Deutsch", R"(["de"])"},
      {{"en-GB"}, Language::English, "English", R"(["en"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system.join(',').toStdString());
    ASSERT_TRUE(defaults.remove("AppleLanguages").ok());
    systemLanguages = c.system;
    for (const char* which : {"first start", "second start"}) {
      SCOPED_TRACE(which);
      startAsTheApplicationDoes();
      EXPECT_EQ(localization->language(), c.expected);
      EXPECT_EQ(text("buttonGoogle").toStdString(),
                Localization::textIn(c.expected, "buttonGoogle").value_or("").toStdString());
      EXPECT_EQ(find<QComboBox>("langSelector")->currentText().toStdString(), c.shown);
      EXPECT_EQ(defaults.text("AppleLanguages"), c.kept);
    }
  }
}

TEST_F(Shell, TheWelcomeScreenTextsAndUnderlinedLinks) {
  start(Language::German);
  EXPECT_EQ(text("titleWelcome"), tr("titleLogin"));
  EXPECT_EQ(text("buttonGoogle"), QString("Mit Google anmelden"));
  EXPECT_EQ(text("buttonCreateAccount"), tr("buttonNewAccount"));
  EXPECT_TRUE(find("buttonCreateAccount")->font().underline());
  EXPECT_TRUE(find("TandC")->font().underline());
  EXPECT_EQ(text("privacy"), tr("buttonPrivacyPolicy"));
  EXPECT_FALSE(find("buttonGoogle")->font().underline());
}

TEST_F(Shell, ChoosingALanguageShowsTheRestartNoticeAndStoresIt) {
  start();
  auto* selector = find<QComboBox>("langSelector");
  selector->setCurrentIndex(2);
  emit selector->activated(2);
  EXPECT_EQ(messageBox.lastMessage(), tr("Please restart Tallyguard for the changes to apply."));
  EXPECT_EQ(*defaults.text("AppleLanguages"), R"(["zh-Hant"])");
  EXPECT_TRUE(console.printed("selected"));
  EXPECT_TRUE(console.printed(QString::fromUtf8("中文 (TW)").toStdString()));
  // The texts stay in the old language until the next start.
  EXPECT_EQ(text("buttonGoogle"), tr("buttonGoogle"));
  selector->setCurrentIndex(1);
  emit selector->activated(1);
  EXPECT_EQ(*defaults.text("AppleLanguages"), R"(["de"])");
}

TEST_F(Shell, TheLanguageScreenStoresTheChoiceOnly) {
  start();
  click("buttonLanguages");
  ASSERT_EQ(scene(), Scene::Language);
  for (auto [button, code] : {std::pair{"buttonGerman", "de"}, std::pair{"buttonChinese", "zh"},
                              std::pair{"buttonEnglish", "en"}}) {
    click(button);
    EXPECT_EQ(*defaults.text("selectedLanguage"), code);
  }
  EXPECT_TRUE(messageBox.shown().empty());
  click("buttonBack");
  EXPECT_EQ(scene(), Scene::ViewController);
}

TEST_F(Shell, AClipboardFileIsGoneOnceTheWelcomeScreenHasLoaded) {
  sandbox.write(tg::paths::kClipboard, "copied");
  start();
  EXPECT_FALSE(sandbox.exists(tg::paths::kClipboard));
}

TEST_F(Shell, TheWebPagesOpenWithTheirAddressAsOneArgument) {
  start();
  click("TandC");
  click("privacy");
  click("logo");
  const std::string base = settings.serviceBaseURL;
  EXPECT_EQ(commands.ran(),
            (std::vector<std::string>{"open " + base + "/terms-conditions/",
                                      "open " + base + "/privacy-statement-us", "open " + base}));
  for (const auto& call : commands.calls()) {
    EXPECT_EQ(call.kind, tg::testing::FakeCommands::Kind::Program);
  }
}

TEST_F(Shell, EveryExitButtonEndsWithStatusZero) {
  start();
  for (Scene s :
       {Scene::ViewController, Scene::EmailLogin, Scene::SocialLoginWindow, Scene::Register,
        Scene::Setup, Scene::Complete, Scene::Permissions, Scene::SettingsRedo}) {
    present(s);
    click("exitButton");
  }
  EXPECT_EQ(exits, std::vector<int>(8, 0));
}

// The create-account button of the welcome screen asks the service about this Mac first.
TEST_F(Shell, AMacTheServiceDoesNotKnowMayRegister) {
  start();
  click("buttonCreateAccount");
  EXPECT_EQ(scene(), Scene::Register);
  EXPECT_TRUE(messageBox.shown().empty());
  EXPECT_TRUE(console.printed("Network is connected"));
}

TEST_F(Shell, AMacTheServiceKnowsMayNotRegister) {
  const Parent parent = registerParent("anna@example.org", "pw-one-two");
  addDevice(parent, kMacUUID);
  start();
  click("buttonCreateAccount");
  EXPECT_EQ(scene(), Scene::ViewController);
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageNotAllowedtoRegister")});
}

TEST_F(Shell, WithoutNetworkTheDeviceCheckSendsNothing) {
  desktop.setReachable(false);
  start();
  click("buttonCreateAccount");
  EXPECT_EQ(messageBox.messages(), QStringList{tr("messageNoInternetError")});
  EXPECT_TRUE(console.printed("no internet"));
  EXPECT_EQ(printedCount(std::string(tg::endpoints::kDeviceInfo)), 0);
}

TEST_F(Shell, DeviceCheckAnswersTheServiceNeverGives) {
  useScriptedService();
  start();
  const std::string path(tg::endpoints::kDeviceInfo);
  struct Case {
    const char* answer;
    QStringList alerts;
    Scene after;
  };
  const std::vector<Case> cases = {
      // Wrapped in a one-element array: decoded like the bare object.
      {R"([{"status":"success","data":[{"status":"x","userId":4}]}])",
       {tr("messageNotAllowedtoRegister")},
       Scene::ViewController},
      {R"({"status":"failure","errorMessage":"database busy"})", {}, Scene::ViewController},
      {R"({"status":"failure"})", {}, Scene::ViewController},
      {R"({"data":{}})", {tr("messageServerError")}, Scene::ViewController},
      {R"({"status":"pending"})", {tr("messageServerError")}, Scene::ViewController},
      {R"(not json)", {tr("messageServerError")}, Scene::ViewController},
      {R"([{"status":"failure","errorMessage":"not registered"}])", {}, Scene::Register},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    present(Scene::ViewController);
    messageBox.clear();
    scripted->answer(path, c.answer);
    click("buttonCreateAccount");
    EXPECT_EQ(messageBox.messages(), c.alerts);
    EXPECT_EQ(scene(), c.after);
  }
  for (const auto& request : scripted->requestsTo(path)) {
    EXPECT_EQ(request.json(), (nlohmann::json{{"uuid", kMacUUID}}));
  }
}

TEST_F(Shell, AlertsAreShownOnTheApplicationsWindow) {
  desktop.setReachable(false);
  start();
  click("buttonCreateAccount");
  ASSERT_EQ(messageBox.shown().size(), 1u);
  EXPECT_EQ(messageBox.shown()[0].window, &storyboard->window());
  EXPECT_EQ(messageBox.shown()[0].alert.style, MessageBox::Style::Critical);
  EXPECT_TRUE(messageBox.shown()[0].alert.buttons.isEmpty());
}

}  // namespace

}  // namespace tg::setup
