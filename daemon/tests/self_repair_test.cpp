#include "daemon/self_repair.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon/enforcement_loop.h"
#include "daemon/startup.h"
#include "daemon_test_support.h"
#include "installation_support.h"

namespace tg::daemon::testing {
namespace {

namespace fs = std::filesystem;
using tg::installationOwner;
using tg::isOwnersOnly;
using tg::OwnedItem;
using tg::daemon::Component;
using tg::daemon::kComponents;
using tg::daemon::removeInstallation;
using tg::daemon::restoreHostsFile;
using tg::daemon::restoreHostsUntilDone;
using tg::daemon::selfRepair;

constexpr const char* kOtherUser = "another user";
constexpr uid_t kNobody = 65534;

const Component& component(std::string_view name) {
  for (const Component& c : kComponents) {
    if (c.name == name) return c;
  }
  throw std::logic_error("no component " + std::string(name));
}

std::string loadCommand(const tg::testing::SandboxRoot& sandbox) {
  return "launchctl load " +
         sandbox.layout().shellPath("/Library/LaunchDaemons/com.quorvel.tallyguard.plist");
}

class SelfRepair : public ::testing::Test {
 protected:
  SelfRepair() { installComponents(h.ts.sandbox); }
  void remove(std::string_view fixed) { fs::remove_all(h.ts.sandbox.path(fixed)); }
  // The component is installed again, with the content of its backup copy.
  void expectRepaired(const Component& c) {
    const auto& sb = h.ts.sandbox;
    EXPECT_EQ(sb.read(componentFile(c, c.installed)), sb.read(componentFile(c, c.backup)))
        << c.name;
    EXPECT_TRUE(
        isOwnersOnly(sb.path(c.installed), installationOwner(sb.layout()), OwnedItem::FileOrFolder))
        << c.name;
  }
  Harness h;
};

TEST_F(SelfRepair, CompleteInstallationReportsNothingAndCopiesNothing) {
  selfRepair(h.w);
  EXPECT_EQ(h.w.loop.permissionStatus, 0);
  EXPECT_FALSE(h.w.loop.permissionStatusChanged);
  EXPECT_FALSE(h.w.loop.componentsMissing);
  EXPECT_TRUE(h.ts.console.lines().empty());
  EXPECT_TRUE(h.ts.commands.ran().empty());
  EXPECT_TRUE(h.ts.clock.sleeps().empty());
}

TEST_F(SelfRepair, MissingGroupsAreReportedAndPutBackFromTheBackup) {
  struct Case {
    std::vector<std::string_view> missing;
    std::int64_t status;
  };
  const std::vector<Case> cases = {
      {{"pdomains.txt"}, 2},
      {{"gdomains.txt", "pdomains.txt"}, 2},
      {{"Pleabox.app"}, 1},
      {{"Wardkeep"}, 4},
      {{"Tallyguard.app", "Wardend"}, 5},
      {{"Tallyguard.app", "gdomains.txt", "Wardend"}, 7},
  };
  for (const Case& c : cases) {
    Harness fresh;
    installComponents(fresh.ts.sandbox);
    for (std::string_view name : c.missing) {
      fs::remove_all(fresh.ts.sandbox.path(component(name).installed));
    }
    selfRepair(fresh.w);
    EXPECT_EQ(fresh.w.loop.permissionStatus, c.status) << c.missing.front();
    EXPECT_TRUE(fresh.w.loop.permissionStatusChanged);
    EXPECT_TRUE(fresh.w.loop.componentsMissing);
    for (std::string_view name : c.missing) {
      const Component& m = component(name);
      EXPECT_EQ(fresh.ts.sandbox.read(componentFile(m, m.installed)), std::string(name) + " 1.0\n");
    }
    EXPECT_TRUE(fresh.ts.commands.ran().empty()) << "only the job definition is loaded";
    EXPECT_TRUE(fresh.ts.clock.sleeps().empty());

    // Put back: the next call reports the return to zero once, the one after nothing.
    selfRepair(fresh.w);
    EXPECT_EQ(fresh.w.loop.permissionStatus, 0);
    EXPECT_TRUE(fresh.w.loop.permissionStatusChanged);
    selfRepair(fresh.w);
    EXPECT_FALSE(fresh.w.loop.permissionStatusChanged);
  }
}

TEST_F(SelfRepair, JobDefinitionIsLoadedASecondAfterItIsPutBack) {
  const Component& job = component("com.quorvel.tallyguard.plist");
  remove(job.installed);
  h.ts.clock.onSleep([&](double) {
    EXPECT_TRUE(h.ts.sandbox.exists(job.installed)) << "copied before the pause";
    EXPECT_TRUE(h.ts.commands.ran().empty()) << "loaded after the pause";
  });
  selfRepair(h.w);
  EXPECT_EQ(h.w.loop.permissionStatus, 4);
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{1});
  EXPECT_EQ(h.ts.commands.ran(), std::vector<std::string>{loadCommand(h.ts.sandbox)});
  expectRepaired(job);
}

TEST_F(SelfRepair, ACopyThatCannotBeWrittenNamesBothEndsAndTheReason) {
  remove(tg::paths::kInstallFolder);
  selfRepair(h.w);
  for (std::string_view name : {"Wardkeep", "Pleabox.app"}) {
    const Component& c = component(name);
    EXPECT_TRUE(h.ts.console.printed("Cannot copy " + h.ts.sandbox.path(c.backup).string() +
                                     " to " + h.ts.sandbox.path(c.installed).string() +
                                     ": No such file or directory"))
        << name;
  }
}

TEST_F(SelfRepair, ComponentWithoutBackupStaysMissingAndIsReportedAgain) {
  const Component& watchdog = component("Wardkeep");
  remove(watchdog.installed);
  remove(watchdog.backup);
  remove(component("pdomains.txt").installed);
  selfRepair(h.w);
  EXPECT_EQ(h.w.loop.permissionStatus, 6);
  EXPECT_TRUE(
      h.ts.console.printedContaining("Cannot copy " + h.ts.sandbox.path(watchdog.backup).string()));
  EXPECT_FALSE(h.ts.sandbox.exists(watchdog.installed));
  EXPECT_TRUE(h.ts.sandbox.exists(component("pdomains.txt").installed))
      << "the others are put back";

  selfRepair(h.w);
  EXPECT_EQ(h.w.loop.permissionStatus, 4);
  EXPECT_FALSE(h.w.loop.permissionStatusChanged) << "still missing, no change to report";
  EXPECT_TRUE(h.w.loop.componentsMissing);
}

// The install folder is writable by the child's session and launchd runs the Wardkeep found
// there as root: whatever stands there that is not root's own is taken away and replaced.
TEST_F(SelfRepair, WatchdogThatIsNotRootsOwnIsReplacedFromTheBackup) {
  const Component& watchdog = component("Wardkeep");
  const fs::path installed = h.ts.sandbox.path(watchdog.installed);
  const std::string planted = "#!/bin/sh\nchmod 4755 /bin/sh\n";
  const fs::path elsewhere = h.ts.sandbox.path("/Library/Application Support/Tallyguard/mine");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"writable by others", [&] { h.ts.sandbox.write(watchdog.installed, planted, 0777); }},
      {"writable by the group", [&] { h.ts.sandbox.write(watchdog.installed, planted, 0775); }},
      {"a link to the child's file",
       [&] {
         h.ts.sandbox.write("/Library/Application Support/Tallyguard/mine", planted, 0755);
         fs::create_symlink(elsewhere, installed);
       }},
      {"a second name of the child's file",
       [&] {
         h.ts.sandbox.write("/Library/Application Support/Tallyguard/mine", planted, 0755);
         fs::create_hard_link(elsewhere, installed);
       }},
      {"a folder", [&] { h.ts.sandbox.write(std::string(watchdog.installed) + "/x", planted); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(installed);
    fs::remove_all(elsewhere);
    c.plant();
    h.w.loop = {};
    selfRepair(h.w);
    EXPECT_EQ(h.w.loop.permissionStatus, 4) << c.what;
    expectRepaired(watchdog);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(h.ts.sandbox.read("/Library/Application Support/Tallyguard/mine"), planted)
          << "nothing written through " << c.what;
    }
    selfRepair(h.w);
    EXPECT_EQ(h.w.loop.permissionStatus, 0) << c.what;
  }
}

// A component's name is never free while it is repaired: the copy is renamed over the item in
// one step, a bundle folder is exchanged with it. Someone creating a folder at that name again
// and again never gets in between, and the name always holds the component.
TEST_F(SelfRepair, AComponentsNameIsNeverFreeWhileItIsRepaired) {
  for (std::string_view name : {"Wardkeep", "Pleabox.app"}) {
    SCOPED_TRACE(name);
    const Component& c = component(name);
    const fs::path installed = h.ts.sandbox.path(c.installed);
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::atomic<int> tries{0};
    std::thread racer([&] {
      while (!stop) {
        if (::mkdir(installed.c_str(), 0777) == 0) ++taken;
        ++tries;
      }
    });
    int repairs = 0;
    for (int i = 0; i < 200 && taken == 0; ++i) {
      // Writable by the group: not the owner's own any more, so it is replaced.
      ASSERT_EQ(::chmod(installed.c_str(), 0775), 0);
      selfRepair(h.w);
      repairs += h.w.loop.permissionStatus != 0 ? 1 : 0;
    }
    stop = true;
    racer.join();
    EXPECT_EQ(taken, 0) << "the name was free during a repair";
    EXPECT_GT(tries, 0);
    EXPECT_EQ(repairs, 200);
    expectRepaired(c);
  }
  // No scratch copy and no swapped-out item is left beside the components.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(h.ts.sandbox.path(tg::paths::kInstallFolder)))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Messages", "Pleabox.app", "Wardkeep"}));
}

// When no copy can be made (here a file-size limit makes every write past 4 KiB fail, as a full
// disk would), the item in place stays as it is and the failure is printed; the next pass tries
// again.
TEST_F(SelfRepair, WhenNoCopyCanBeMadeTheItemInPlaceStays) {
  for (std::string_view name : {"Wardkeep", "Pleabox.app"}) {
    SCOPED_TRACE(name);
    const Component& c = component(name);
    const std::string large(64 * 1024, 'x');
    h.ts.sandbox.write(componentFile(c, c.backup), large, 0755);
    const std::string file = componentFile(c, c.installed);
    const std::string before = h.ts.sandbox.read(file).value_or("");
    ASSERT_EQ(::chmod(h.ts.sandbox.path(c.installed).c_str(), 0775), 0);
    h.ts.console.clear();

    // In a child process, so that the limit ends with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit { 4096, 4096 };
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      selfRepair(h.w);
      const bool kept = h.ts.sandbox.read(file) == before;
      const bool printed =
          h.ts.console.printedContaining("Cannot copy " + h.ts.sandbox.path(c.backup).string());
      ::_exit(kept && printed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the item in place was not kept, or nothing was printed";
    EXPECT_EQ(h.ts.sandbox.read(file), before);

    // Without the limit the next repair puts the copy in place.
    selfRepair(h.w);
    expectRepaired(c);
  }
}

TEST_F(SelfRepair, ACopyPutInPlaceIsWritableByItsOwnerOnlySoItIsNotReplacedAgainAndAgain) {
  const Component& job = component("com.quorvel.tallyguard.plist");
  const Component& setup = component("Tallyguard.app");
  ::chmod(h.ts.sandbox.path(job.backup).c_str(), 0664);
  ::chmod(h.ts.sandbox.path(setup.backup).c_str(), 0777);
  remove(job.installed);
  remove(setup.installed);
  selfRepair(h.w);
  EXPECT_EQ(h.w.loop.permissionStatus, 5);
  expectRepaired(job);
  expectRepaired(setup);
  selfRepair(h.w);
  EXPECT_EQ(h.w.loop.permissionStatus, 0);
  EXPECT_EQ(h.ts.commands.ran().size(), 1u) << "loaded once";
}

TEST_F(SelfRepair, ComponentsOfAnotherUserAreReplacedFromTheBackup) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of " << kOtherUser << " needs root";
  const Component& watchdog = component("Wardkeep");
  const Component& pleabox = component("Pleabox.app");
  const fs::path installed = h.ts.sandbox.path(watchdog.installed);
  fs::remove(installed);
  h.ts.sandbox.write(watchdog.installed, "#!/bin/sh\nid\n", 0755);
  ASSERT_EQ(::chown(installed.c_str(), kNobody, kNobody), 0);
  const fs::path bundle = h.ts.sandbox.path(pleabox.installed);
  ASSERT_EQ(::chown(bundle.c_str(), kNobody, kNobody), 0);
  h.ts.sandbox.write(std::string(pleabox.installed) + "/Contents/MacOS/extra", "x");

  selfRepair(h.w);
  EXPECT_EQ(h.w.loop.permissionStatus, 5);
  expectRepaired(watchdog);
  expectRepaired(pleabox);
  EXPECT_FALSE(h.ts.sandbox.exists(std::string(pleabox.installed) + "/Contents/MacOS/extra"));
  struct stat st {};
  ASSERT_EQ(::lstat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(h.ts.console.printed("Replacing " + installed.string() +
                                   ": it must belong to root and be writable by root only"));
}

// The device key is kept like a component: restored from its backup copy when it is gone or
// others could read or replace it, backed up when the backup is missing or holds another key.
TEST_F(SelfRepair, TheDeviceKeyIsBackedUpAndPutBack) {
  const std::string key = std::string(64, '1') + "\n";
  const std::string publicKey = std::string(64, '2') + "\n";
  const std::string otherKey = std::string(64, '3') + "\n";
  auto& sb = h.ts.sandbox;
  auto writeKey = [&](std::string_view folder, const std::string& text) {
    sb.write(std::string(folder) + "/device.key", text, 0600);
    sb.write(std::string(folder) + "/device.pub", publicKey, 0644);
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* line;  // printed, or nullptr for nothing
    std::string installed;
    std::string backedUp;
  };
  const std::vector<Case> cases = {
      {"both in place", [] {}, nullptr, key, key},
      {"the key folder gone", [&] { remove("/etc/TGDeviceKey"); }, "Restored the device key", key,
       key},
      {"the private key gone", [&] { remove("/etc/TGDeviceKey/device.key"); },
       "Restored the device key", key, key},
      {"the private key readable by others",
       [&] { ::chmod(sb.path("/etc/TGDeviceKey/device.key").c_str(), 0644); },
       "Restored the device key", key, key},
      {"the key folder writable by others",
       [&] { ::chmod(sb.path("/etc/TGDeviceKey").c_str(), 0777); }, "Restored the device key", key,
       key},
      {"the backup gone", [&] { remove("/etc/TGBackup/TGDeviceKey"); }, "Backed up the device key",
       key, key},
      {"a new key from the installer", [&] { writeKey("/etc/TGDeviceKey", otherKey); },
       "Backed up the device key", otherKey, otherKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove("/etc/TGDeviceKey");
    remove("/etc/TGBackup/TGDeviceKey");
    writeKey("/etc/TGDeviceKey", key);
    writeKey("/etc/TGBackup/TGDeviceKey", key);
    h.ts.console.clear();
    c.spoil();
    selfRepair(h.w);
    if (c.line == nullptr) {
      EXPECT_TRUE(h.ts.console.lines().empty());
    } else {
      EXPECT_TRUE(h.ts.console.printed(c.line));
    }
    EXPECT_EQ(sb.read("/etc/TGDeviceKey/device.key"), c.installed);
    EXPECT_EQ(sb.read("/etc/TGBackup/TGDeviceKey/device.key"), c.backedUp);
    EXPECT_EQ(sb.read("/etc/TGDeviceKey/device.pub"), publicKey);
    for (const char* folder : {"/etc/TGDeviceKey", "/etc/TGBackup/TGDeviceKey"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(sb.path(std::string(folder) + "/device.key").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << folder;
      ASSERT_EQ(::lstat(sb.path(folder).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 022, 0u) << folder;
    }
  }
  // An installation made before device keys has none: nothing is made up.
  remove("/etc/TGDeviceKey");
  remove("/etc/TGBackup/TGDeviceKey");
  h.ts.console.clear();
  selfRepair(h.w);
  EXPECT_TRUE(h.ts.console.lines().empty());
  EXPECT_FALSE(sb.exists("/etc/TGDeviceKey"));
  EXPECT_FALSE(sb.exists("/etc/TGBackup/TGDeviceKey"));
}

TEST(MoveInPlace, AcrossVolumesACopyIsMadeNextToTheTargetAndRenamedOverIt) {
  tg::testing::SandboxRoot sandbox;
  struct stat here {};
  struct stat there {};
  if (::stat(sandbox.root().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second volume: /dev/shm lies on the same file system as the sandbox";
  }
  std::string pattern = "/dev/shm/tg-move-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  std::ofstream(folder / "Wardkeep") << "new\n";
  fs::create_directories(folder / "Pleabox.app/Contents");
  std::ofstream(folder / "Pleabox.app/Contents/p") << "new bundle\n";
  sandbox.write("/Library/Application Support/Tallyguard/Wardkeep", "old\n", 0755);
  sandbox.write("/Library/Application Support/Tallyguard/Pleabox.app/Contents/old", "old\n");
  const tg::Status file = tg::daemon::moveInPlace(
      folder / "Wardkeep", sandbox.path("/Library/Application Support/Tallyguard/Wardkeep"));
  EXPECT_TRUE(file.ok()) << file.error();
  const tg::Status bundle = tg::daemon::moveInPlace(
      folder / "Pleabox.app", sandbox.path("/Library/Application Support/Tallyguard/Pleabox.app"));
  EXPECT_TRUE(bundle.ok()) << bundle.error();
  fs::remove_all(folder);
  EXPECT_EQ(sandbox.read("/Library/Application Support/Tallyguard/Wardkeep"), "new\n");
  EXPECT_EQ(sandbox.read("/Library/Application Support/Tallyguard/Pleabox.app/Contents/p"),
            "new bundle\n");
  EXPECT_FALSE(sandbox.exists("/Library/Application Support/Tallyguard/Pleabox.app/Contents/old"));
  std::vector<std::string> names;
  for (const auto& e :
       fs::directory_iterator(sandbox.path("/Library/Application Support/Tallyguard")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Pleabox.app", "Wardkeep"})) << "no scratch left";
}

TEST_F(SelfRepair, EveryPassRepairsBeforeItReportsAndTheReportCarriesTheStatus) {
  reportingDevice(h);
  h.ts.commands.answer(kAudioCommand, kAudioOff);
  remove(component("pdomains.txt").installed);
  tg::daemon::runPass(h.w);
  ASSERT_EQ(h.policyRequests().size(), 1u);
  EXPECT_EQ(h.policyRequests()[0].json().value("permissionStatus", -1), 2);
  EXPECT_TRUE(h.ts.sandbox.exists("/etc/pdomains.txt"));

  tg::daemon::runPass(h.w);
  tg::daemon::runPass(h.w);
  const auto requests = h.policyRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].json().value("permissionStatus", -1), 0) << "back to zero, once";
  EXPECT_FALSE(requests[2].json().contains("permissionStatus"));
}

// ---- hosts file and removal

class Removal : public SelfRepair {
 protected:
  Removal() {
    h.ts.sandbox.write("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 blocked.example\n");
    h.ts.sandbox.write("/etc/hostsBackup", "working\n");
    h.ts.sandbox.write("/etc/hostsTemp", "working\n");
    h.ts.sandbox.write("/etc/hostsTemp2", "working\n");
    h.ts.sandbox.write("/Library/Application Support/Tallyguard/Messages/yes.txt", "", 0666);
    h.ts.sandbox.write("/etc/newsyslog.d/com.quorvel.tallyguard.conf", "rotation\n");
    h.ts.sandbox.write("/Library/Logs/Tallyguard/Tallyguard.log", "lines\n");
    h.ts.sandbox.write("/etc/TGState/policy.json", "{}", 0600);
    h.ts.sandbox.write("/etc/TGDeviceKey/device.key", std::string(64, 'a') + "\n", 0600);
    h.ts.sandbox.write("/etc/TGDeviceKey/device.pub", std::string(64, 'b') + "\n", 0644);
  }
  void expectEverythingRemoved() {
    for (std::string_view p :
         {"/Library/LaunchDaemons/com.quorvel.tallyguard.plist",
          "/Library/Application Support/Tallyguard", "/Applications/Tallyguard.app",
          "/etc/TGBackup", "/etc/pdomains.txt", "/etc/gdomains.txt", "/etc/og_hosts_backup",
          "/etc/hostsBackup", "/etc/hostsTemp", "/etc/hostsTemp2",
          "/etc/newsyslog.d/com.quorvel.tallyguard.conf", "/etc/TGState", "/etc/TGDeviceKey"}) {
      EXPECT_FALSE(h.ts.sandbox.exists(p)) << p;
    }
    EXPECT_EQ(h.ts.sandbox.read("/Library/Logs/Tallyguard/Tallyguard.log"), "lines\n");
    const std::vector<std::string> ended = {
        "sudo rm -f " + h.ts.sandbox.layout().shellPath("/private/etc/Wardend"),
        "sudo killall -9 Wardend"};
    EXPECT_EQ(h.ts.commands.ran(), ended);
    EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{2});
  }
};

TEST_F(Removal, PutsTheSavedHostsFileBack) {
  h.ts.sandbox.write("/etc/og_hosts_backup", "127.0.0.1 localhost\n");
  EXPECT_THROW(removeInstallation(h.w), DaemonExit);
  expectEverythingRemoved();
  EXPECT_EQ(h.ts.sandbox.read("/etc/hosts"), "127.0.0.1 localhost\n");
  const std::vector<std::string> expected = {
      "plist successfully deleted",      "TGFolder successfully deleted",
      "Tallyguard successfully deleted", "BackupPath successfully deleted",
      "pdomains successfully deleted",   "gdomains successfully deleted",
      "hostsTemp successfully deleted",  "hostsTemp2 successfully deleted",
      "hosts successfully replaced"};
  EXPECT_EQ(h.ts.console.lines(), expected);
}

TEST_F(Removal, WithoutASavedHostsFileLeavesTheHostsFileAsItIs) {
  EXPECT_THROW(removeInstallation(h.w), DaemonExit);
  expectEverythingRemoved();
  EXPECT_EQ(h.ts.sandbox.read("/etc/hosts"), "127.0.0.1 localhost\n127.0.0.1 blocked.example\n");
  EXPECT_FALSE(h.ts.console.printed("hosts successfully replaced"));
}

TEST_F(Removal, WithNeitherHostsFileCreatesAnEmptyOne) {
  fs::remove(h.ts.sandbox.path("/etc/hosts"));
  EXPECT_THROW(removeInstallation(h.w), DaemonExit);
  expectEverythingRemoved();
  EXPECT_EQ(h.ts.sandbox.read("/etc/hosts"), "");
  EXPECT_EQ(h.ts.console.lines().back(), "created hosts");
}

TEST_F(Removal, KeepsTryingEveryTwoSecondsWhileSomethingComesBack) {
  int comebacks = 2;
  h.ts.clock.onSleep([&](double) {
    if (comebacks-- > 0) h.ts.sandbox.write("/etc/gdomains.txt", "again\n");
  });
  EXPECT_THROW(removeInstallation(h.w), DaemonExit);
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{2, 2, 2}));
  EXPECT_FALSE(h.ts.sandbox.exists("/etc/gdomains.txt"));
}

TEST_F(Removal, StartupAnswerNotRegisteredRemovesTheInstallation) {
  anHourAfterBoot(h);
  h.answerPolicy(
      json{{"PCMonitorInfo", {{"status", "failure"}, {"errorMessage", "not registered"}}}});
  EXPECT_THROW(tg::daemon::runStartup(h.w), DaemonExit);
  EXPECT_TRUE(h.ts.console.printed("not registered"));
  EXPECT_FALSE(h.ts.sandbox.exists("/etc/TGBackup"));
  EXPECT_FALSE(h.ts.sandbox.exists("/Library/Application Support/Tallyguard"));
  EXPECT_EQ(h.ts.commands.count("sudo killall -9 Wardend"), 1);
  EXPECT_EQ(h.policyRequests().size(), 1u);
  EXPECT_EQ(h.tasks, std::vector<std::string>{"heartbeatWatchdog"}) << "no ticker, no loop";
}

TEST(RestoreHostsFile, OneCycleReplacesTheHostsFileInOneStep) {
  Harness h;
  h.ts.sandbox.write("/etc/hosts", "blocked\n");
  h.ts.sandbox.write("/etc/og_hosts_backup", "original\n");
  const fs::path hosts = h.ts.sandbox.path("/etc/hosts");
  // Whoever reads the hosts file while it is replaced sees the old or the new one, never none.
  struct stat before {};
  ASSERT_EQ(::stat(h.ts.sandbox.path("/etc/og_hosts_backup").c_str(), &before), 0);
  restoreHostsFile(h.w);
  struct stat after {};
  ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the saved file itself was renamed into place";
  EXPECT_EQ(h.ts.sandbox.read("/etc/hosts"), "original\n");
  EXPECT_FALSE(h.ts.sandbox.exists("/etc/og_hosts_backup"));
  EXPECT_EQ(h.ts.console.lines(), std::vector<std::string>{"hosts successfully replaced"});
}

TEST(RestoreHostsFile, InactiveDevicePausesBetweenCyclesUntilNothingIsLeft) {
  Harness h;
  h.ts.sandbox.write("/etc/hosts", "blocked\n");
  // A saved hosts file that cannot be put back must not keep the processor busy.
  h.ts.sandbox.makeFolder("/etc/og_hosts_backup/stuck");
  int pauses = 0;
  h.ts.clock.onSleep([&](double) {
    if (++pauses < 2) return;
    fs::remove_all(h.ts.sandbox.path("/etc/og_hosts_backup"));
    h.ts.sandbox.write("/etc/og_hosts_backup", "original\n");
  });
  restoreHostsUntilDone(h.w);
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{2, 2}));
  EXPECT_TRUE(h.ts.console.printedContaining("Cannot move "));
  EXPECT_EQ(h.ts.sandbox.read("/etc/hosts"), "original\n");
  EXPECT_FALSE(h.ts.sandbox.exists("/etc/og_hosts_backup"));

  Harness clean;  // nothing to restore: no cycle, no pause
  clean.ts.sandbox.write("/etc/hosts", "mine\n");
  restoreHostsUntilDone(clean.w);
  EXPECT_TRUE(clean.ts.console.lines().empty());
  EXPECT_TRUE(clean.ts.clock.sleeps().empty());
}

TEST_F(SelfRepair, InactiveDeviceRestoresTheHostsFileBeforeItSleeps) {
  anHourAfterBoot(h);
  h.ts.sandbox.write("/etc/hosts", "blocked\n");
  h.ts.sandbox.write("/etc/og_hosts_backup", "original\n");
  json data = policyData();
  data["device_active"] = false;
  h.answerPolicy(policyAnswer(data));
  EXPECT_THROW(tg::daemon::runStartup(h.w), DaemonExit);
  EXPECT_EQ(h.ts.sandbox.read("/etc/hosts"), "original\n");
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{99'999'999});
}

}  // namespace
}  // namespace tg::daemon::testing
