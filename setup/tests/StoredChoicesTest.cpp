// The application's stored choices as the parent, a standard user, meets them: kept in the
// parent's own preferences, and the language chosen in the pop-up is that of the next start.
// These tests run as a standard user (ctest runs them so as setup_stored_choices_as_user); as
// root every folder is writable and they would prove nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <filesystem>
#include <memory>

#include "common/platform/defaults.h"
#include "common/settings.h"
#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"
#include "setup/Localization.h"
#include "setup/Storyboard.h"
#include "setup/ViewController.h"
#include "setup/testing/FakeMessageBox.h"

namespace tg::setup {

namespace {

namespace fs = std::filesystem;

// One start of the application on the simulated Mac, built as main builds it.
class Start {
 public:
  Start(const tg::testing::SandboxRoot& mac, const QStringList& systemLanguages)
      : defaults(tg::setupDefaultsFile(mac.layout(), ::getuid())),
        localization(languageAtStart(defaults, systemLanguages)) {
    settings.root = mac.root().string();
    system = std::make_unique<tg::System>(
        tg::System{console, commands, http, clock, defaults, desktop, settings, mac.layout()});
    context = std::make_unique<AppContext>(
        AppContext{*system, messageBox, localization, [](int) {}, systemLanguages});
    storyboard = std::make_unique<Storyboard>(*context);
    storyboard->start();
  }
  ~Start() {
    storyboard.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  template <typename W>
  W* find(const char* name) {
    return storyboard->current()->findChild<W*>(name);
  }
  void choose(int index) {
    auto* selector = find<QComboBox>("langSelector");
    selector->setCurrentIndex(index);
    emit selector->activated(index);
  }

  tg::testing::FakeConsole console;
  tg::testing::FakeCommands commands;
  tg::testing::FakeHttp http;
  tg::testing::FakeClock clock;
  tg::testing::FakeDesktop desktop;
  tg::Settings settings = tg::Settings::compiledDefaults();
  tg::FileDefaults defaults;
  Localization localization;
  FakeMessageBox messageBox;
  std::unique_ptr<tg::System> system;
  std::unique_ptr<AppContext> context;
  std::unique_ptr<Storyboard> storyboard;
};

class StoredChoices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      GTEST_SKIP() << "root may write every folder; ctest runs these as a standard user "
                      "(setup_stored_choices_as_user)";
    }
    // The parent as the Mac's password database lists the user, with a home of its own; the
    // system's preferences folder belongs to root, which for a standard user means read-only.
    mac.write("/etc/passwd", "root:*:0:0:System Administrator:/var/root:/bin/sh\nparent:*:" +
                                 std::to_string(::getuid()) +
                                 ":20:Parent:/Users/parent:/bin/zsh\n");
    fs::create_directories(mac.path("/Users/parent"));
    ::chmod(mac.path("/Library/Preferences").c_str(), 0555);
  }
  void TearDown() override { ::chmod(mac.path("/Library/Preferences").c_str(), 0755); }

  tg::testing::SandboxRoot mac;
};

TEST_F(StoredChoices, ALanguageChosenInThePopUpIsTheLanguageOfTheNextStart) {
  const fs::path kept = mac.path("/Users/parent/Library/Preferences/com.quorvel.Tallyguard.json");
  {
    Start first(mac, {"en-US", "de-DE"});
    EXPECT_EQ(first.localization.language(), Localization::Language::English);
    EXPECT_EQ(first.find<QLabel>("titleWelcome")->text(), QString("Welcome to Tallyguard"));
    first.choose(1);
    EXPECT_EQ(first.messageBox.lastMessage(),
              QString("Please restart Tallyguard for the changes to apply."));
    // Stored: no failure line, and the choice in the parent's own preferences.
    for (const std::string& line : first.console.lines()) {
      EXPECT_EQ(line.find("Could not store"), std::string::npos) << line;
    }
    EXPECT_EQ(readAppleLanguages(first.defaults), QStringList{"de"});
    // The welcome screen's texts stay as they are until the next start.
    EXPECT_EQ(first.find<QLabel>("titleWelcome")->text(), QString("Welcome to Tallyguard"));
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(mac.path("/Library/Preferences")));

  Start next(mac, {"en-US", "de-DE"});
  EXPECT_EQ(next.localization.language(), Localization::Language::German);
  EXPECT_EQ(next.find<QLabel>("titleWelcome")->text(), QString("Willkommen bei Tallyguard"));
  EXPECT_EQ(next.find<QComboBox>("langSelector")->currentIndex(), 1);
  next.choose(2);
  EXPECT_EQ(
      next.messageBox.lastMessage(),
      QString::fromUtf8("Bitte starten Sie Tallyguard neu, damit die Änderung wirksam wird."));

  Start third(mac, {"en-US"});
  EXPECT_EQ(third.localization.language(), Localization::Language::TraditionalChinese);
  EXPECT_EQ(third.find<QComboBox>("langSelector")->currentIndex(), 2);
}

TEST_F(StoredChoices, TheLanguageScreensChoiceIsKeptInTheParentsPreferencesToo) {
  {
    Start first(mac, {"en-US"});
    ASSERT_TRUE(first.defaults.setText("selectedLanguage", "de").ok());
  }
  tg::FileDefaults reread(
      mac.path("/Users/parent/Library/Preferences/com.quorvel.Tallyguard.json"));
  EXPECT_EQ(reread.text("selectedLanguage"), "de");
}

}  // namespace

}  // namespace tg::setup
