// A new installation on a simulated Mac, end to end and with every program real: tgservice
// serves the parent's account, the installer puts the built Wardkeep and Wardend in place, the
// launch-daemon job runs Wardkeep again and again in a PID namespace of its own, Wardkeep
// completes the installation once the setup application is closed and starts Wardend, and
// Wardend's start-up request and usage reports reach the service; when the parent removes the
// Mac, Wardend removes the installation and nothing asks the service again.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;
using tg::system_test::childOf;
using tg::system_test::ChildProcess;
using tg::system_test::registerParent;
using tg::system_test::ServiceConnection;
using tg::system_test::ServiceProcess;
using tg::system_test::TemporaryFolder;

// The simulated Mac and the service both run fifty times faster than real time.
constexpr const char* kTimeScale = "0.02";
constexpr const char* kJobDefinition = "/Library/LaunchDaemons/com.quorvel.tallyguard.plist";
constexpr const char* kSupport = "/Library/Application Support/Tallyguard";

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::size_t countLines(const std::string& text, const std::string& wanted) {
  std::size_t count = 0;
  for (const auto& line : splitLines(text)) count += line == wanted ? 1 : 0;
  return count;
}

std::size_t countOccurrences(const std::string& text, const std::string& wanted) {
  std::size_t count = 0;
  for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1))
    ++count;
  return count;
}

// What the post-install phase appends to the hosts file for the adult list.
std::string adultEntries() {
  std::string entries;
  for (const auto& domain : splitLines(readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt"))) {
    if (domain.empty()) continue;
    entries += "127.0.0.1 " + domain + "\n127.0.0.1 www." + domain + "\n";
  }
  return entries;
}

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::vector<std::string> args;
  std::string arg;
  for (char c : readWholeFile("/proc/" + std::to_string(pid) + "/cmdline")) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  return args;
}

// The real user of a process; absent when it has ended.
std::optional<unsigned> realUserOf(pid_t pid) {
  const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
}

// The kernel's name of a process (the name of its program file).
std::string nameOf(pid_t pid) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  return stat.substr(open + 1, close - open - 1);
}

// Live Wardend processes of this simulated Mac: root's processes whose program lies inside the
// Mac's root. A process that was forked but has not yet run its own program still shows its
// parent's command line; it is a command the daemon is starting, not a daemon, so it is left
// out. The mark is read before the command line: once clear, it stays clear.
std::vector<pid_t> wardendProcesses(const fs::path& root) {
  std::vector<pid_t> found;
  const std::string prefix = root.string() + "/";
  for (pid_t pid : allProcesses()) {
    if (!tg::sim::isProcessAlive(pid) || tg::sim::isForkedWithoutExec(pid)) continue;
    if (realUserOf(pid) != 0u) continue;
    const auto args = commandLineOf(pid);
    if (!args.empty() && args[0].rfind(prefix, 0) == 0 && fs::path(args[0]).filename() == "Wardend")
      found.push_back(pid);
  }
  return found;
}

// Live processes of the user whose command line contains the text.
std::vector<pid_t> processesOf(unsigned user, const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : allProcesses()) {
    if (!tg::sim::isProcessAlive(pid) || realUserOf(pid) != user) continue;
    std::string line;
    for (const auto& arg : commandLineOf(pid)) line += arg + " ";
    if (line.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

std::string pidNamespaceOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
}

std::size_t processesInNamespace(const std::string& pidNamespace) {
  std::size_t count = 0;
  for (pid_t pid : allProcesses()) count += pidNamespaceOf(pid) == pidNamespace ? 1 : 0;
  return count;
}

void writeProgram(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer gives every file to root: run as root";
    if (runCommand("unshare --pid --fork --mount-proc true").status != 0)
      GTEST_SKIP() << "PID namespaces are not permitted here (unshare failed)";
  }

  // Starts tgservice on a port of its own choosing; its base URL.
  std::string startService(const fs::path& work, const tg::testing::ThrowawayCertificate& cert) {
    service_ = std::make_unique<ServiceProcess>(work, cert, kTimeScale);
    serviceLog_ = service_->log();
    if (!service_->started()) return {};
    port_ = service_->port();
    if (port_ == 0) return {};
    return "https://127.0.0.1:" + std::to_string(port_);
  }

  // The parent's account, and the Mac with the identity its ioreg reports registered to it as
  // the setup application does it; the record id of the Mac, or absent.
  std::optional<std::int64_t> registerMac(ServiceConnection& connection, const std::string& uuid) {
    const json account = registerParent(connection);
    if (account.value("status", "") != "success") return std::nullopt;
    userId_ = account["data"]["userId"];
    token_ = account["data"]["accessToken"];
    const json device = tg::system_test::registerMac(connection, userId_, token_, uuid);
    if (device.value("status", "") != "success") return std::nullopt;
    return device["data"]["dbID"].get<std::int64_t>();
  }

  // Installs the built programs into the Mac, with stand-ins for the two applications.
  void install(const SimulatedMac& mac, const fs::path& work) {
    // The setup application stays open until it is quit; it forks once, at its start, so that
    // its process is never caught half way through a fork. Pleabox ends at once.
    const fs::path tallyguard = work / "standins/Tallyguard";
    writeProgram(tallyguard, "#!/bin/sh\nsleep 3600 &\nwait\n");
    const fs::path pleabox = work / "standins/Pleabox";
    writeProgram(pleabox, "#!/bin/sh\nexit 0\n");
    const auto installed = runCommand(
        quoted(std::string(PACKAGING_DIR) + "/install-into") + " " + quoted(mac.root().string()) +
        " --wardend " + quoted(WARDEND_PATH) + " --wardkeep " + quoted(WARDKEEP_PATH) +
        " --tallyguard " + quoted(tallyguard.string()) + " --pleabox " + quoted(pleabox.string()));
    ASSERT_EQ(installed.status, 0) << installed.err;
  }

  // The number of Wardkeep passes the launchd stand-in has started so far.
  static std::size_t passes(const SimulatedMac& mac) {
    std::size_t count = 0;
    for (const auto& event : mac.events())
      count += event["tool"] == "launchd" && event["args"][1] == "start" ? 1 : 0;
    return count;
  }

  fs::path serviceLog_;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
  std::int64_t userId_ = 0;
  std::string token_;
};

TEST_F(InstallationTest, NewInstallationIsCompletedAndItsDaemonReportsToTheService) {
  TemporaryFolder work;
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";

  // The service, on a port of its own choosing.
  const std::string serviceURL = startService(work.path(), certificate);
  ASSERT_FALSE(serviceURL.empty()) << "tgservice did not start: " << readWholeFile(serviceLog_);
  const fs::path& serviceLog = serviceLog_;
  ServiceConnection connection(port_, certificate.certFile());

  SimulatedMac mac(kTimeScale);
  const std::string stockHosts = readWholeFile(mac.path("/etc/hosts"));
  ASSERT_FALSE(stockHosts.empty());
  // The child watches a video: the daemon reports usage on every pass, however long ago the
  // last input was.
  mac.macsim("sound on");

  // The parent's account, and this Mac registered to it as the setup application does it,
  // under the identity the Mac's ioreg reports.
  const auto identity = runCommand(std::string(tg::kDeviceUUIDCommand));
  ASSERT_EQ(identity.status, 0) << identity.err;
  const std::string uuid = splitLines(identity.out).empty() ? "" : splitLines(identity.out)[0];
  ASSERT_EQ(uuid, mac.state()["platformUUID"]);
  const std::optional<std::int64_t> registered = registerMac(connection, uuid);
  ASSERT_TRUE(registered.has_value()) << readWholeFile(serviceLog);
  const std::int64_t dbID = *registered;
  const std::int64_t userId = userId_;
  const std::string token = token_;

  // The installation, with stand-ins for the two applications that are not built yet.
  ASSERT_NO_FATAL_FAILURE(install(mac, work.path()));
  const fs::path marker = mac.path(std::string(kSupport) + "/newInstall");
  ASSERT_TRUE(fs::exists(marker));

  // The Mac in its own PID namespace: the parent has the setup application open when the job
  // is loaded. The script is a file, so that no command line in the namespace names the
  // applications the watchdog looks for.
  const fs::path script = work.path() / "mac.sh";
  std::ofstream(script) << "open \"$TALLYGUARD_ROOT/Applications/Tallyguard.app\"\n"
                        << "launchctl load \"$TALLYGUARD_ROOT" << kJobDefinition << "\"\n"
                        << "exec sleep 600\n";
  ChildProcess namespaced(
      {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", MACSIM_PATH, "init",
       "/bin/bash", script.string()},
      work.path() / "namespace.log",
      {"TALLYGUARD_SERVICE_URL=" + serviceURL, "TALLYGUARD_CA_FILE=" + certificate.certFile()});
  std::optional<pid_t> init;
  ASSERT_TRUE(eventually([&] { return (init = childOf(namespaced.pid())).has_value(); }, 10));
  std::string pidNamespace;
  ASSERT_TRUE(eventually([&] {
    pidNamespace = pidNamespaceOf(*init);
    return !pidNamespace.empty() && pidNamespace != pidNamespaceOf(::getpid());
  }));

  // While the setup application runs, Wardkeep's first pass waits and completes nothing. The
  // job sends Wardkeep's output to the installation's log, and Wardend's with it.
  const fs::path launchdLog = mac.path("/Library/Logs/Tallyguard/Tallyguard.log");
  ASSERT_TRUE(eventually([&] { return countLines(readWholeFile(launchdLog), "true") >= 2; }, 20))
      << readWholeFile(launchdLog) << readWholeFile(work.path() / "namespace.log");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(mac.path("/etc/Wardend")));
  EXPECT_TRUE(wardendProcesses(mac.root()).empty());
  ASSERT_EQ(mac.macsim("quit Tallyguard"), "1\n");

  // The post-install phase: its last step appends the adult list to the hosts file.
  const std::string blockedHosts = stockHosts + adultEntries();
  ASSERT_TRUE(eventually(
      [&] { return readWholeFile(mac.path("/etc/hosts")).rfind(blockedHosts, 0) == 0; }, 20))
      << readWholeFile(launchdLog);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(readWholeFile(mac.path("/etc/Wardend")), readWholeFile(WARDEND_PATH));
  EXPECT_FALSE(fs::exists(mac.path(std::string(kSupport) + "/Wardend")));
  EXPECT_EQ(readWholeFile(mac.path("/etc/gdomains.txt")),
            readWholeFile(fs::path(PACKAGING_DIR) / "gdomains.txt"));
  EXPECT_EQ(readWholeFile(mac.path("/etc/pdomains.txt")),
            readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt"));
  std::set<std::string> backup;
  for (const auto& entry : fs::directory_iterator(mac.path("/etc/TGBackup")))
    backup.insert(entry.path().filename().string());
  EXPECT_EQ(backup,
            (std::set<std::string>{"Tallyguard.app", "gdomains.txt", "pdomains.txt", "Wardend",
                                   "Wardkeep", "Pleabox.app", "com.quorvel.tallyguard.plist"}));
  EXPECT_EQ(readWholeFile(mac.path("/etc/TGBackup/Wardend")), readWholeFile(WARDEND_PATH));
  EXPECT_EQ(readWholeFile(mac.path("/etc/og_hosts_backup")), stockHosts);
  // Nothing of the adult list is there twice.
  EXPECT_EQ(countOccurrences(readWholeFile(mac.path("/etc/hosts")), adultEntries()), 1u);

  // Wardend's start-up request succeeded and its passes report usage.
  const std::string devicePath = "/api/devices/" + std::to_string(dbID);
  json view;
  ASSERT_TRUE(eventually(
      [&] {
        view = connection.get(devicePath, token);
        return view.is_object() && view.contains("data") && view["data"]["lastReport"].is_number();
      },
      30))
      << view.dump() << "\n"
      << readWholeFile(launchdLog);
  EXPECT_EQ(view["data"]["uuid"], uuid);
  EXPECT_THAT(readWholeFile(launchdLog), HasSubstr("\ndbID: " + std::to_string(dbID) + "\n"));
  EXPECT_THAT(readWholeFile(launchdLog), HasSubstr("\nuserID: " + std::to_string(userId) + "\n"));
  // The log holds both programs' lines of this start exactly as they print them (Wardkeep's
  // post-install phase once, Wardend's start-up answer above), the running Wardend writes both
  // its streams into it, and it stays root's; the launchd stand-in's own log has none of them.
  const std::string macLog = readWholeFile(launchdLog);
  EXPECT_EQ(countLines(macLog, "starting moving"), 1u) << macLog;
  EXPECT_EQ(countLines(macLog, "hosts_backup successfully created"), 1u) << macLog;
  std::vector<pid_t> daemons;
  EXPECT_TRUE(eventually([&] { return !(daemons = wardendProcesses(mac.root())).empty(); }, 5));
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
  EXPECT_TRUE(eventually(oneDaemon, 5)) << readWholeFile(launchdLog);
  const std::size_t passesBefore = passes(mac);
  ASSERT_TRUE(eventually([&] { return passes(mac) >= passesBefore + 3; }, 20));
  EXPECT_TRUE(eventually(oneDaemon, 5)) << readWholeFile(launchdLog);
  for (const auto& event : mac.events()) {
    if (event["tool"] == "launchd" && event["args"][1] == "exit") {
      EXPECT_EQ(event["args"][2], "0") << "a Wardkeep pass failed:\n" << readWholeFile(launchdLog);
    }
  }

  // Every request reached the service and succeeded: the start-up request and the usage
  // reports share one path.
  const std::string requests = readWholeFile(serviceLog);
  EXPECT_GE(
      countOccurrences(requests, "POST /wp-content/plugins/tgdb/PCMonitorInfo.php 200 success"), 2u)
      << requests;
  EXPECT_EQ(countOccurrences(requests, "failure"), 0u) << requests;

  // Removal: the parent removes the Mac. The next usage report is refused, the daemon ends and
  // is started again, and its start-up request, answered "not registered", removes the whole
  // installation, puts the hosts file back and deletes the daemon's own program.
  const json removed =
      connection.post("/wp-content/plugins/tgdb/deleteDevice.php",
                      {{"uuid", uuid}, {"userId", userId}, {"accessToken", token}});
  ASSERT_EQ(removed.value("status", ""), "success") << removed.dump();
  ASSERT_TRUE(eventually([&] { return !fs::exists(mac.path("/etc/Wardend")); }, 30))
      << readWholeFile(launchdLog);
  EXPECT_TRUE(eventually([&] { return wardendProcesses(mac.root()).empty(); }, 10));
  for (const std::string& gone :
       {std::string(kJobDefinition), std::string(kSupport),
        std::string("/Applications/Tallyguard.app"), std::string("/etc/TGBackup"),
        std::string("/etc/pdomains.txt"), std::string("/etc/gdomains.txt"),
        std::string("/etc/og_hosts_backup"),
        std::string("/etc/newsyslog.d/com.quorvel.tallyguard.conf")}) {
    EXPECT_FALSE(fs::exists(mac.path(gone))) << gone;
  }
  EXPECT_EQ(readWholeFile(mac.path("/etc/hosts")), stockHosts);
  EXPECT_THAT(readWholeFile(launchdLog), HasSubstr("\nnot registered\n"));
  // The job is still loaded, but what it starts is gone: while it tries again and again, the
  // service hears nothing more from this Mac.
  const auto monitorRequests = [&] {
    return countOccurrences(readWholeFile(serviceLog),
                            "POST /wp-content/plugins/tgdb/PCMonitorInfo.php");
  };
  const std::size_t requestsAfterRemoval = monitorRequests();
  const std::size_t passesAfterRemoval = passes(mac);
  ASSERT_TRUE(eventually([&] { return passes(mac) >= passesAfterRemoval + 5; }, 20));
  EXPECT_EQ(monitorRequests(), requestsAfterRemoval) << readWholeFile(serviceLog);
  EXPECT_TRUE(wardendProcesses(mac.root()).empty());

  // The end: the namespace's init, told to stop, ends its command and takes every process of
  // the Mac with it; then the service stops.
  ASSERT_EQ(::kill(*init, SIGTERM), 0);
  ASSERT_TRUE(namespaced.waitFor(10).has_value()) << "the namespace's init did not end";
  EXPECT_TRUE(eventually([&] { return processesInNamespace(pidNamespace) == 0; }, 5));
  EXPECT_TRUE(wardendProcesses(mac.root()).empty());
  ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
  EXPECT_EQ(service_->waitFor(10), std::optional<int>(0));
  EXPECT_THAT(readWholeFile(serviceLog), HasSubstr("tgservice stopped"));
}

// Any user can start a program named Wardend, or one whose command line mentions it or is the
// daemon's path. Wardkeep counts only root's daemon: with such processes of another user running
// it starts the daemon when none runs, and never ends a running one because of them.
TEST_F(InstallationTest, LookAlikesOfAnotherUserNeitherHideNorDoubleTheDaemon) {
  TemporaryFolder work;
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";
  const std::string serviceURL = startService(work.path(), certificate);
  ASSERT_FALSE(serviceURL.empty()) << "tgservice did not start: " << readWholeFile(serviceLog_);
  ServiceConnection connection(port_, certificate.certFile());

  SimulatedMac mac(kTimeScale);
  const auto identity = runCommand(std::string(tg::kDeviceUUIDCommand));
  ASSERT_EQ(identity.status, 0) << identity.err;
  ASSERT_TRUE(registerMac(connection, splitLines(identity.out).at(0)).has_value())
      << readWholeFile(serviceLog_);
  ASSERT_NO_FATAL_FAILURE(install(mac, work.path()));

  // The look-alikes, as the user nobody: a copy of cat named Wardend whose command line is
  // exactly the installed daemon's path (it waits on a pipe that never delivers), and a shell
  // whose command line mentions Wardend. They run before the first pass and to the end.
  constexpr unsigned kNobody = 65534;
  const fs::path lookalikes = work.path() / "lookalikes";
  fs::create_directories(lookalikes);
  fs::copy_file("/bin/cat", lookalikes / "Wardend");
  fs::permissions(work.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(lookalikes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const fs::path script = work.path() / "mac.sh";
  std::ofstream(script) << "sleep 100000 | " << asNobody << "bash -c 'exec -a \"$0\" \"$1\"' "
                        << quoted(mac.path("/etc/Wardend").string()) << " "
                        << quoted((lookalikes / "Wardend").string()) << " &\n"
                        << asNobody << "sh -c 'sleep 100000; echo Wardend' &\n"
                        << "launchctl load \"$TALLYGUARD_ROOT" << kJobDefinition << "\"\n"
                        << "exec sleep 600\n";
  ChildProcess namespaced(
      {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", MACSIM_PATH, "init",
       "/bin/bash", script.string()},
      work.path() / "namespace.log",
      {"TALLYGUARD_SERVICE_URL=" + serviceURL, "TALLYGUARD_CA_FILE=" + certificate.certFile()});
  std::optional<pid_t> init;
  ASSERT_TRUE(eventually([&] { return (init = childOf(namespaced.pid())).has_value(); }, 10));
  const std::string daemonPath = mac.path("/etc/Wardend").string();
  const auto named = [&] {
    std::vector<pid_t> found;
    for (pid_t pid : processesOf(kNobody, daemonPath))
      if (nameOf(pid) == "Wardend") found.push_back(pid);
    return found;
  };
  const auto mentioning = [&] { return processesOf(kNobody, "echo Wardend"); };
  ASSERT_TRUE(eventually([&] { return named().size() == 1 && mentioning().size() == 1; }, 10))
      << readWholeFile(work.path() / "namespace.log");
  const pid_t namedPid = named()[0];
  const pid_t mentioningPid = mentioning()[0];

  // No daemon runs yet: the pass after the post-install phase starts one.
  const fs::path launchdLog = mac.path("/Library/Logs/Tallyguard/Tallyguard.log");
  ASSERT_TRUE(eventually([&] { return wardendProcesses(mac.root()).size() == 1; }, 30))
      << readWholeFile(launchdLog);
  const pid_t daemon = wardendProcesses(mac.root())[0];

  // With the daemon running, later passes count it once and leave it alone.
  std::size_t before = passes(mac);
  ASSERT_TRUE(eventually([&] { return passes(mac) >= before + 3; }, 20));
  EXPECT_EQ(wardendProcesses(mac.root()), std::vector<pid_t>{daemon}) << readWholeFile(launchdLog);

  // A daemon that has gone is started again, look-alikes or not.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = wardendProcesses(mac.root());
        return now.size() == 1 && now[0] != daemon;
      },
      30))
      << readWholeFile(launchdLog);
  const pid_t second = wardendProcesses(mac.root())[0];
  before = passes(mac);
  ASSERT_TRUE(eventually([&] { return passes(mac) >= before + 3; }, 20));
  EXPECT_EQ(wardendProcesses(mac.root()), std::vector<pid_t>{second}) << readWholeFile(launchdLog);

  // Nothing was ended because of the look-alikes, and every pass ended well.
  EXPECT_EQ(named(), std::vector<pid_t>{namedPid});
  EXPECT_EQ(mentioning(), std::vector<pid_t>{mentioningPid});
  const std::string log = readWholeFile(launchdLog);
  EXPECT_THAT(log, ::testing::Not(HasSubstr("more than one wardend running, kill all")));
  EXPECT_THAT(log, HasSubstr("Wardend is running or doesnt exist\n1\n"));
  for (const auto& event : mac.events()) {
    if (event["tool"] == "launchd" && event["args"][1] == "exit") {
      EXPECT_EQ(event["args"][2], "0") << "a Wardkeep pass failed:\n" << log;
    }
  }

  ASSERT_EQ(::kill(*init, SIGTERM), 0);
  ASSERT_TRUE(namespaced.waitFor(10).has_value()) << "the namespace's init did not end";
  ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
  EXPECT_EQ(service_->waitFor(10), std::optional<int>(0));
}

}  // namespace
