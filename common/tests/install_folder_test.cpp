// The install folder kept as root's alone with the message drop folder inside it, and the
// conversion of the old layout, whose install folder was open to every user.
#include "common/install_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"

namespace tg {
namespace {

namespace fs = std::filesystem;
using testing::FakeConsole;
using testing::SandboxRoot;

constexpr const char* kSupport = "/Library/Application Support/Tallyguard";
constexpr const char* kPreferences = "/Library/Preferences/com.quorvel.Wardend.json";

struct stat statOf(const fs::path& item) {
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

mode_t modeOf(const fs::path& item) {
  return statOf(item).st_mode & 07777;
}

bool present(const fs::path& item) {
  return statOf(item).st_mode != 0;
}

class InstallFolder : public ::testing::Test {
 protected:
  fs::path at(std::string_view fixed) const { return sandbox.path(fixed); }
  fs::path support(const std::string& name = "") const {
    return name.empty() ? at(kSupport) : at(kSupport) / name;
  }

  // What an installation holds in its install folder, with the folder's mode.
  void installed(mode_t folderMode) {
    sandbox.write(paths::kWatchdog, "watchdog", 0755);
    sandbox.write(std::string(paths::kPleabox) + "/Contents/MacOS/Pleabox", "pleabox", 0755);
    sandbox.write(kPreferences, "{\"taskChecker\":true}", 0644);
    ASSERT_EQ(::chmod(support().c_str(), folderMode), 0);
  }

  SandboxRoot sandbox;
  FakeConsole console;
};

// The old layout, as the child left it before the conversion: second names of a root file at
// every name some program would believe or move, the message files at their old place, and a
// link where the drop folder goes.
TEST_F(InstallFolder, AnOpenFolderIsClosedAndWhatAnyoneCouldHavePutInItIsRemovedUnseen) {
  installed(01777);
  for (const char* name :
       {"Wardend", "gdomains.txt", "pdomains.txt", "newInstall", "forDialog.txt"}) {
    fs::create_hard_link(at(kPreferences), support(name));
  }
  sandbox.write(std::string(kSupport) + "/yes.txt", "", 0666);
  fs::create_symlink(at("/etc"), support("Messages"));

  keepInstallFolder(console, sandbox.layout());

  EXPECT_EQ(modeOf(support()), 0755u);
  for (const char* name :
       {"Wardend", "gdomains.txt", "pdomains.txt", "newInstall", "forDialog.txt", "yes.txt"}) {
    EXPECT_FALSE(present(support(name))) << name;
  }
  for (const char* name : {"Wardend", "gdomains.txt", "pdomains.txt", "newInstall"}) {
    EXPECT_TRUE(console.printed("Removing " + support(name).string() +
                                ": the install folder was open to every user"))
        << name;
  }
  EXPECT_TRUE(console.printed("Replacing " + support("Messages").string() +
                              ": it must be a folder of root's"));
  const struct stat drop = statOf(at(paths::kMessagesFolder));
  EXPECT_TRUE(S_ISDIR(drop.st_mode));
  EXPECT_EQ(drop.st_mode & 07777, 01777u);
  // The components stay; the file behind the second names and the link's target are untouched.
  EXPECT_EQ(sandbox.read(paths::kWatchdog), "watchdog");
  EXPECT_TRUE(sandbox.exists(std::string(paths::kPleabox) + "/Contents/MacOS/Pleabox"));
  EXPECT_EQ(sandbox.read(kPreferences), "{\"taskChecker\":true}");
  EXPECT_EQ(statOf(at(kPreferences)).st_nlink, 1u);
  EXPECT_TRUE(fs::is_directory(at("/etc")));
}

// A folder that was root's alone all along holds nothing anyone else put there: staged files and
// the marker are the installer's and stay for Wardkeep, and nothing is printed. Only the message
// files of the old place go.
TEST_F(InstallFolder, AClosedFolderKeepsItsStagedFilesAndGetsItsDropFolder) {
  installed(0755);
  sandbox.write(paths::kStagedDaemon, "new daemon", 0755);
  sandbox.write(paths::kNewInstall, "", 0644);
  sandbox.write(std::string(kSupport) + "/forDialog.txt", "killtabs", 0644);

  keepInstallFolder(console, sandbox.layout());
  keepInstallFolder(console, sandbox.layout());

  EXPECT_EQ(modeOf(support()), 0755u);
  EXPECT_EQ(sandbox.read(paths::kStagedDaemon), "new daemon");
  EXPECT_TRUE(sandbox.exists(paths::kNewInstall));
  EXPECT_FALSE(present(support("forDialog.txt")));
  EXPECT_EQ(modeOf(at(paths::kMessagesFolder)), 01777u);
  EXPECT_THAT(console.lines(), ::testing::IsEmpty());
}

// Whatever stands at the drop folder's name is brought to a folder of mode 1777; the message
// files in a folder that is already the owner's stay.
TEST_F(InstallFolder, TheDropFolderIsMadeOrMendedWhateverStandsAtItsName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool keepsAnswer;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, false},
      {"a closed folder with an answer",
       [](const fs::path& drop) {
         fs::create_directory(drop);
         std::ofstream(drop / "yes.txt") << "";
         ::chmod(drop.c_str(), 0700);
       },
       true},
      {"a file", [](const fs::path& drop) { std::ofstream(drop) << "x"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRoot s;
    FakeConsole out;
    s.write(paths::kWatchdog, "watchdog", 0755);
    const fs::path drop = s.path(paths::kMessagesFolder);
    c.plant(drop);

    keepInstallFolder(out, s.layout());

    const struct stat st = statOf(drop);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(present(drop / "yes.txt"), c.keepsAnswer);
  }
}

TEST_F(InstallFolder, WithoutAnInstallFolderNothingIsMade) {
  keepInstallFolder(console, sandbox.layout());
  EXPECT_FALSE(present(support()));
  EXPECT_THAT(console.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tg
