// Wardend on a simulated Mac in a PID namespace of its own, against tgservice: the parent
// switches the video, social and games categories on and off, and within two passes the hosts
// file holds exactly the lists switched on; a browser tab showing a blocked site is closed and
// the child is told through Pleabox.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/domain_blocker.h"
#include "daemon/escape_routes.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using tg::daemon::hostsEntriesOfList;
using tg::daemon::kEscapeList;
using tg::daemon::kSocialList;
using tg::daemon::kVideoList;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::SimulatedMac;
using tg::system_test::countOccurrences;
using tg::system_test::kSupport;

constexpr const char* kTimeScale = "0.02";

class DomainBlockingTest : public tg::system_test::SystemTest {};

TEST_F(DomainBlockingTest, ParentSwitchesReachTheHostsFileAndTheBrowserWithinTwoPasses) {
  ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
  ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
  SimulatedMac& mac = *mac_;
  mac.macsim("sound on");  // the child watches something: every pass reports usage
  const std::string stockHosts = readWholeFile(mac.path("/etc/hosts"));
  ASSERT_FALSE(stockHosts.empty());
  const std::string gamesList = readWholeFile(fs::path(PACKAGING_DIR) / "gdomains.txt");
  const std::string adultList = readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt");
  ASSERT_NO_FATAL_FAILURE(placeDaemonFiles());
  mac.macsim("pleabox close 1");
  mac.macsim("install Safari com.apple.Safari");
  ASSERT_NO_FATAL_FAILURE(registerThisMac());

  // Safari shows a video, a social site and a harmless page; then Wardend starts.
  ASSERT_NO_FATAL_FAILURE(
      bootDaemon("macsim launch Safari >/dev/null\n"
                 "macsim tabs Safari https://www.youtube.com/watch?v=1 "
                 "https://www.reddit.com/r/all https://example.org/ --active 0\n"));

  const auto hosts = [&] { return readWholeFile(mac.path("/etc/hosts")); };
  const auto passes = [&] { return countOccurrences(daemonLog(), "Network is connected\n"); };
  const auto tabs = [&] { return mac.state()["apps"]["Safari"]["tabs"]; };
  const std::string base = stockHosts + hostsEntriesOfList(adultList);
  const auto withLists = [&](const std::string& lists) {
    return base + "\n" + hostsEntriesOfList(lists + std::string(kEscapeList)) + "\n";
  };

  // Start-up: the first run saves the stock file and writes the base.
  ASSERT_TRUE(eventually([&] { return hosts() == base && passes() >= 2; }, 30)) << daemonLog();
  EXPECT_EQ(readWholeFile(mac.path("/etc/og_hosts_backup")), stockHosts);
  EXPECT_EQ(tabs().size(), 3u) << "nothing is blocked yet";

  // Each change reaches the hosts file within two passes.
  // The passes are counted in the log between the change and the rewrite it caused, so a test
  // that looks late on a busy machine does not count the passes after it.
  const auto change = [&](const json& settings, const std::string& expected) {
    const std::size_t before = daemonLog().size();
    const json answer = setPolicy(settings);
    ASSERT_EQ(answer.value("status", ""), "success") << answer.dump();
    ASSERT_TRUE(eventually([&] { return hosts() == expected; }, 30)) << settings.dump() << "\n"
                                                                     << daemonLog();
    const std::string log = daemonLog();
    const std::size_t rewrite = log.find("\nblocking domains\n", before);
    ASSERT_NE(rewrite, std::string::npos) << settings.dump() << "\n" << log;
    EXPECT_LE(countOccurrences(log.substr(before, rewrite - before), "Network is connected\n"), 2u)
        << settings.dump();
  };

  change({{"mainswitch_youtube", true}}, withLists(std::string(kVideoList)));
  ASSERT_TRUE(eventually([&] { return tabs().size() == 2; }, 30)) << tabs().dump();
  EXPECT_EQ(tabs()[0], "https://www.reddit.com/r/all");
  EXPECT_EQ(readWholeFile(mac.path(std::string(kSupport) + "/Messages/forDialog.txt")), "killtabs");
  EXPECT_TRUE(eventually(
      [&] {
        return mac.countEvents("Pleabox", {"shown", "killtabs"}) > 0;
      },
      30))
      << "Pleabox did not show the message";

  change({{"mainswitch_socialmedia", true}, {"mainswitch_gaming", true}},
         withLists(gamesList + std::string(kSocialList) + std::string(kVideoList)));
  ASSERT_TRUE(eventually([&] { return tabs().size() == 1; }, 30)) << tabs().dump();
  EXPECT_EQ(tabs()[0], "https://example.org/");

  change({{"mainswitch_youtube", false}}, withLists(gamesList + std::string(kSocialList)));
  change({{"mainswitch_socialmedia", false}, {"mainswitch_gaming", false}}, base);
  EXPECT_EQ(readWholeFile(mac.path("/etc/hostsBackup")), base);
  EXPECT_FALSE(fs::exists(mac.path("/etc/hostsTemp")));
  EXPECT_FALSE(fs::exists(mac.path("/etc/hostsTemp2")));
  EXPECT_EQ(tabs().size(), 1u);

  const std::string log = daemonLog();
  EXPECT_THAT(log, HasSubstr("Safari is Running\n"));
  EXPECT_EQ(countOccurrences(log, "\ndo a sleep\n"), 2u) << log;
  EXPECT_EQ(countOccurrences(service_->output(), "failure"), 0u);

  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
