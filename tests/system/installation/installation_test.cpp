// A new installation on a simulated Mac, end to end and with every program real: tgservice
// serves the parent's account, the installer puts the built Wardkeep and Wardend in place, the
// launch-daemon job runs Wardkeep again and again in a PID namespace of its own, Wardkeep
// completes the installation once the setup application is closed and starts Wardend, and
// Wardend's start-up request and usage reports reach the service; when the parent removes the
// Mac, Wardend removes the installation and nothing asks the service again. A look-alike of the
// setup application, or of the daemon, started by another user holds nothing up.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::quoted;
using tg::system_test::countLines;
using tg::system_test::countOccurrences;
using tg::system_test::failedWardkeepPasses;
using tg::system_test::kJobDefinition;
using tg::system_test::kSupport;
using tg::system_test::nameOf;
using tg::system_test::pidNamespaceOf;
using tg::system_test::processesInNamespace;
using tg::system_test::processesOf;
using tg::system_test::wardendProcesses;

// The simulated Mac and the service both run fifty times faster than real time.
constexpr const char* kTimeScale = "0.02";

class InstallationTest : public tg::system_test::SystemTest {
 protected:
  // The service, the Mac registered to the parent's account and the programs installed.
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(registerThisMac());
  }
};

TEST_F(InstallationTest, NewInstallationIsCompletedAndItsDaemonReportsToTheService) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  const std::string stockHosts = readWholeFile(mac.path("/etc/hosts"));
  ASSERT_FALSE(stockHosts.empty());
  // The child watches a video: the daemon reports usage on every pass, however long ago the
  // last input was.
  mac.macsim("sound on");
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path marker = mac.path(std::string(kSupport) + "/newInstall");

  // The parent has the setup application open when the job is loaded.
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(
      std::string("open \"$TALLYGUARD_ROOT/Applications/Tallyguard.app\"\n") +
      "launchctl load \"$TALLYGUARD_ROOT" + kJobDefinition + "\"\n" + "exec sleep 600\n"));
  const std::string pidNamespace = pidNamespaceOf(*init_);

  // While the setup application runs, Wardkeep's first pass waits and completes nothing. The
  // job sends Wardkeep's output to the installation's log, and Wardend's with it.
  const fs::path launchdLog = mac.path(tg::system_test::kMacLog);
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "true") >= 2; }, 30))
      << macLog() << readWholeFile(work_.path() / "namespace.log");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(mac.path("/etc/Wardend")));
  EXPECT_TRUE(wardendProcesses(mac.root()).empty());
  ASSERT_EQ(mac.macsim("quit Tallyguard"), "1\n");

  // The post-install phase: its last step appends the adult list to the hosts file.
  const std::string blockedHosts = stockHosts + adultEntries();
  ASSERT_TRUE(eventually(
      [&] { return readWholeFile(mac.path("/etc/hosts")).rfind(blockedHosts, 0) == 0; }, 30))
      << macLog();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(readWholeFile(mac.path("/etc/Wardend")), readWholeFile(WARDEND_PATH));
  EXPECT_FALSE(fs::exists(mac.path(std::string(kSupport) + "/Wardend")));
  EXPECT_EQ(readWholeFile(mac.path("/etc/gdomains.txt")),
            readWholeFile(fs::path(PACKAGING_DIR) / "gdomains.txt"));
  EXPECT_EQ(readWholeFile(mac.path("/etc/pdomains.txt")),
            readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt"));
  // The post-install phase backs up the components; the device key's backup is made by
  // Wardend's first self-repair, which may already have run or be writing its temporary copy
  // at this moment (it is waited for below).
  std::set<std::string> backup;
  for (const auto& entry : fs::directory_iterator(mac.path("/etc/TGBackup")))
    backup.insert(entry.path().filename().string());
  std::erase_if(backup, [](const std::string& name) {
    return name == "TGDeviceKey" || name.starts_with(".TGDeviceKey.");
  });
  EXPECT_EQ(backup,
            (std::set<std::string>{"Tallyguard.app", "gdomains.txt", "pdomains.txt", "Wardend",
                                   "Wardkeep", "Pleabox.app", "com.quorvel.tallyguard.plist"}));
  EXPECT_EQ(readWholeFile(mac.path("/etc/TGBackup/Wardend")), readWholeFile(WARDEND_PATH));
  EXPECT_EQ(readWholeFile(mac.path("/etc/og_hosts_backup")), stockHosts);
  // Nothing of the adult list is there twice.
  EXPECT_EQ(countOccurrences(readWholeFile(mac.path("/etc/hosts")), adultEntries()), 1u);

  // Wardend's start-up request succeeded and its passes report usage.
  json view;
  ASSERT_TRUE(eventually(
      [&] {
        view = deviceView();
        return view.is_object() && view.contains("data") && view["data"]["lastReport"].is_number();
      },
      30))
      << view.dump() << "\n"
      << macLog();
  EXPECT_EQ(view["data"]["uuid"], uuid_);
  EXPECT_TRUE(
      eventually([&] { return fs::exists(mac.path("/etc/TGBackup/TGDeviceKey/device.key")); }, 30))
      << macLog();
  EXPECT_THAT(macLog(), HasSubstr("\ndbID: " + std::to_string(dbID_) + "\n"));
  EXPECT_THAT(macLog(), HasSubstr("\nuserID: " + std::to_string(userId_) + "\n"));
  // The log holds both programs' lines of this start exactly as they print them (Wardkeep's
  // post-install phase once, Wardend's start-up answer above), the running Wardend writes both
  // its streams into it, and it stays root's; the launchd stand-in's own log has none of them.
  EXPECT_EQ(countLines(macLog(), "starting moving"), 1u) << macLog();
  EXPECT_EQ(countLines(macLog(), "hosts_backup successfully created"), 1u) << macLog();
  std::vector<pid_t> daemons;
  EXPECT_TRUE(eventually([&] { return !(daemons = wardendProcesses(mac.root())).empty(); }, 30));
  for (pid_t daemon : daemons) {
    for (const char* stream : {"1", "2"}) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/fd/" + stream, ec),
                launchdLog)
          << "Wardend's descriptor " << stream;
    }
  }
  const std::string standInLog = readWholeFile(mac.path("/.macsim/launchd.log"));
  EXPECT_EQ(countOccurrences(standInLog, "starting moving"), 0u) << standInLog;
  EXPECT_EQ(countOccurrences(standInLog, "dbID: "), 0u) << standInLog;
  struct stat logInfo {};
  ASSERT_EQ(::stat(launchdLog.c_str(), &logInfo), 0);
  EXPECT_EQ(logInfo.st_uid, 0u);
  EXPECT_EQ(logInfo.st_mode & 07777, 0640u);

  // Exactly one Wardend runs, before and after the following Wardkeep passes.
  const auto oneDaemon = [&] { return wardendProcesses(mac.root()).size() == 1; };
  EXPECT_TRUE(eventually(oneDaemon, 30)) << macLog();
  ASSERT_NO_FATAL_FAILURE(waitForPasses(3, 20));
  EXPECT_TRUE(eventually(oneDaemon, 30)) << macLog();
  EXPECT_THAT(failedWardkeepPasses(mac), ::testing::IsEmpty()) << macLog();

  // Every request reached the service and succeeded: the start-up request and the usage
  // reports share one path.
  const std::string requests = service_->output();
  EXPECT_GE(
      countOccurrences(requests, "POST /wp-content/plugins/tgdb/PCMonitorInfo.php 200 success"), 2u)
      << requests;
  EXPECT_EQ(countOccurrences(requests, "failure"), 0u) << requests;

  // Removal: the parent removes the Mac. The next usage report is refused, the daemon ends and
  // is started again, and its start-up request, answered "not registered", removes the whole
  // installation, puts the hosts file back and deletes the daemon's own program.
  const json removed =
      connection_->post("/wp-content/plugins/tgdb/deleteDevice.php",
                        {{"uuid", uuid_}, {"userId", userId_}, {"accessToken", token_}});
  ASSERT_EQ(removed.value("status", ""), "success") << removed.dump();
  ASSERT_TRUE(eventually([&] { return !fs::exists(mac.path("/etc/Wardend")); }, 30)) << macLog();
  EXPECT_TRUE(eventually([&] { return wardendProcesses(mac.root()).empty(); }, 30));
  for (const std::string& gone :
       {std::string(kJobDefinition), std::string(kSupport),
        std::string("/Applications/Tallyguard.app"), std::string("/etc/TGBackup"),
        std::string("/etc/pdomains.txt"), std::string("/etc/gdomains.txt"),
        std::string("/etc/og_hosts_backup"),
        std::string("/etc/newsyslog.d/com.quorvel.tallyguard.conf")}) {
    EXPECT_FALSE(fs::exists(mac.path(gone))) << gone;
  }
  EXPECT_EQ(readWholeFile(mac.path("/etc/hosts")), stockHosts);
  EXPECT_THAT(macLog(), HasSubstr("\nnot registered\n"));
  // The job is still loaded, but what it starts is gone: while it tries again and again, the
  // service hears nothing more from this Mac.
  const auto monitorRequests = [&] {
    return countOccurrences(service_->output(), "POST /wp-content/plugins/tgdb/PCMonitorInfo.php");
  };
  const std::size_t requestsAfterRemoval = monitorRequests();
  ASSERT_NO_FATAL_FAILURE(waitForPasses(5, 20));
  EXPECT_EQ(monitorRequests(), requestsAfterRemoval) << service_->output();
  EXPECT_TRUE(wardendProcesses(mac.root()).empty());

  // The end takes every process of the Mac with it.
  ASSERT_NO_FATAL_FAILURE(shutDown());
  EXPECT_TRUE(eventually([&] { return processesInNamespace(pidNamespace) == 0; }, 30));
  EXPECT_TRUE(wardendProcesses(mac.root()).empty());
  EXPECT_THAT(service_->output(), HasSubstr("tgservice stopped"));
}

// Any user can start a program named Wardend, or one whose command line mentions it or is the
// daemon's path. Wardkeep counts only root's daemon: with such processes of another user running
// it starts the daemon when none runs, and never ends a running one because of them.
TEST_F(InstallationTest, LookAlikesOfAnotherUserNeitherHideNorDoubleTheDaemon) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  ASSERT_NO_FATAL_FAILURE(install());

  // The look-alikes, as the child's user: a copy of cat named Wardend whose command line is
  // exactly the installed daemon's path (it waits on a pipe that never delivers), and a shell
  // whose command line mentions Wardend. They run before the first pass and to the end.
  constexpr unsigned kNobody = tg::system_test::kChildUser;
  const fs::path lookalikes = work_.path() / "lookalikes";
  fs::create_directories(lookalikes);
  fs::copy_file("/bin/cat", lookalikes / "Wardend");
  fs::permissions(work_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(lookalikes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string asNobody = "setpriv --reuid=" + std::to_string(kNobody) +
                               " --regid=" + std::to_string(kNobody) + " --clear-groups ";
  std::ostringstream script;
  script << "sleep 100000 | " << asNobody << "bash -c 'exec -a \"$0\" \"$1\"' "
         << quoted(mac.path("/etc/Wardend").string()) << " "
         << quoted((lookalikes / "Wardend").string()) << " &\n"
         << asNobody << "sh -c 'sleep 100000; echo Wardend' &\n"
         << "launchctl load \"$TALLYGUARD_ROOT" << kJobDefinition << "\"\n"
         << "exec sleep 600\n";
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(script.str()));
  const std::string daemonPath = mac.path("/etc/Wardend").string();
  const auto named = [&] {
    std::vector<pid_t> found;
    for (pid_t pid : processesOf(kNobody, daemonPath))
      if (nameOf(pid) == "Wardend") found.push_back(pid);
    return found;
  };
  const auto mentioning = [&] { return processesOf(kNobody, "echo Wardend"); };
  ASSERT_TRUE(eventually([&] { return named().size() == 1 && mentioning().size() == 1; }, 30))
      << readWholeFile(work_.path() / "namespace.log");
  const pid_t namedPid = named()[0];
  const pid_t mentioningPid = mentioning()[0];

  // No daemon runs yet: the pass after the post-install phase starts one.
  ASSERT_TRUE(eventually([&] { return wardendProcesses(mac.root()).size() == 1; }, 30)) << macLog();
  const pid_t daemon = wardendProcesses(mac.root())[0];

  // With the daemon running, later passes count it once and leave it alone.
  ASSERT_NO_FATAL_FAILURE(waitForPasses(3, 20));
  EXPECT_EQ(wardendProcesses(mac.root()), std::vector<pid_t>{daemon}) << macLog();

  // A daemon that has gone is started again, look-alikes or not.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = wardendProcesses(mac.root());
        return now.size() == 1 && now[0] != daemon;
      },
      30))
      << macLog();
  const pid_t second = wardendProcesses(mac.root())[0];
  ASSERT_NO_FATAL_FAILURE(waitForPasses(3, 20));
  EXPECT_EQ(wardendProcesses(mac.root()), std::vector<pid_t>{second}) << macLog();

  // Nothing was ended because of the look-alikes, and every pass ended well.
  EXPECT_EQ(named(), std::vector<pid_t>{namedPid});
  EXPECT_EQ(mentioning(), std::vector<pid_t>{mentioningPid});
  const std::string log = macLog();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("more than one wardend running, kill all")));
  EXPECT_THAT(log, HasSubstr("Wardend is running or doesnt exist\n1\n"));
  EXPECT_THAT(failedWardkeepPasses(mac), ::testing::IsEmpty()) << log;

  ASSERT_NO_FATAL_FAILURE(shutDown());
}

// The child's own login items run programs whose command lines mention "Tallyguard.app", one
// of them named exactly as the installed setup application's program: neither is that
// program, and the installation is completed without waiting for them. The look-alikes run
// on, untouched.
TEST_F(InstallationTest, ALookAlikeOfTheSetupApplicationDoesNotHoldTheInstallation) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  const std::string stockHosts = readWholeFile(mac.path("/etc/hosts"));
  ASSERT_NO_FATAL_FAILURE(install());
  constexpr unsigned kChild = tg::system_test::kChildUser;
  std::ostringstream script;
  const std::string asChild = "setpriv --reuid=" + std::to_string(kChild) +
                              " --regid=" + std::to_string(kChild) + " --clear-groups ";
  script << asChild << "bash -c 'sleep 100000; :' Tallyguard.app &\n"
         << asChild << "bash -c 'exec -a \"$0\" sleep 100000' "
         << "\"$TALLYGUARD_ROOT/Applications/Tallyguard.app/Contents/MacOS/Tallyguard\" &\n"
         << "launchctl load \"$TALLYGUARD_ROOT" << kJobDefinition << "\"\n"
         << "exec sleep 600\n";
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(script.str()));
  std::vector<pid_t> lookAlikes;
  ASSERT_TRUE(eventually(
      [&] { return (lookAlikes = processesOf(kChild, "Tallyguard.app")).size() == 2; }, 30))
      << readWholeFile(work_.path() / "namespace.log");

  ASSERT_TRUE(eventually(
      [&] {
        return readWholeFile(mac.path("/etc/hosts")).rfind(stockHosts + adultEntries(), 0) == 0;
      },
      30))
      << macLog();
  EXPECT_FALSE(fs::exists(mac.path(std::string(kSupport) + "/newInstall")));
  EXPECT_EQ(readWholeFile(mac.path("/etc/Wardend")), readWholeFile(WARDEND_PATH));
  // One look at the process list found nothing to wait for.
  EXPECT_THAT(macLog(), HasSubstr("true\n\nstarting moving\n"));
  EXPECT_EQ(processesOf(kChild, "Tallyguard.app"), lookAlikes);
  EXPECT_THAT(failedWardkeepPasses(mac), ::testing::IsEmpty()) << macLog();
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
