#include "common/text_language.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/defaults.h"
#include "common/testing/sandbox_root.h"

namespace tg {
namespace {

constexpr auto kEnglish = TextLanguage::English;
constexpr auto kGerman = TextLanguage::German;
constexpr auto kChinese = TextLanguage::TraditionalChinese;

TEST(TextLanguage, EachSystemLanguageCodeGivesTheLanguageThePlatformMatches) {
  struct Case {
    std::vector<std::string> preferred;
    TextLanguage expected;
  };
  const Case cases[] = {
      {{"de-DE"}, kGerman},
      {{"de-CH"}, kGerman},
      {{"de"}, kGerman},
      {{"de_AT"}, kGerman},
      {{"DE-de"}, kGerman},
      {{"zh-Hant"}, kChinese},
      {{"zh-TW"}, kChinese},
      {{"zh-HK"}, kChinese},
      {{"zh-MO"}, kChinese},
      {{"zh-Hant-TW"}, kChinese},
      {{"zh-Hant-HK"}, kChinese},
      {{"zh_TW"}, kChinese},
      {{"en"}, kEnglish},
      {{"en-US"}, kEnglish},
      {{"en-GB"}, kEnglish},
      {{"fr-FR"}, kEnglish},
      {{"deu"}, kEnglish},
      {{"zh-Hans"}, kEnglish},
      {{"zh-CN"}, kEnglish},
      {{"zh-Hans-TW"}, kEnglish},
      {{"zh"}, kEnglish},
      {{""}, kEnglish},
      {{}, kEnglish},
      // The first preferred language that we have decides, as the platform walks the list.
      {{"fr-FR", "de-DE", "en-US"}, kGerman},
      {{"en-US", "de-DE"}, kEnglish},
      {{"zh-Hans-CN", "zh-Hant-TW", "de"}, kChinese},
      {{"ja-JP", "it"}, kEnglish},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const std::string& code : c.preferred) names += "'" + code + "' ";
    EXPECT_EQ(textLanguageFor(c.preferred), c.expected) << names;
  }
}

TEST(TextLanguage, TranslationFileSuffixes) {
  EXPECT_EQ(translationSuffix(kEnglish), "en");
  EXPECT_EQ(translationSuffix(kGerman), "de");
  EXPECT_EQ(translationSuffix(kChinese), "zh_TW");
}

TEST(UserDefaultsFile, LiesInTheUsersOwnPreferencesFromThePasswordFileUnderTheRoot) {
  testing::SandboxRoot sandbox;
  const Layout& layout = sandbox.layout();
  sandbox.write("/etc/passwd",
                "# users of this Mac\n"
                "root:*:0:0:System Administrator:/var/root:/bin/sh\n"
                "parent:*:501:20:Parent:/Users/parent:/bin/zsh\n"
                "nohome:*:502:20:No Home::/bin/zsh\n"
                "relative:*:503:20:Relative:Users/relative:/bin/zsh\n");
  EXPECT_EQ(userDefaultsFile(layout, 501, "com.quorvel.Tallyguard"),
            layout.path("/Users/parent/Library/Preferences/com.quorvel.Tallyguard.json"));
  EXPECT_EQ(userDefaultsFile(layout, 0, "com.quorvel.Tallyguard"),
            layout.path("/var/root/Library/Preferences/com.quorvel.Tallyguard.json"));
  // Users the database does not list, or lists without an absolute home, have no such file.
  EXPECT_EQ(userDefaultsFile(layout, 502, "com.quorvel.Tallyguard"), std::nullopt);
  EXPECT_EQ(userDefaultsFile(layout, 503, "com.quorvel.Tallyguard"), std::nullopt);
  EXPECT_EQ(userDefaultsFile(layout, 504, "com.quorvel.Tallyguard"), std::nullopt);
  // The root programs keep theirs where they were.
  EXPECT_EQ(layout.defaultsFile("com.quorvel.Wardend"),
            layout.path("/Library/Preferences/com.quorvel.Wardend.json"));
}

// The setup application keeps its defaults in the parent's own preferences, or in the
// installation's folder for a user without a home.
TEST(UserDefaultsFile, TheSetupApplicationsIsTheUsersElseTheInstallations) {
  testing::SandboxRoot sandbox;
  const Layout& layout = sandbox.layout();
  sandbox.write("/etc/passwd",
                "parent:*:501:20:Parent:/Users/parent:/bin/zsh\n"
                "nohome:*:502:20:No Home::/bin/zsh\n");
  EXPECT_EQ(setupDefaultsFile(layout, 501),
            layout.path("/Users/parent/Library/Preferences/com.quorvel.Tallyguard.json"));
  EXPECT_EQ(setupDefaultsFile(layout, 502), layout.defaultsFile("com.quorvel.Tallyguard"));
  EXPECT_EQ(setupDefaultsFile(layout, 503), layout.defaultsFile("com.quorvel.Tallyguard"));
}

TEST(UserDefaultsFile, WithoutAPasswordFileUnderTheRootThereIsNone) {
  testing::SandboxRoot sandbox;
  EXPECT_EQ(userDefaultsFile(sandbox.layout(), ::getuid(), "com.quorvel.Tallyguard"), std::nullopt);
}

TEST(UserDefaultsFile, WithRootSlashTheSystemsDatabaseNamesTheHome) {
  // root is in every password database; its home is wherever this system keeps it.
  const std::optional<std::filesystem::path> file =
      userDefaultsFile(Layout("/"), 0, "com.quorvel.Tallyguard");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->filename(), "com.quorvel.Tallyguard.json");
  EXPECT_EQ(file->parent_path().filename(), "Preferences");
  EXPECT_TRUE(file->is_absolute());
}

}  // namespace
}  // namespace tg
