/*
 * Checks how fixed paths are placed under a root and escaped for a shell, which files count as the
 * owner's alone, and how settings are read. The file tests build real files, folders and links in
 * a SandboxRoot and then question them through the sandbox's paths. The settings test passes its
 * own lookup function, so the variables it tries come from a map and not from the process
 * environment.
 */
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

// A root of "/" adds nothing, not even a second slash. The shell form differs from the plain path
// just in the backslash before the space.
TEST(Layout, WithRootSlashEveryPathIsTheFixedText) {
  Layout layout("/");
  EXPECT_EQ(layout.path(paths::kDaemon), "/etc/Wardend");
  EXPECT_EQ(layout.path(paths::kPleabox), "/Library/Application Support/Tallyguard/Pleabox.app");
  EXPECT_EQ(layout.shellPath(paths::kPleabox),
            "/Library/Application\\ Support/Tallyguard/Pleabox.app");
  EXPECT_EQ(layout.shellPath(paths::kYes),
            "/Library/Application\\ Support/Tallyguard/Messages/yes.txt");
  EXPECT_EQ(layout.defaultsFile("com.quorvel.Wardend"),
            "/Library/Preferences/com.quorvel.Wardend.json");
}

TEST(Layout, ASandboxRootPrefixesAndEscapesTheRootToo) {
  // The root's trailing slash is dropped before joining, so "/tmp/my root/" and "/etc/hosts" meet
  // with a single slash.
  Layout layout("/tmp/my root/");
  EXPECT_EQ(layout.path(paths::kHosts), "/tmp/my root/etc/hosts");
  EXPECT_EQ(layout.shellPath(paths::kInstallFolder),
            "/tmp/my\\ root/Library/Application\\ Support/Tallyguard");
}

TEST(EscapeForShell, EveryShellCharacterIsTakenLiterally) {
  // Holds characters that would split the word, open a quote, run a command, redirect, match file
  // names or end the command if one were left unescaped.
  const std::string hostile = "/tmp/a b'c\"d$(id)`e`;f&g|h*i?j<k>l\\m!n#o";
  const std::string escaped = escapeForShell(hostile);
  SandboxRoot sandbox;
  // The shell turns the escaped text back into exactly one word, the original text.
  const std::string cmd = "printf '%s' " + escaped;
  // popen hands the text to a real shell, which makes the shell itself the judge of the escaping.
  // The %s format adds no newline, so the output can be compared byte for byte.
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  EXPECT_EQ(out, hostile);
}

// On macOS /etc is a link to /private/etc, and the sandbox mirrors this: a file written through
// one name is seen, and removed, through the other.
TEST(Layout, PrivateEtcAndEtcAreOneFolderInASandbox) {
  SandboxRoot sandbox;
  sandbox.write("/etc/pdomains.txt", "example.com\n");
  EXPECT_TRUE(sandbox.exists("/private/etc/pdomains.txt"));
  std::filesystem::remove(sandbox.path(paths::kPrivatePDomains));
  EXPECT_FALSE(sandbox.exists("/etc/pdomains.txt"));
}

// The owner is a parameter, so these run for any user: the production callers pass
// installationOwner, which is root for the root "/".
TEST(IsOwnersOnly, AcceptsOnlyTheOwnersItemsNoOneElseCanWrite) {
  SandboxRoot sandbox;
  // Files made by this process belong to its effective user, which makes that user the expected
  // owner in the checks below.
  const uid_t me = ::geteuid();
  // What counts is the write bits of group and others, mask 022. Modes 0755 and 0444 have neither,
  // 0775 has the group's (020) and 0666 has both (022).
  sandbox.write("/a/owneronly", "x", 0755);
  sandbox.write("/a/readonly", "x", 0444);
  sandbox.write("/a/groupwritable", "x", 0775);
  sandbox.write("/a/otherwritable", "x", 0666);
  sandbox.makeFolder("/a/folder");
  // The mode is set explicitly because the umask may take bits from a new folder. With a umask of
  // 022, a folder asked for as 0777 would end up 0755 and pass the check it is meant to fail.
  ASSERT_EQ(::chmod(sandbox.path("/a/folder").c_str(), 0755), 0);
  sandbox.makeFolder("/a/openfolder");
  ASSERT_EQ(::chmod(sandbox.path("/a/openfolder").c_str(), 0777), 0);
  // A link is never accepted, even to a file that passes; nor is a missing file.
  std::filesystem::create_symlink(sandbox.path("/a/owneronly"), sandbox.path("/a/link"));
  std::filesystem::create_symlink(sandbox.path("/a/folder"), sandbox.path("/a/folderlink"));
  struct Case {
    const char* name;
    // The expected answers for OwnedItem::File and OwnedItem::FileOrFolder. They differ just for
    // /a/folder, a properly closed folder.
    bool asFile, asFileOrFolder;
  };
  const Case cases[] = {
      {"/a/owneronly", true, true},       {"/a/readonly", true, true},
      {"/a/groupwritable", false, false}, {"/a/otherwritable", false, false},
      {"/a/folder", false, true},         {"/a/openfolder", false, false},
      {"/a/link", false, false},          {"/a/folderlink", false, false},
      {"/a/missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOwnersOnly(sandbox.path(c.name), me, OwnedItem::File), c.asFile) << c.name;
    EXPECT_EQ(isOwnersOnly(sandbox.path(c.name), me, OwnedItem::FileOrFolder), c.asFileOrFolder)
        << c.name;
  }
  // Another user's file or folder passes for nobody else.
  EXPECT_FALSE(isOwnersOnly(sandbox.path("/a/owneronly"), me + 1, OwnedItem::File));
  EXPECT_FALSE(isOwnersOnly(sandbox.path("/a/folder"), me + 1, OwnedItem::FileOrFolder));
  // A sandbox belongs to whoever runs the tests, while the root "/" below belongs to user 0.
  EXPECT_EQ(installationOwner(sandbox.layout()), me);
  EXPECT_EQ(installationOwner(Layout("/")), 0u) << "root owns the root of a real installation";
}

TEST(IsOwnersOnly, AcceptsARootOwnedFileForRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  SandboxRoot sandbox;
  sandbox.write("/a/rootonly", "x", 0755);
  sandbox.write("/a/userowned", "x", 0755);
  // The group stays 0 and the mode matches the other file's, so the user id 501 is the one
  // difference that can cause the refusal.
  ASSERT_EQ(::chown(sandbox.path("/a/userowned").c_str(), 501, 0), 0);
  EXPECT_TRUE(isOwnersOnly(sandbox.path("/a/rootonly"), 0, OwnedItem::File));
  EXPECT_FALSE(isOwnersOnly(sandbox.path("/a/userowned"), 0, OwnedItem::File));
}

// Any user of a Mac may link a file they do not own: a second name of the owner's file never
// passes.
TEST(IsOwnersOnly, RefusesEveryFileWithASecondName) {
  SandboxRoot sandbox;
  const uid_t me = ::geteuid();
  sandbox.write("/etc/hosts", "127.0.0.1 localhost\n", 0644);
  sandbox.write("/a/Wardkeep", "watchdog", 0755);
  // The file passes before it is linked, so the refusals below can come from nothing but the
  // second name.
  ASSERT_TRUE(isOwnersOnly(sandbox.path("/etc/hosts"), me, OwnedItem::File));
  // A second name in the install folder for the owner's own files.
  sandbox.makeFolder("/staged");
  std::filesystem::create_hard_link(sandbox.path("/etc/hosts"), sandbox.path("/staged/pdomains"));
  std::filesystem::create_hard_link(sandbox.path("/a/Wardkeep"), sandbox.path("/staged/Wardend"));
  // Both names of a hard link lead to one inode with a link count of 2. The original path is
  // therefore refused as well as the new one.
  for (const char* name : {"/staged/pdomains", "/staged/Wardend", "/etc/hosts", "/a/Wardkeep"}) {
    EXPECT_FALSE(isOwnersOnly(sandbox.path(name), me, OwnedItem::File)) << name;
    EXPECT_FALSE(isOwnersOnly(sandbox.path(name), me, OwnedItem::FileOrFolder)) << name;
  }
  // Once the second name is gone the file stands alone again.
  std::filesystem::remove(sandbox.path("/staged/Wardend"));
  // Removing one name takes the link count from 2 back to 1, and the remaining name passes again.
  EXPECT_TRUE(isOwnersOnly(sandbox.path("/a/Wardkeep"), me, OwnedItem::File));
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
  // The map is captured by reference, so the values the loop below writes into it are seen by this
  // same lookup.
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Settings s = Settings::fromLookup(lookup);
  EXPECT_EQ(s.root, "/sandbox");
  // The trailing slash of the given address is dropped.
  EXPECT_EQ(s.serviceBaseURL, "https://127.0.0.1:8443");
  EXPECT_DOUBLE_EQ(s.timeScale, 0.05);
  EXPECT_EQ(s.caFile, "/sandbox/ca.pem");
  EXPECT_EQ(s.gamesMarker, "games.example");
  // The map has no entry for this marker, so the compiled default stays while its neighbours are
  // overridden.
  EXPECT_EQ(s.adultMarker, defaults.adultMarker);

  // Zero, a negative number, a word, a number with trailing text and infinity are each refused as
  // a scale. The result is the default 1.0, not the 0.05 read earlier, since each call starts
  // afresh.
  for (const char* bad : {"0", "-1", "fast", "1x", "inf"}) {
    env["TALLYGUARD_TIME_SCALE"] = bad;
    EXPECT_EQ(Settings::fromLookup(lookup).timeScale, 1.0) << bad;
  }
}

}  // namespace
}  // namespace tg
