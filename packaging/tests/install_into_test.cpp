// The installer into a sandbox root: the layout of a new installation, root-only ownership,
// the marker, and nothing at all when a component is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <plist/plist.h>

#include "common/layout.h"
#include "common/testing/sandbox_root.h"
#include "sim/launchd.h"
#include "sim/tests/simulated_mac.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tg::sim::readWholeFile;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;

const std::string kInstaller = std::string(PACKAGING_DIR) + "/install-into";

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
  const auto result = install();
  ASSERT_EQ(result.status, 0) << result.err;

  namespace p = tg::paths;
  for (const auto fixed : {p::kWatchdog, p::kStagedDaemon, p::kStagedGDomains, p::kStagedPDomains,
                           p::kLaunchDaemonPlist, p::kNewInstall}) {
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
    EXPECT_TRUE(tg::isOwnedByRootOnly(root.path(fixed))) << fixed;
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
  // The child's Pleabox creates its answer file in the install folder, but cannot replace
  // root's files there (sticky bit).
  struct stat folder {};
  ASSERT_EQ(::stat(root.path(p::kInstallFolder).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 01777u);
  EXPECT_EQ(folder.st_uid, 0u);

  // The job definition runs the watchdog again and again, as launchd reads it.
  std::string error;
  const auto job = tg::sim::loadLaunchJob(root.path(p::kLaunchDaemonPlist), &error);
  ASSERT_TRUE(job) << error;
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
