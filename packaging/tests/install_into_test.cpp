// The installer into a sandbox root: the layout of a new installation, root-only ownership,
// the marker, the log folder and its rotation entry, and nothing at all when a component is
// missing.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include "common/layout.h"
#include "common/request_signature.h"
#include "common/testing/sandbox_root.h"
#include "sim/launchd.h"
#include "sim/testing/simulated_mac.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tg::sim::readWholeFile;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;

const std::string kInstaller = std::string(PACKAGING_DIR) + "/install-into";
// The installer gives every file it installs to root, which only root can do; the checks of
// what it refuses run for anyone.
constexpr const char* kNeedsRoot = "the installer gives its files to root, which needs root";

// A build folder with small stand-in programs where the real ones are built.
class InstallIntoTest : public ::testing::Test {
 protected:
  tg::testing::SandboxRoot root;
  tg::testing::SandboxRoot build;  // only used as a temporary folder

  void SetUp() override {
    for (const char* program :
         {"daemon/Wardend", "watchdog/Wardkeep", "setup/Tallyguard", "pleabox/Pleabox"}) {
      const fs::path file = build.root() / program;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "#!/bin/sh\necho " << file.filename().string() << "\n";
      ::chmod(file.c_str(), 0775);  // group-writable, as a build may leave it
    }
  }

  tg::sim::testing::CommandResult install() {
    return runCommand(quoted(kInstaller) + " " + quoted(root.root().string()) + " --build " +
                      quoted(build.root().string()));
  }

  // Every entry below the root, relative to it.
  std::set<std::string> entries() {
    std::set<std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(root.root()))
      all.insert(fs::relative(entry.path(), root.root()).string());
    return all;
  }
};

std::string infoPlistValue(const fs::path& bundle, const char* key) {
  const std::string xml = readWholeFile(bundle / "Contents/Info.plist");
  plist_t info = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &info);
  if (info == nullptr) return "";
  std::string value;
  plist_t node = plist_dict_get_item(info, key);
  if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    value = text;
    free(text);
  }
  plist_free(info);
  return value;
}

TEST_F(InstallIntoTest, LaysOutANewInstallationOwnedAndWritableByRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const auto result = install();
  ASSERT_EQ(result.status, 0) << result.err;

  namespace p = tg::paths;
  for (const auto fixed : {p::kWatchdog, p::kStagedDaemon, p::kStagedGDomains, p::kStagedPDomains,
                           p::kLaunchDaemonPlist, p::kNewInstall, p::kProtectionProfile}) {
    EXPECT_TRUE(fs::is_regular_file(root.path(fixed))) << fixed;
  }
  EXPECT_EQ(readWholeFile(root.path(p::kStagedDaemon)),
            readWholeFile(build.root() / "daemon/Wardend"));
  EXPECT_EQ(readWholeFile(root.path(p::kStagedGDomains)),
            readWholeFile(std::string(PACKAGING_DIR) + "/gdomains.txt"));
  for (const auto& [fixed, name] :
       {std::pair{p::kSetupApp, "Tallyguard"}, {p::kPleabox, "Pleabox"}}) {
    const fs::path bundle = root.path(fixed);
    EXPECT_EQ(readWholeFile(bundle / "Contents/MacOS" / name),
              readWholeFile(build.root() / (name == std::string("Pleabox") ? "pleabox" : "setup") /
                            name));
    EXPECT_EQ(infoPlistValue(bundle, "CFBundleExecutable"), name);
    EXPECT_THAT(infoPlistValue(bundle, "CFBundleIdentifier"), HasSubstr("com.quorvel."));
  }
  // Nothing of the installer's staging is left.
  for (const auto& entry : fs::directory_iterator(root.root()))
    EXPECT_EQ(entry.path().filename().string().rfind(".tallyguard-install", 0), std::string::npos);

  // Every component is root's alone; the watchdog checks exactly this before moving one.
  for (const auto fixed : {p::kStagedDaemon, p::kStagedGDomains, p::kStagedPDomains, p::kWatchdog})
    EXPECT_TRUE(tg::isOwnersOnly(root.path(fixed), 0, tg::OwnedItem::File)) << fixed;
  for (const auto fixed : {p::kSetupApp, p::kPleabox, p::kLaunchDaemonPlist}) {
    std::vector<fs::path> all = {root.path(fixed)};
    if (fs::is_directory(all[0]))
      for (const auto& e : fs::recursive_directory_iterator(all[0])) all.push_back(e.path());
    for (const auto& file : all) {
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_uid, 0u) << file;
      EXPECT_EQ(info.st_mode & 022, 0u) << file;
    }
  }
  EXPECT_EQ(fs::status(root.path(p::kWatchdog)).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The install folder is root's alone; the child's Pleabox creates its answer file in the drop
  // folder inside it, but cannot replace root's files there (sticky bit).
  struct stat folder {};
  ASSERT_EQ(::lstat(root.path(p::kInstallFolder).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_uid, 0u);
  struct stat drop {};
  ASSERT_EQ(::lstat(root.path(p::kMessagesFolder).c_str(), &drop), 0);
  EXPECT_TRUE(S_ISDIR(drop.st_mode));
  EXPECT_EQ(drop.st_mode & 07777, 01777u);
  EXPECT_EQ(drop.st_uid, 0u);

  // The job definition runs the watchdog again and again, as launchd reads it.
  const auto job = tg::sim::loadLaunchJob(root.path(p::kLaunchDaemonPlist));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->label, "com.quorvel.tallyguard");
  EXPECT_EQ(job->program, std::string(p::kWatchdog));
  EXPECT_TRUE(job->runAtLoad);
  EXPECT_EQ(job->startInterval, 10);
  EXPECT_TRUE(job->abandonProcessGroup);

  // Installing again replaces the installation.
  std::ofstream(build.root() / "daemon/Wardend") << "#!/bin/sh\necho newer\n";
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readWholeFile(root.path(p::kStagedDaemon)), "#!/bin/sh\necho newer\n");
}

constexpr const char* kLogFolder = "/Library/Logs/Tallyguard";
constexpr const char* kLogFile = "/Library/Logs/Tallyguard/Tallyguard.log";
constexpr const char* kRotationEntry = "/etc/newsyslog.d/com.quorvel.tallyguard.conf";

struct stat statOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

// Administrators read the log: admin on a Mac, adm on Debian, root's group where neither is.
gid_t administratorsGroup() {
  for (const char* name : {"admin", "adm"}) {
    if (const group* found = ::getgrnam(name)) return found->gr_gid;
  }
  return 0;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> all;
  for (std::string w; in >> w;) all.push_back(w);
  return all;
}

// An earlier installation left the install folder open to every user, with the message files in
// it. Installing again closes it and leaves nothing there that anyone else could have put in: a
// second name of a root file as a message file or as the marker, or a folder of the child's where
// the drop folder goes. What the names pointed at is untouched.
TEST_F(InstallIntoTest, AnOldOpenInstallFolderIsClosedAndItsMessageFilesMoveToTheDropFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  namespace p = tg::paths;
  constexpr uid_t kChild = 65534;
  const fs::path support = root.path(p::kInstallFolder);
  fs::create_directories(support);
  ASSERT_EQ(::chmod(support.c_str(), 01777), 0);
  const fs::path secret = root.path("/Library/Preferences/com.quorvel.Wardend.json");
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "{\"taskChecker\":true}";
  fs::create_hard_link(secret, support / "forDialog.txt");
  fs::create_hard_link(secret, support / "newInstall");
  std::ofstream(support / "yes.txt") << "";
  fs::create_directories(support / "Messages");
  std::ofstream(support / "Messages/mine") << "the child's";
  ASSERT_EQ(::chown((support / "Messages").c_str(), kChild, kChild), 0);

  const auto result = install();
  ASSERT_EQ(result.status, 0) << result.err;

  EXPECT_EQ(statOf(support).st_mode & 07777, 0755u);
  for (const char* gone : {"forDialog.txt", "yes.txt", "Messages/mine"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(support / gone))) << gone;
  const struct stat drop = statOf(root.path(p::kMessagesFolder));
  EXPECT_TRUE(S_ISDIR(drop.st_mode));
  EXPECT_EQ(drop.st_uid, 0u);
  EXPECT_EQ(drop.st_mode & 07777, 01777u);
  // The marker is the installer's own, a fresh file; the second name went with the old one.
  EXPECT_TRUE(tg::isOwnersOnly(root.path(p::kNewInstall), 0, tg::OwnedItem::File));
  EXPECT_EQ(readWholeFile(secret), "{\"taskChecker\":true}");
  EXPECT_EQ(statOf(secret).st_nlink, 1u);
}

TEST_F(InstallIntoTest, TheJobWritesIntoALogThatAdministratorsReadAndNewsyslogRotates) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  ASSERT_EQ(install().status, 0);

  // The folder and the file: root's, readable by administrators, writable by root only.
  const auto folder = statOf(root.path(kLogFolder));
  ASSERT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, administratorsGroup());
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  const auto file = statOf(root.path(kLogFile));
  ASSERT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_gid, administratorsGroup());
  EXPECT_EQ(file.st_mode & 07777, 0640u);
  EXPECT_EQ(file.st_size, 0);

  // The job sends both of Wardkeep's streams there (Wardend inherits them).
  const auto job = tg::sim::loadLaunchJob(root.path(tg::paths::kLaunchDaemonPlist));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->standardOutPath, kLogFile);
  EXPECT_EQ(job->standardErrorPath, kLogFile);

  // The rotation entry: root's, read by everyone, one entry for exactly that file.
  const fs::path entryPath = root.path(kRotationEntry);
  const auto entry = statOf(entryPath);
  ASSERT_TRUE(S_ISREG(entry.st_mode)) << entryPath;
  EXPECT_EQ(entry.st_uid, 0u);
  EXPECT_EQ(entry.st_gid, 0u);
  EXPECT_EQ(entry.st_mode & 07777, 0644u);
  EXPECT_TRUE(
      fs::is_regular_file(root.root() / "private/etc/newsyslog.d/com.quorvel.tallyguard.conf"));
  const std::string text = readWholeFile(entryPath);
  EXPECT_EQ(text, readWholeFile(std::string(PACKAGING_DIR) + "/com.quorvel.tallyguard.conf"));
  std::vector<std::vector<std::string>> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    entries.push_back(words(line));
  }
  ASSERT_EQ(entries.size(), 1u) << text;
  // logfilename owner:group mode count size when flags: no pid file, no signal.
  const auto& fields = entries[0];
  ASSERT_EQ(fields.size(), 7u) << text;
  EXPECT_EQ(fields[0], kLogFile);
  EXPECT_EQ(fields[1], "root:admin") << "the owner and group of a new log and the archives";
  EXPECT_EQ(fields[2], "640");
  EXPECT_THAT(fields[3], ::testing::MatchesRegex("[1-9][0-9]*")) << "a count of archives";
  EXPECT_THAT(fields[4], ::testing::MatchesRegex("[1-9][0-9]*")) << "a size in kilobytes";
  EXPECT_EQ(fields[5], "*") << "rotated by size alone";
  // Compressed archives, no process to signal; any other letter might be one that the Mac's
  // newsyslog refuses, and a refused entry stops its whole run.
  EXPECT_EQ(fields[6], "JN");
}

TEST_F(InstallIntoTest, InstallingAgainKeepsTheLogButNothingPlantedAtItsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  ASSERT_EQ(install().status, 0);
  const fs::path log = root.path(kLogFile);
  std::ofstream(log, std::ios::app) << "a line of the earlier installation\n";
  ::chmod(log.c_str(), 0666);
  ::chmod(root.path(kLogFolder).c_str(), 0777);
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readWholeFile(log), "a line of the earlier installation\n");
  EXPECT_EQ(statOf(log).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(root.path(kLogFolder)).st_mode & 07777, 0750u);

  // A link at the log's name, a file with a second name, a file that is not root's, and a
  // folder that is not root's: each is replaced, and what it led to keeps its mode and text.
  const fs::path elsewhere = root.root() / "elsewhere";
  struct Planted {
    std::string what;
    std::function<void()> plant;
  };
  const std::vector<Planted> cases = {
      {"symbolic link to a file", [&] { fs::create_symlink(elsewhere, log); }},
      {"second name of a file", [&] { fs::create_hard_link(elsewhere, log); }},
      {"file of another user",
       [&] {
         std::ofstream(log) << "planted\n";
         ASSERT_EQ(::chown(log.c_str(), 1234, 1234), 0);
       }},
      {"folder of another user",
       [&] {
         ASSERT_EQ(::chown(root.path(kLogFolder).c_str(), 1234, 1234), 0);
         std::ofstream(log) << "planted\n";
       }},
      {"symbolic link to a folder",
       [&] {
         fs::remove_all(root.path(kLogFolder));
         fs::create_directories(root.root() / "folder-elsewhere");
         fs::create_symlink(root.root() / "folder-elsewhere", root.path(kLogFolder));
       }},
  };
  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.what);
    std::ofstream(elsewhere) << "not a log\n";
    ::chmod(elsewhere.c_str(), 0600);
    fs::remove(log);
    planted.plant();
    ASSERT_EQ(install().status, 0);
    EXPECT_EQ(readWholeFile(elsewhere), "not a log\n");
    EXPECT_EQ(statOf(elsewhere).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(elsewhere).st_nlink, 1u);
    const auto folder = statOf(root.path(kLogFolder));
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, 0u);
    const auto file = statOf(log);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_nlink, 1u);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(readWholeFile(log), "");
  }
  EXPECT_TRUE(fs::is_empty(root.root() / "folder-elsewhere"));
}

// The device key: made once, the private half root's alone, the public half everyone's; an
// installation over an earlier one keeps it, and a key that others could have read or planted is
// replaced by a fresh one.
TEST_F(InstallIntoTest, MakesTheDeviceKeyOnceAndKeepsItOnlyWhenItIsRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  namespace p = tg::paths;
  ASSERT_EQ(install().status, 0);
  const fs::path privateKey = root.path(p::kDeviceKey);
  const fs::path publicKey = root.path(p::kDevicePublicKey);
  const auto folder = statOf(root.path(p::kDeviceKeyFolder));
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(privateKey).st_uid, 0u);
  EXPECT_EQ(statOf(privateKey).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(publicKey).st_mode & 07777, 0644u);
  auto signer = tg::DeviceSigner::fromFile(privateKey);
  ASSERT_TRUE(signer) << signer.error();
  auto published = tg::readPublicKeyFile(publicKey);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, signer->publicKeyHex());
  // Nothing of the key's making is left beside it.
  for (const auto& entry : fs::directory_iterator(root.path("/etc")))
    EXPECT_EQ(entry.path().filename().string().rfind(".TGDeviceKey", 0), std::string::npos);

  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readWholeFile(publicKey), *published + "\n");

  struct Spoiled {
    std::string what;
    std::function<void()> spoil;
  };
  const std::vector<Spoiled> cases = {
      {"private key readable by others", [&] { ::chmod(privateKey.c_str(), 0644); }},
      {"private key of another user",
       [&] { ASSERT_EQ(::chown(privateKey.c_str(), 1234, 1234), 0); }},
      {"folder writable by others", [&] { ::chmod(root.path(p::kDeviceKeyFolder).c_str(), 0777); }},
      {"public key missing", [&] { fs::remove(publicKey); }},
      {"private key not a key", [&] { std::ofstream(privateKey) << "planted\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = readWholeFile(privateKey);
    c.spoil();
    ASSERT_EQ(install().status, 0);
    EXPECT_NE(readWholeFile(privateKey), before);
    EXPECT_EQ(statOf(privateKey).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(privateKey).st_uid, 0u);
    EXPECT_EQ(statOf(root.path(p::kDeviceKeyFolder)).st_mode & 07777, 0755u);
    auto fresh = tg::DeviceSigner::fromFile(privateKey);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(readWholeFile(publicKey), fresh->publicKeyHex() + "\n");
  }
}

TEST_F(InstallIntoTest, AMissingComponentInstallsNothing) {
  const auto before = entries();
  for (const char* missing : {"pleabox/Pleabox", "daemon/Wardend"}) {
    const fs::path file = build.root() / missing;
    const std::string kept = readWholeFile(file);
    fs::remove(file);
    const auto result = install();
    EXPECT_NE(result.status, 0);
    EXPECT_THAT(result.err,
                HasSubstr("missing component " + fs::path(missing).filename().string()));
    EXPECT_THAT(result.err, HasSubstr("nothing installed"));
    EXPECT_EQ(entries(), before) << missing;
    std::ofstream(file) << kept;
    ::chmod(file.c_str(), 0755);
  }
  // A bundle without a program is refused as well.
  fs::remove(build.root() / "setup/Tallyguard");
  fs::create_directories(build.root() / "setup/Tallyguard.app/Contents");
  EXPECT_THAT(install().err, HasSubstr("no Contents/MacOS program"));
  EXPECT_EQ(entries(), before);
}

TEST(InstallInto, HelpPrintsTheUsageCommentAndNothingOfTheScript) {
  const auto help = runCommand(quoted(kInstaller) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("Installs Tallyguard into a file-system root"));
  EXPECT_THAT(help.out, HasSubstr("\nusage: install-into ROOT [--build DIR]"));
  EXPECT_THAT(help.out, ::testing::EndsWith("(the launchctl on PATH).\n"));
}

TEST_F(InstallIntoTest, RefusesTheMachinesOwnRoot) {
  const auto result =
      runCommand(quoted(kInstaller) + " / --build " + quoted(build.root().string()));
  EXPECT_NE(result.status, 0);
  EXPECT_THAT(result.err, HasSubstr("refusing to install into /"));
}

}  // namespace

namespace {

// Firefox's policy is written by the Wardend being installed, with the code that keeps it.
TEST_F(InstallIntoTest, WritesFirefoxsPolicyKeepingTheAdministratorsKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const std::string policy = "/Library/Preferences/org.mozilla.firefox.plist";
  root.write(policy,
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DisableAppUpdate</key>"
             "<true/></dict></plist>",
             0600);
  const auto result =
      runCommand(quoted(kInstaller) + " " + quoted(root.root().string()) + " --build " +
                 quoted(build.root().string()) + " --wardend " + quoted(WARDEND_PATH));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = readWholeFile(root.path(policy));
  for (const char* key : {"DisableAppUpdate", "EnterprisePoliciesEnabled", "DNSOverHTTPS__Enabled",
                          "DNSOverHTTPS__Locked"}) {
    EXPECT_THAT(text, HasSubstr(std::string("<key>") + key + "</key>"));
  }
  EXPECT_THAT(text, HasSubstr("<key>DNSOverHTTPS__Enabled</key>\n\t<false/>"));
  struct stat st {};
  ASSERT_EQ(::lstat(root.path(policy).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace

namespace {

// The value at a path of dictionary keys and array positions ("PayloadContent", "0", ...).
plist_t at(plist_t node, std::initializer_list<std::string> steps) {
  for (const std::string& step : steps) {
    if (node == nullptr) return nullptr;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      node = plist_array_get_item(node, static_cast<uint32_t>(std::stoul(step)));
    } else if (plist_get_node_type(node) == PLIST_DICT) {
      node = plist_dict_get_item(node, step.c_str());
    } else {
      return nullptr;
    }
  }
  return node;
}

std::string textAt(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "(none)";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string text(value);
  std::free(value);
  return text;
}

std::optional<bool> boolAt(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// The profile forces secure DNS off in the Chromium browsers and Firefox, closes Brave's Tor
// windows and VPN and iCloud Private Relay, and takes an administrator to remove.
TEST(ProtectionProfile, ForcesSecureDnsOffAndTakesAnAdministratorToRemove) {
  const std::string text =
      readWholeFile(std::string(PACKAGING_DIR) + "/Tallyguard Protection.mobileconfig");
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(textAt(at(root, {"PayloadType"})), "Configuration");
  EXPECT_EQ(textAt(at(root, {"PayloadIdentifier"})), "com.quorvel.tallyguard.protection");
  EXPECT_EQ(textAt(at(root, {"PayloadScope"})), "System");
  EXPECT_EQ(boolAt(at(root, {"PayloadRemovalDisallowed"})), true);
  EXPECT_EQ(textAt(at(root, {"PayloadContent", "0", "PayloadType"})),
            "com.apple.ManagedClient.preferences");
  const auto forced = [&](const char* domain, const char* key) {
    return at(root, {"PayloadContent", "0", "PayloadContent", domain, "Forced", "0",
                     "mcx_preference_settings", key});
  };
  for (const char* browser : {"com.google.Chrome", "com.microsoft.Edge", "com.brave.Browser"}) {
    EXPECT_EQ(textAt(forced(browser, "DnsOverHttpsMode")), "off") << browser;
  }
  EXPECT_EQ(boolAt(forced("com.brave.Browser", "TorDisabled")), true);
  EXPECT_EQ(boolAt(forced("com.brave.Browser", "BraveVPNDisabled")), true);
  EXPECT_EQ(boolAt(forced("org.mozilla.firefox", "EnterprisePoliciesEnabled")), true);
  EXPECT_EQ(boolAt(at(forced("org.mozilla.firefox", "DNSOverHTTPS"), {"Enabled"})), false);
  EXPECT_EQ(boolAt(at(forced("org.mozilla.firefox", "DNSOverHTTPS"), {"Locked"})), true);
  EXPECT_EQ(textAt(at(root, {"PayloadContent", "1", "PayloadType"})),
            "com.apple.applicationaccess");
  EXPECT_EQ(boolAt(at(root, {"PayloadContent", "1", "allowCloudPrivateRelay"})), false);
  // Every payload has its own identifier and UUID.
  std::set<std::string> uuids = {textAt(at(root, {"PayloadUUID"}))};
  for (const char* i : {"0", "1"})
    uuids.insert(textAt(at(root, {"PayloadContent", i, "PayloadUUID"})));
  EXPECT_EQ(uuids.size(), 3u);
  EXPECT_FALSE(uuids.contains("(none)"));
  plist_free(root);
}

}  // namespace

namespace {

// As the child would try it: secure DNS switched on in the child's own Firefox and Chromium
// settings. Without Tallyguard both browsers ask their own resolver and a blocked site opens;
// once Tallyguard is installed Firefox resolves through the hosts file, and Chromium does once
// the parent has approved the profile.
TEST(BrowserProtection, SecureDnsInTheChildsBrowsersNoLongerGetsPastTheHostsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  tg::sim::testing::SimulatedMac mac;
  const fs::path home = mac.path("/Users/sam");
  fs::create_directories(home / "Library/Application Support/Firefox/Profiles/default");
  std::ofstream(home / "Library/Application Support/Firefox/Profiles/default/prefs.js")
      << "user_pref(\"network.trr.mode\", 2);\n";
  fs::create_directories(home / "Library/Application Support/Google/Chrome");
  std::ofstream(home / "Library/Application Support/Google/Chrome/Local State")
      << R"({"dns_over_https":{"mode":"secure","templates":"https://dns.google/dns-query"}})";
  // The domain blocker's entry for a blocked site.
  {
    std::ofstream hosts(mac.path("/etc/hosts"), std::ios::app);
    hosts << "127.0.0.1 roblox.com\n127.0.0.1 www.roblox.com\n";
  }
  const auto resolve = [&](const char* browser) {
    return runCommand("macsim resolve " + std::string(browser) + " www.roblox.com " +
                      quoted(home.string()))
        .out;
  };
  // The bypass: the hosts file is never read.
  EXPECT_EQ(resolve("firefox"), "secure-dns\n");
  EXPECT_EQ(resolve("chromium"), "secure-dns\n");

  tg::testing::SandboxRoot build;
  for (const char* program : {"watchdog/Wardkeep", "setup/Tallyguard", "pleabox/Pleabox"}) {
    const fs::path file = build.root() / program;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), 0755);
  }
  const auto installed =
      runCommand(quoted(kInstaller) + " " + quoted(mac.root().string()) + " --build " +
                 quoted(build.root().string()) + " --wardend " + quoted(WARDEND_PATH));
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(resolve("firefox"), "hosts 127.0.0.1\n");
  EXPECT_EQ(resolve("chromium"), "secure-dns\n") << "the profile is not approved yet";

  // The parent approves the profile in System Settings.
  const fs::path profile =
      mac.path("/Library/Application Support/Tallyguard/Tallyguard Protection.mobileconfig");
  ASSERT_EQ(runCommand("sudo profiles install -path " + quoted(profile.string())).status, 0);
  EXPECT_EQ(resolve("chromium"), "hosts 127.0.0.1\n");
  EXPECT_EQ(resolve("firefox"), "hosts 127.0.0.1\n");
}

}  // namespace
