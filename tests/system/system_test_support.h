// `SystemTest`, the fixture that puts a work folder, tgservice, a simulated Mac and its end
// together for one scenario, over the pieces the system tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "common/text_lines.h"
#include "common/time_zone.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"

#include "tests/system/mac_events.h"
#include "tests/system/system_processes.h"
#include "tests/system/system_service.h"

namespace tg::system_test {

namespace fs = std::filesystem;
using nlohmann::json;

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the Mac's root programs own their files and end programs with sudo kill: "
                      "run as root";
    if (tg::sim::testing::runCommand("unshare --pid --fork --mount-proc true").status != 0)
      GTEST_SKIP() << "PID namespaces are not permitted here (unshare failed)";
  }

  void TearDown() override {
    // The Mac's processes end before the service, and the Mac's folder goes after both.
    if (init_) ::kill(*init_, SIGKILL);
    namespaced_.reset();
    service_.reset();
    mac_.reset();
  }

  // tgservice, running `timeScale` times real time with the further command-line options, and
  // the parent's connection to it.
  void startService(const std::string& timeScale, const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(certificate_.ok()) << "openssl could not make a certificate";
    service_ = std::make_unique<ServiceProcess>(work_.path(), certificate_, timeScale, options);
    ASSERT_TRUE(service_->started()) << "tgservice did not start";
    port_ = service_->port();
    ASSERT_NE(port_, 0) << service_->output();
    connection_ = std::make_unique<ServiceConnection>(port_, certificate_.certFile());
  }

  std::string serviceURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A new simulated Mac; its tools come first on this process's PATH from now on.
  void makeMac(const std::string& timeScale) {
    mac_ = std::make_unique<tg::sim::testing::SimulatedMac>(timeScale);
  }

  // The parent's account, and the Mac with the identity its ioreg reports registered to it as
  // the setup application does it.
  void registerThisMac() {
    const auto identity = tg::sim::testing::runCommand(std::string(tg::kDeviceUUIDCommand));
    ASSERT_EQ(identity.status, 0) << identity.err;
    const auto lines = tg::splitAtNewlines(identity.out);
    uuid_ = lines.empty() ? "" : lines[0];
    ASSERT_EQ(uuid_, mac_->state()["platformUUID"]);
    const json account = registerParent(*connection_);
    ASSERT_EQ(account.value("status", ""), "success") << account.dump();
    userId_ = account["data"]["userId"];
    token_ = account["data"]["accessToken"];
    const json device = registerMac(*connection_, userId_, token_, uuid_);
    ASSERT_EQ(device.value("status", ""), "success") << device.dump();
    dbID_ = device["data"]["dbID"];
  }

  std::string devicePath() const { return "/api/devices/" + std::to_string(dbID_); }
  // The parent's view of the Mac.
  json deviceView() { return connection_->get(devicePath(), token_); }
  // The parent changes the Mac's settings; the service's answer.
  json setPolicy(const json& settings) {
    return connection_->post(devicePath() + "/policy", settings, token_);
  }

#if defined(PACKAGING_DIR)
  // What the installation appends to the hosts file for the adult list.
  static std::string adultEntries() {
    std::string entries;
    for (const auto& domain :
         tg::splitAtNewlines(tg::sim::readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt"))) {
      if (domain.empty()) continue;
      entries += "127.0.0.1 " + domain + "\n127.0.0.1 www." + domain + "\n";
    }
    return entries;
  }
#endif

#if defined(PACKAGING_DIR) && defined(WARDEND_PATH) && defined(WARDKEEP_PATH) && \
    defined(MACSIM_PATH)
  // Installs the built programs into the Mac, with stand-ins for the two applications: the
  // setup application stays open until it is quit; Pleabox ends at once. `setupApplication`,
  // when given, is the setup application's program instead. The setup application's stand-in
  // is a copy of macsim, which started from inside a bundle is that application's idle
  // process: Wardkeep knows the setup application by the executable its process runs, which for
  // a script would be the shell.
  void install(fs::path setupApplication = {}) {
    fs::path tallyguard = std::move(setupApplication);
    if (tallyguard.empty()) {
      tallyguard = work_.path() / "standins/Tallyguard";
      fs::create_directories(tallyguard.parent_path());
      fs::copy_file(MACSIM_PATH, tallyguard, fs::copy_options::overwrite_existing);
    }
    const fs::path pleabox = work_.path() / "standins/Pleabox";
    writeProgram(pleabox, "#!/bin/sh\nexit 0\n");
    using tg::sim::testing::quoted;
    const auto installed = tg::sim::testing::runCommand(
        quoted(std::string(PACKAGING_DIR) + "/install-into") + " " + quoted(mac_->root().string()) +
        " --wardend " + quoted(WARDEND_PATH) + " --wardkeep " + quoted(WARDKEEP_PATH) +
        " --tallyguard " + quoted(tallyguard.string()) + " --pleabox " + quoted(pleabox.string()));
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(fs::exists(mac_->path(std::string(kSupport) + "/newInstall")));
  }
#endif

#if defined(MACSIM_PATH)
  // Boots the Mac in a PID namespace of its own, its init running `command` with its output in
  // `log`; the Mac's programs reach the service, and the App Store search goes nowhere unless
  // `environment` names one.
  void bootMac(const std::vector<std::string>& command, const fs::path& log,
               std::vector<std::string> environment = {}) {
    std::vector<std::string> argv{"unshare",      "--pid",     "--fork", "--mount-proc",
                                  "--kill-child", MACSIM_PATH, "init"};
    argv.insert(argv.end(), command.begin(), command.end());
    environment.insert(environment.end(), {"TALLYGUARD_SERVICE_URL=" + serviceURL(),
                                           "TALLYGUARD_CA_FILE=" + certificate_.certFile()});
    // An App Store the test gives stands in for the public one; otherwise the search goes
    // nowhere.
    const bool appStoreGiven = std::any_of(
        environment.begin(), environment.end(),
        [](const std::string& entry) { return entry.rfind("TALLYGUARD_APPSTORE_URL=", 0) == 0; });
    if (!appStoreGiven) environment.push_back("TALLYGUARD_APPSTORE_URL=https://127.0.0.1:9");
    namespaced_ = std::make_unique<ChildProcess>(argv, log, environment);
    ASSERT_TRUE(tg::sim::testing::eventually(
        [&] { return (init_ = childOf(namespaced_->pid())).has_value(); }, 30));
    ASSERT_TRUE(tg::sim::testing::eventually([&] {
      const std::string own = pidNamespaceOf(*init_);
      return !own.empty() && own != pidNamespaceOf(::getpid());
    }));
  }

  // Boots the Mac with its init running the bash script. The script is a file, so that no
  // command line in the namespace names what the programs look for.
  void bootMacWithScript(const std::string& script, std::vector<std::string> environment = {}) {
    const fs::path file = work_.path() / "mac.sh";
    std::ofstream(file) << script;
    bootMac({"/bin/bash", file.string()}, work_.path() / "namespace.log", std::move(environment));
  }
#endif

#if defined(MACSIM_PATH) && defined(WARDEND_PATH) && defined(PACKAGING_DIR)
  // What Wardend needs of an installation when it runs on its own: the install folder, the
  // block lists in /etc and Pleabox, which the scripted child of the simulated Mac plays.
  void placeDaemonFiles() {
    const fs::path support = mac_->path(kSupport);
    fs::create_directories(support);
    fs::permissions(support, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const char* list : {"gdomains.txt", "pdomains.txt"})
      fs::copy_file(fs::path(PACKAGING_DIR) / list, mac_->path(std::string("/etc/") + list));
    mac_->macsim("install Pleabox com.quorvel.pleabox " +
                 tg::sim::testing::quoted((support / "Pleabox.app").string()));
  }

  // Boots the Mac with Wardend as the command of its init, its output in `daemonLog()`.
  // `script`, when given, runs first (a bash script, for what the child does meanwhile).
  void bootDaemon(const std::string& script = "", std::vector<std::string> environment = {}) {
    const fs::path file = work_.path() / "mac.sh";
    std::ofstream(file) << script << "exec \"$WARDEND\"\n";
    environment.push_back("WARDEND=" + std::string(WARDEND_PATH));
    bootMac({"/bin/bash", file.string()}, daemonLogFile(), std::move(environment));
  }
  fs::path daemonLogFile() const {
    return work_.path() / "wardend.log";
  }
  std::string daemonLog() const {
    return tg::sim::readWholeFile(daemonLogFile());
  }
  // Whether the daemon printed the line.
  bool logged(const std::string& line) const {
    return ("\n" + daemonLog()).find("\n" + line + "\n") != std::string::npos;
  }
  // The first place of the line in the daemon's log from `from` on; npos when it is not there.
  std::size_t loggedAt(const std::string& line, std::size_t from = 0) const {
    return ("\n" + daemonLog()).find("\n" + line + "\n", from);
  }
#endif

  // A command line that runs `argv` inside the Mac's namespace as root.
  std::vector<std::string> inMac(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"nsenter", "--target", std::to_string(init_.value_or(0)),
                                  "--pid",   "--mount",  "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  // Runs the shell command inside the Mac as the child, in its own login session: an
  // unprivileged user, without root's groups. The command's result.
  tg::sim::testing::CommandResult runAsChild(const std::string& command) const {
    using tg::sim::testing::quoted;
    return tg::sim::testing::runCommand(
        "nsenter --target " + std::to_string(init_.value_or(0)) +
        " --pid --mount -- setpriv --reuid=" + std::to_string(kChildUser) + " --regid=" +
        std::to_string(kChildUser) + " --clear-groups -- /bin/sh -c " + quoted(command));
  }

  // Waits up to `seconds` for `count` more Wardkeep passes of the launchd stand-in.
  void waitForPasses(std::size_t count, double seconds = 30) {
    const std::size_t before = wardkeepPasses(*mac_);
    ASSERT_TRUE(tg::sim::testing::eventually(
        [&] { return wardkeepPasses(*mac_) >= before + count; }, seconds))
        << "fewer than " << count << " Wardkeep passes in " << seconds << " seconds";
  }

  // The log the launch-daemon job writes: Wardkeep's and Wardend's lines.
  std::string macLog() const {
    return tg::sim::readWholeFile(mac_->path(kMacLog));
  }

  // The end: the namespace's init, told to stop, ends its command and takes every process of the
  // Mac with it; then the service stops by itself when told.
  void shutDown() {
    ASSERT_TRUE(init_.has_value());
    ASSERT_EQ(::kill(*init_, SIGTERM), 0);
    ASSERT_TRUE(namespaced_->waitFor(10).has_value()) << "the namespace's init did not end";
    init_.reset();
    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    EXPECT_EQ(service_->waitFor(10), std::optional<int>(0));
  }

  TemporaryFolder work_{"tg-system"};
  tg::testing::ThrowawayCertificate certificate_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ServiceConnection> connection_;
  int port_ = 0;
  std::unique_ptr<tg::sim::testing::SimulatedMac> mac_;
  std::string uuid_;
  std::int64_t userId_ = 0;
  std::string token_;
  std::int64_t dbID_ = 0;
  std::unique_ptr<ChildProcess> namespaced_;
  std::optional<pid_t> init_;
};

}  // namespace tg::system_test
