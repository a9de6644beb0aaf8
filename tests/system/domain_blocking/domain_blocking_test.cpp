// Wardend on a simulated Mac in a PID namespace of its own, against tgservice: the parent
// switches the video, social and games categories on and off, and within two passes the hosts
// file holds exactly the lists switched on; a browser tab showing a blocked site is closed and
// the child is told through Pleabox.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "common/text_lines.h"
#include "daemon/domain_blocker.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tg::daemon::hostsEntriesOfList;
using tg::daemon::kSocialList;
using tg::daemon::kVideoList;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;
using tg::system_test::ChildProcess;
using tg::system_test::countOccurrences;
using tg::system_test::kServiceListening;
using tg::system_test::kSupport;
using tg::system_test::registerMac;
using tg::system_test::registerParent;
using tg::system_test::ServiceConnection;
using tg::system_test::ServiceProcess;
using tg::system_test::TemporaryFolder;

constexpr const char* kTimeScale = "0.02";

class DomainBlockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Wardend ends browsers with sudo kill: run as root";
    if (runCommand("unshare --pid --fork --mount-proc true").status != 0)
      GTEST_SKIP() << "PID namespaces are not permitted here (unshare failed)";
  }
};

TEST_F(DomainBlockingTest, ParentSwitchesReachTheHostsFileAndTheBrowserWithinTwoPasses) {
  TemporaryFolder work;
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";

  ServiceProcess service(work.path(), certificate, kTimeScale);
  ASSERT_TRUE(service.started()) << "tgservice did not start";
  ASSERT_THAT(service.output(), StartsWith(kServiceListening));
  const int port = service.port();
  ServiceConnection connection(port, certificate.certFile());

  SimulatedMac mac(kTimeScale);
  mac.macsim("sound on");  // the child watches something: every pass reports usage
  const std::string stockHosts = readWholeFile(mac.path("/etc/hosts"));
  ASSERT_FALSE(stockHosts.empty());
  const std::string gamesList = readWholeFile(fs::path(PACKAGING_DIR) / "gdomains.txt");
  const std::string adultList = readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt");
  std::ofstream(mac.path("/etc/gdomains.txt")) << gamesList;
  std::ofstream(mac.path("/etc/pdomains.txt")) << adultList;
  fs::create_directories(mac.path(kSupport));
  mac.macsim("install Pleabox com.quorvel.pleabox '" + mac.path(kSupport).string() +
             "/Pleabox.app'");
  mac.macsim("pleabox close 1");
  mac.macsim("install Safari com.apple.Safari");

  // The parent's account with this Mac registered to it.
  const auto identity = runCommand(std::string(tg::kDeviceUUIDCommand));
  ASSERT_EQ(identity.status, 0) << identity.err;
  const std::string uuid = tg::splitAtNewlines(identity.out).at(0);
  const json account = registerParent(connection);
  ASSERT_EQ(account.value("status", ""), "success") << account.dump();
  const std::int64_t userId = account["data"]["userId"];
  const std::string token = account["data"]["accessToken"];
  const json device = registerMac(connection, userId, token, uuid);
  ASSERT_EQ(device.value("status", ""), "success") << device.dump();
  const std::string policyPath =
      "/api/devices/" + std::to_string(device["data"]["dbID"].get<std::int64_t>()) + "/policy";

  // Safari shows a video, a social site and a harmless page; then Wardend starts.
  const fs::path script = work.path() / "mac.sh";
  std::ofstream(script) << "macsim launch Safari >/dev/null\n"
                        << "macsim tabs Safari https://www.youtube.com/watch?v=1 "
                           "https://www.reddit.com/r/all https://example.org/ --active 0\n"
                        << "exec \"$WARDEND\"\n";
  const fs::path daemonLog = work.path() / "wardend.log";
  ChildProcess namespaced({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                           MACSIM_PATH, "init", "/bin/bash", script.string()},
                          daemonLog,
                          {"WARDEND=" + std::string(WARDEND_PATH),
                           "TALLYGUARD_SERVICE_URL=https://127.0.0.1:" + std::to_string(port),
                           "TALLYGUARD_CA_FILE=" + certificate.certFile(),
                           // The App Store search goes nowhere: no request leaves the machine.
                           "TALLYGUARD_APPSTORE_URL=https://127.0.0.1:9"});

  const auto hosts = [&] { return readWholeFile(mac.path("/etc/hosts")); };
  const auto passes = [&] {
    return countOccurrences(readWholeFile(daemonLog), "Network is connected\n");
  };
  const auto tabs = [&] { return mac.state()["apps"]["Safari"]["tabs"]; };
  const std::string base = stockHosts + hostsEntriesOfList(adultList);
  const auto withLists = [&](const std::string& lists) {
    return base + "\n" + hostsEntriesOfList(lists) + "\n";
  };

  // Start-up: the first run saves the stock file and writes the base.
  ASSERT_TRUE(eventually([&] { return hosts() == base && passes() >= 2; }, 30))
      << readWholeFile(daemonLog);
  EXPECT_EQ(readWholeFile(mac.path("/etc/og_hosts_backup")), stockHosts);
  EXPECT_EQ(tabs().size(), 3u) << "nothing is blocked yet";

  // Each change reaches the hosts file within two passes.
  const auto change = [&](const json& settings, const std::string& expected) {
    const std::size_t before = passes();
    const json answer = connection.post(policyPath, settings, token);
    ASSERT_EQ(answer.value("status", ""), "success") << answer.dump();
    ASSERT_TRUE(eventually([&] { return hosts() == expected; }, 20)) << settings.dump() << "\n"
                                                                     << readWholeFile(daemonLog);
    EXPECT_LE(passes() - before, 2u) << settings.dump();
  };

  change({{"mainswitch_youtube", true}}, withLists(std::string(kVideoList)));
  ASSERT_TRUE(eventually([&] { return tabs().size() == 2; }, 10)) << tabs().dump();
  EXPECT_EQ(tabs()[0], "https://www.reddit.com/r/all");
  EXPECT_EQ(readWholeFile(mac.path(std::string(kSupport) + "/forDialog.txt")), "killtabs");
  EXPECT_TRUE(eventually(
      [&] {
        return mac.countEvents("Pleabox", {"shown", "killtabs"}) > 0;
      },
      10))
      << "Pleabox did not show the message";

  change({{"mainswitch_socialmedia", true}, {"mainswitch_gaming", true}},
         withLists(gamesList + std::string(kSocialList) + std::string(kVideoList)));
  ASSERT_TRUE(eventually([&] { return tabs().size() == 1; }, 10)) << tabs().dump();
  EXPECT_EQ(tabs()[0], "https://example.org/");

  change({{"mainswitch_youtube", false}}, withLists(gamesList + std::string(kSocialList)));
  change({{"mainswitch_socialmedia", false}, {"mainswitch_gaming", false}}, base);
  EXPECT_EQ(readWholeFile(mac.path("/etc/hostsBackup")), base);
  EXPECT_FALSE(fs::exists(mac.path("/etc/hostsTemp")));
  EXPECT_FALSE(fs::exists(mac.path("/etc/hostsTemp2")));
  EXPECT_EQ(tabs().size(), 1u);

  const std::string log = readWholeFile(daemonLog);
  EXPECT_THAT(log, HasSubstr("Safari is Running\n"));
  EXPECT_EQ(countOccurrences(log, "\ndo a sleep\n"), 2u) << log;
  EXPECT_EQ(countOccurrences(service.output(), "failure"), 0u);

  // Ending unshare ends its child, the namespace's init, and with it every process inside.
  ASSERT_EQ(::kill(namespaced.pid(), SIGKILL), 0);
  EXPECT_TRUE(namespaced.waitFor(10).has_value());
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.waitFor(10), std::optional<int>(0));
}

}  // namespace
