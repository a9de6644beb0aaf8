// A new installation on a simulated Mac, end to end and with every program real: tgservice
// serves the parent's account, the installer puts the built Wardkeep and Wardend in place, the
// launch-daemon job runs Wardkeep again and again in a PID namespace of its own, Wardkeep
// completes the installation once the setup application is closed and starts Wardend, and
// Wardend's start-up request and usage reports reach the service.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "sim/tests/simulated_mac.h"
#include "tests/system/system_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;
using tg::system_test::ChildProcess;
using tg::system_test::ServiceConnection;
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

// Live Wardend processes of this simulated Mac: its program lies inside the Mac's root. A
// process that was forked but has not yet run its own program still shows its parent's command
// line; it is a command the daemon is starting, not a daemon, so it is left out. The mark is read
// before the command line: once clear, it stays clear.
std::vector<pid_t> wardendProcesses(const fs::path& root) {
  std::vector<pid_t> found;
  const std::string prefix = root.string() + "/";
  for (pid_t pid : allProcesses()) {
    if (!tg::sim::isProcessAlive(pid) || tg::sim::isForkedWithoutExec(pid)) continue;
    const auto args = commandLineOf(pid);
    if (!args.empty() && args[0].rfind(prefix, 0) == 0 && fs::path(args[0]).filename() == "Wardend")
      found.push_back(pid);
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

// The namespace's init: the one child of `unshare --fork`.
std::optional<pid_t> childOf(pid_t pid) {
  const std::string children =
      readWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (children.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(children));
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
};

TEST_F(InstallationTest, NewInstallationIsCompletedAndItsDaemonReportsToTheService) {
  TemporaryFolder work;
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";

  // The service, on a port of its own choosing.
  const fs::path serviceLog = work.path() / "tgservice.log";
  ChildProcess service({TGSERVICE_PATH, "--db", (work.path() / "service.sqlite").string(), "--cert",
                        certificate.certFile(), "--key", certificate.keyFile(), "--host",
                        "127.0.0.1", "--port", "0", "--time-scale", kTimeScale},
                       serviceLog);
  const std::string listening = "tgservice listening on https://127.0.0.1:";
  ASSERT_TRUE(
      eventually([&] { return readWholeFile(serviceLog).find('\n') != std::string::npos; }, 15))
      << "tgservice did not start";
  const std::string firstLine = readWholeFile(serviceLog);
  ASSERT_THAT(firstLine, StartsWith(listening));
  const int port = std::stoi(firstLine.substr(listening.size()));
  const std::string serviceURL = "https://127.0.0.1:" + std::to_string(port);
  ServiceConnection connection(port, certificate.certFile());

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
  const json account =
      connection.post("/wp-json/custom-register/register", {{"firstname", "Dana"},
                                                            {"lastname", "Lindqvist"},
                                                            {"email", "dana@example.org"},
                                                            {"password", "correct horse battery"}});
  ASSERT_EQ(account.value("status", ""), "success") << account.dump();
  const std::int64_t userId = account["data"]["userId"];
  const std::string token = account["data"]["accessToken"];
  const json device = connection.post("/wp-content/plugins/tgdb/updateDeviceInfo.php",
                                      {{"userId", userId},
                                       {"uuid", uuid},
                                       {"accessToken", token},
                                       {"childName", "Sam"},
                                       {"deviceName", "Sam's MacBook"},
                                       {"timezone", "Europe/Stockholm"}});
  ASSERT_EQ(device.value("status", ""), "success") << device.dump();
  const std::int64_t dbID = device["data"]["dbID"];

  // The installation, with stand-ins for the two applications that are not built yet: the
  // setup application stays open until it is quit, Pleabox ends at once.
  const fs::path tallyguard = work.path() / "standins/Tallyguard";
  // It forks once, at its start, so that its process is never caught half way through a fork.
  writeProgram(tallyguard, "#!/bin/sh\nsleep 3600 &\nwait\n");
  const fs::path pleabox = work.path() / "standins/Pleabox";
  writeProgram(pleabox, "#!/bin/sh\nexit 0\n");
  const auto installed = runCommand(
      quoted(std::string(PACKAGING_DIR) + "/install-into") + " " + quoted(mac.root().string()) +
      " --wardend " + quoted(WARDEND_PATH) + " --wardkeep " + quoted(WARDKEEP_PATH) +
      " --tallyguard " + quoted(tallyguard.string()) + " --pleabox " + quoted(pleabox.string()));
  ASSERT_EQ(installed.status, 0) << installed.err;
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

  // While the setup application runs, Wardkeep's first pass waits and completes nothing.
  const fs::path launchdLog = mac.path("/.macsim/launchd.log");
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

  // Exactly one Wardend runs, before and after the following Wardkeep passes.
  const auto oneDaemon = [&] { return wardendProcesses(mac.root()).size() == 1; };
  EXPECT_TRUE(eventually(oneDaemon, 5)) << readWholeFile(launchdLog);
  const auto passes = [&] {
    std::size_t count = 0;
    for (const auto& event : mac.events())
      count += event["tool"] == "launchd" && event["args"][1] == "start" ? 1 : 0;
    return count;
  };
  const std::size_t passesBefore = passes();
  ASSERT_TRUE(eventually([&] { return passes() >= passesBefore + 3; }, 20));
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

  // The end: the namespace's init, told to stop, ends its command and takes every process of
  // the Mac with it; then the service stops.
  ASSERT_EQ(::kill(*init, SIGTERM), 0);
  ASSERT_TRUE(namespaced.waitFor(10).has_value()) << "the namespace's init did not end";
  EXPECT_TRUE(eventually([&] { return processesInNamespace(pidNamespace) == 0; }, 5));
  EXPECT_TRUE(wardendProcesses(mac.root()).empty());
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.waitFor(10), std::optional<int>(0));
  EXPECT_THAT(readWholeFile(serviceLog), HasSubstr("tgservice stopped"));
}

}  // namespace
