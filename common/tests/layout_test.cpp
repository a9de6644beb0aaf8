#include "common/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/settings.h"
#include "common/testing/sandbox_root.h"

namespace tg {
namespace {

using testing::SandboxRoot;

TEST(Layout, WithRootSlashEveryPathIsTheFixedText) {
  Layout layout("/");
  EXPECT_EQ(layout.path(paths::kDaemon), "/etc/Wardend");
  EXPECT_EQ(layout.path(paths::kPleabox), "/Library/Application Support/Tallyguard/Pleabox.app");
  EXPECT_EQ(layout.shellPath(paths::kPleabox),
            "/Library/Application\\ Support/Tallyguard/Pleabox.app");
  EXPECT_EQ(layout.shellPath(paths::kYes), "/Library/Application\\ Support/Tallyguard/yes.txt");
  EXPECT_EQ(layout.defaultsFile("com.quorvel.Wardend"),
            "/Library/Preferences/com.quorvel.Wardend.json");
}

TEST(Layout, ASandboxRootPrefixesAndEscapesTheRootToo) {
  Layout layout("/tmp/my root/");
  EXPECT_EQ(layout.path(paths::kHosts), "/tmp/my root/etc/hosts");
  EXPECT_EQ(layout.shellPath(paths::kInstallFolder),
            "/tmp/my\\ root/Library/Application\\ Support/Tallyguard");
}

TEST(EscapeForShell, EveryShellCharacterIsTakenLiterally) {
  const std::string hostile = "/tmp/a b'c\"d$(id)`e`;f&g|h*i?j<k>l\\m!n#o";
  const std::string escaped = escapeForShell(hostile);
  SandboxRoot sandbox;
  // The shell turns the escaped text back into exactly one word, the original text.
  const std::string cmd = "printf '%s' " + escaped;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  EXPECT_EQ(out, hostile);
}

TEST(Layout, PrivateEtcAndEtcAreOneFolderInASandbox) {
  SandboxRoot sandbox;
  sandbox.write("/etc/pdomains.txt", "example.com\n");
  EXPECT_TRUE(sandbox.exists("/private/etc/pdomains.txt"));
  std::filesystem::remove(sandbox.path(paths::kPrivatePDomains));
  EXPECT_FALSE(sandbox.exists("/etc/pdomains.txt"));
}

TEST(IsOwnedByRootOnly, AcceptsOnlyRootOwnedFilesNoOneElseCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  SandboxRoot sandbox;
  struct Case {
    const char* name;
    unsigned mode;
    uid_t owner;
    bool expected;
  };
  const Case cases[] = {
      {"/a/rootonly", 0755, 0, true},       {"/a/readonly", 0444, 0, true},
      {"/a/groupwritable", 0775, 0, false}, {"/a/otherwritable", 0666, 0, false},
      {"/a/userowned", 0755, 501, false},
  };
  for (const auto& c : cases) {
    sandbox.write(c.name, "x", c.mode);
    ASSERT_EQ(::chown(sandbox.path(c.name).c_str(), c.owner, 0), 0);
    EXPECT_EQ(isOwnedByRootOnly(sandbox.path(c.name)), c.expected) << c.name;
  }
  // A link is never accepted, even to a file that passes; nor is a missing file.
  std::filesystem::create_symlink(sandbox.path("/a/rootonly"), sandbox.path("/a/link"));
  EXPECT_FALSE(isOwnedByRootOnly(sandbox.path("/a/link")));
  EXPECT_FALSE(isOwnedByRootOnly(sandbox.path("/a/missing")));
}

// Root may link anything, as any user of a Mac may link a file they do not own.
TEST(IsOwnedByRootOnly, RefusesEveryFileWithASecondNameAndEveryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to link and own files as a Mac user could";
  SandboxRoot sandbox;
  sandbox.write("/etc/hosts", "127.0.0.1 localhost\n", 0644);
  sandbox.write("/a/Wardkeep", "watchdog", 0755);
  ASSERT_TRUE(isOwnedByRootOnly(sandbox.path("/etc/hosts")));
  // A second name in the install folder for root's own files.
  sandbox.makeFolder("/staged");
  std::filesystem::create_hard_link(sandbox.path("/etc/hosts"), sandbox.path("/staged/pdomains"));
  std::filesystem::create_hard_link(sandbox.path("/a/Wardkeep"), sandbox.path("/staged/Wardend"));
  for (const char* name : {"/staged/pdomains", "/staged/Wardend", "/etc/hosts", "/a/Wardkeep"})
    EXPECT_FALSE(isOwnedByRootOnly(sandbox.path(name))) << name;
  // Once the second name is gone the file stands alone again.
  std::filesystem::remove(sandbox.path("/staged/Wardend"));
  EXPECT_TRUE(isOwnedByRootOnly(sandbox.path("/a/Wardkeep")));
  // A folder of root's that nobody else may write is not a file.
  sandbox.makeFolder("/a/folder");
  ASSERT_EQ(::chmod(sandbox.path("/a/folder").c_str(), 0755), 0);
  EXPECT_FALSE(isOwnedByRootOnly(sandbox.path("/a/folder")));
}

TEST(Settings, EnvironmentOverridesCompiledDefaults) {
  const Settings defaults = Settings::compiledDefaults();
  EXPECT_EQ(defaults.root, "/");
  EXPECT_EQ(defaults.timeScale, 1.0);
  EXPECT_FALSE(defaults.serviceBaseURL.empty());

  std::map<std::string, std::string> env = {
      {"TALLYGUARD_ROOT", "/sandbox"},
      {"TALLYGUARD_SERVICE_URL", "https://127.0.0.1:8443/"},
      {"TALLYGUARD_TIME_SCALE", "0.05"},
      {"TALLYGUARD_CA_FILE", "/sandbox/ca.pem"},
      {"TALLYGUARD_GAMES_MARKER", "games.example"},
  };
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Settings s = Settings::fromLookup(lookup);
  EXPECT_EQ(s.root, "/sandbox");
  EXPECT_EQ(s.serviceBaseURL, "https://127.0.0.1:8443");
  EXPECT_DOUBLE_EQ(s.timeScale, 0.05);
  EXPECT_EQ(s.caFile, "/sandbox/ca.pem");
  EXPECT_EQ(s.gamesMarker, "games.example");
  EXPECT_EQ(s.adultMarker, defaults.adultMarker);

  for (const char* bad : {"0", "-1", "fast", "1x", "inf"}) {
    env["TALLYGUARD_TIME_SCALE"] = bad;
    EXPECT_EQ(Settings::fromLookup(lookup).timeScale, 1.0) << bad;
  }
}

}  // namespace
}  // namespace tg
