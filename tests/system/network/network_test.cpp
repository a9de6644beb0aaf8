// A whole installation on a simulated Mac without network at its start, and losing it later.
// The test, tgservice and the Mac share a network namespace of their own: the service stays
// reachable on its loopback address, while the Mac's only other interface, which its
// reachability check looks at, is switched down and up. Without network the installation is
// completed and the adult list blocked, but Wardend, which has no policy yet, waits and asks the
// service nothing; once the network is there it reports; when the network goes later it goes on
// enforcing the policy it keeps, counts the child's use on the Mac, and once the network is back
// that use reaches the service, counted once.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/network/network_fixtures.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::IsEmpty;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::runCommand;
using tg::system_test::after;
using tg::system_test::countLines;
using tg::system_test::countOccurrences;
using tg::system_test::failedWardkeepPasses;
using tg::system_test::InNetworkNamespace;
using tg::system_test::kJobDefinition;
using tg::system_test::kSleepScript;
using tg::system_test::OfflineScheduleTest;
using tg::system_test::realNow;
using tg::system_test::wardendProcesses;

constexpr const char* kTimeScale = "0.02";

class NetworkTest : public InNetworkNamespace {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(enter(kTimeScale));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(registerThisMac());
    mac_->macsim("sound on");  // the child is at the Mac: every pass reports usage
    stockHosts_ = readWholeFile(mac_->path("/etc/hosts"));
    ASSERT_NO_FATAL_FAILURE(install());
  }

  std::string stockHosts_;
};

TEST_F(NetworkTest, WithoutAPolicyTheDaemonWaitsAndWhenTheNetworkGoesItEnforcesTheKeptOne) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  ASSERT_TRUE(network_->switchNetwork(false));
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(std::string("launchctl load \"$TALLYGUARD_ROOT") +
                                            kJobDefinition + "\"\nexec sleep 600\n"));

  // No network at the start: the installation is completed and the adult list blocked, and
  // the daemon waits, testing every 5 seconds, without a word to the service.
  ASSERT_TRUE(eventually(
      [&] {
        return readWholeFile(mac.path("/etc/hosts")).rfind(stockHosts_ + adultEntries(), 0) == 0;
      },
      30))
      << macLog();
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "no internet") >= 5; }, 30)) << macLog();
  EXPECT_EQ(countLines(macLog(), "Network is connected"), 0u) << macLog();
  EXPECT_EQ(macRequests(), 0u) << service_->output();
  EXPECT_FALSE(deviceView()["data"]["lastReport"].is_number());

  // The network comes: the daemon starts up and reports.
  ASSERT_TRUE(network_->switchNetwork(true));
  ASSERT_TRUE(eventually([&] { return deviceView()["data"]["lastReport"].is_number(); }, 30))
      << macLog();
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "about to taskkill") >= 2; }, 30))
      << macLog();
  const std::vector<pid_t> daemons = wardendProcesses(mac.root());
  ASSERT_EQ(daemons.size(), 1u) << macLog();

  // The network goes: the daemon goes on with the policy it keeps, pass after pass, without
  // asking the service anything.
  ASSERT_TRUE(network_->switchNetwork(false));
  ASSERT_TRUE(
      eventually([&] { return countLines(macLog(), "enforcing the kept policy") >= 2; }, 30))
      << macLog();
  EXPECT_THAT(macLog(), ::testing::HasSubstr("\nhere we go againg\nno internet\n"));
  const std::size_t requestsWithout = macRequests();
  const std::size_t passes = countLines(macLog(), "about to taskkill");
  ASSERT_TRUE(
      eventually([&] { return countLines(macLog(), "about to taskkill") >= passes + 5; }, 30))
      << macLog();
  EXPECT_EQ(macRequests(), requestsWithout) << "a request without network";
  EXPECT_EQ(wardendProcesses(mac.root()), daemons) << "the daemon ended without network";

  // Back again: the waiting daemon goes on and reports.
  ASSERT_TRUE(network_->switchNetwork(true));
  EXPECT_TRUE(eventually([&] { return macRequests() >= requestsWithout + 3; }, 30)) << macLog();
  EXPECT_TRUE(eventually([&] { return wardendProcesses(mac.root()).size() == 1; }, 30));
  EXPECT_THAT(failedWardkeepPasses(mac), IsEmpty()) << macLog();
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

bool robloxRunning() {
  for (pid_t pid : tg::system_test::allProcesses()) {
    for (const std::string& part : tg::system_test::commandLineOf(pid)) {
      if (part.find("Roblox.app") != std::string::npos) return true;
    }
  }
  return false;
}

// Games blocked and six minutes a day. Online first, so that the policy is kept; then without
// network the launcher is ended, a daemon started again by Wardkeep enforces the kept policy at
// once, and once the network is back the parent's page shows the day's use with the use counted
// on the Mac in it, counted once.
TEST_F(NetworkTest, WithoutNetworkTheKeptPolicyIsEnforcedAndTheUseCountedOnceWhenBack) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  ASSERT_TRUE(network_->switchNetwork(true));
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  mac.macsim("pleabox close 1");
  ASSERT_EQ(setPolicy({{"mainswitch_gaming", true}, {"daily_allowance", 6}}).value("status", ""),
            "success");
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(std::string("launchctl load \"$TALLYGUARD_ROOT") +
                                            kJobDefinition + "\"\nexec sleep 600\n"));
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "about to taskkill") >= 2; }, 60))
      << macLog();
  ASSERT_TRUE(fs::exists(mac.path("/etc/TGState/policy.json")));
  const json before = deviceView()["data"];
  const std::int64_t serverBefore = before.value("serverTime", std::int64_t{0});
  const std::int64_t usedBefore = before["usage"].value("usedSeconds", std::int64_t{0});

  ASSERT_TRUE(network_->switchNetwork(false));
  const std::size_t requestsWithout = macRequests();
  const std::size_t offlineFrom = macLog().size();
  // The child starts a game launcher: the kept policy ends it.
  const auto launched = runCommand("nsenter --target " + std::to_string(init_.value_or(0)) +
                                   " --pid --mount -- macsim launch Roblox");
  ASSERT_EQ(launched.status, 0) << launched.err;
  EXPECT_TRUE(eventually([] { return !robloxRunning(); }, 30)) << macLog();

  // A daemon started again (here: ended by the child's wish, as the heartbeat would end it)
  // enforces the kept policy at once, without waiting for the network.
  const std::vector<pid_t> daemons = wardendProcesses(mac.root());
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = after(macLog(), offlineFrom);
        const std::size_t restarted = log.find("SavedDate is: ");
        return restarted != std::string::npos &&
               log.find("enforcing the kept policy", restarted) != std::string::npos &&
               log.find("kill by taskkill", restarted) != std::string::npos;
      },
      60))
      << macLog();
  EXPECT_EQ(macRequests(), requestsWithout) << "a request without network";
  const json kept = json::parse(readWholeFile(mac.path("/etc/TGState/policy.json")));
  const std::int64_t countedOnMac = kept["usage"].value("dayUsedSeconds", std::int64_t{0});
  EXPECT_FALSE(kept["offlineMoments"].empty());

  // Back online: the offline use reaches the service, once.
  ASSERT_TRUE(network_->switchNetwork(true));
  ASSERT_TRUE(eventually(
      [&] {
        return deviceView()["data"]["usage"].value("usedSeconds", std::int64_t{0}) >= countedOnMac;
      },
      60))
      << macLog();
  const json now = deviceView()["data"];
  const std::int64_t used = now["usage"].value("usedSeconds", std::int64_t{0});
  const std::int64_t elapsed = now.value("serverTime", std::int64_t{0}) - serverBefore;
  EXPECT_LE(used, usedBefore + elapsed) << "more use than time went by: counted twice";
  EXPECT_THAT(failedWardkeepPasses(mac), IsEmpty()) << macLog();
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

// A service that cannot be reached while the network is up (here: it has ended) is met like no
// network: the daemon keeps enforcing the kept policy instead of ending.
TEST_F(NetworkTest, AServiceThatCannotBeReachedWithTheNetworkUpBehavesAlike) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  ASSERT_TRUE(network_->switchNetwork(true));
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  ASSERT_EQ(setPolicy({{"mainswitch_gaming", true}}).value("status", ""), "success");
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(std::string("launchctl load \"$TALLYGUARD_ROOT") +
                                            kJobDefinition + "\"\nexec sleep 600\n"));
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "about to taskkill") >= 2; }, 60))
      << macLog();
  const std::vector<pid_t> daemons = wardendProcesses(mac.root());
  ASSERT_EQ(daemons.size(), 1u);

  ::kill(service_->pid(), SIGKILL);
  (void)service_->waitFor(10);
  const std::size_t from = macLog().size();
  ASSERT_TRUE(eventually(
      [&] { return countLines(after(macLog(), from), "the service cannot be reached") >= 3; }, 60))
      << macLog();
  const auto launched = runCommand("nsenter --target " + std::to_string(init_.value_or(0)) +
                                   " --pid --mount -- macsim launch Roblox");
  ASSERT_EQ(launched.status, 0) << launched.err;
  EXPECT_TRUE(eventually([] { return !robloxRunning(); }, 30)) << macLog();
  const std::size_t passes = countLines(macLog(), "about to taskkill");
  EXPECT_TRUE(
      eventually([&] { return countLines(macLog(), "about to taskkill") >= passes + 3; }, 30));
  EXPECT_EQ(wardendProcesses(mac.root()), daemons) << "the daemon ended";
  EXPECT_EQ(countLines(after(macLog(), from), "no internet"), 0u);
  ::kill(*init_, SIGKILL);
  init_.reset();
}

TEST_F(OfflineScheduleTest, BedtimeWarnsTheChildAndSleepsTheMacWithoutNetwork) {
  // Far enough ahead that the daemon keeps it and the network is gone well before the warning.
  BedtimeOffline b;
  ASSERT_NO_FATAL_FAILURE(bedtimeAheadOffline(400, b));
  const double bedtimeAt = b.bedtimeAt;
  const double offlineAt = b.offlineAt;
  const std::size_t requests = b.requests;

  // Warned in the 90 seconds before bedtime, then put to sleep inside the window, all offline.
  ASSERT_TRUE(
      eventually([&] { return tg::system_test::shown(*mac_, "screentime"); }, real(400 + 60) + 30))
      << daemonLog();
  const double warned = *tg::system_test::firstShown(*mac_, "screentime");
  EXPECT_GT(warned, offlineAt);
  EXPECT_GE(warned, bedtimeAt - real(90 + 15));
  EXPECT_LT(warned, bedtimeAt);
  ASSERT_NO_FATAL_FAILURE(expectAsleepOfflineFrom(bedtimeAt, requests));
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

TEST_F(OfflineScheduleTest, AnAllowanceUsedUpWithoutNetworkTellsTheChildAndSleepsTheMac) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // An allowance with two more minutes of use in it: it runs out offline.
  const json usage = connection_->get(devicePath() + "/usage", token_);
  ASSERT_EQ(usage.value("status", ""), "success") << usage.dump();
  const auto used = usage["data"].value("usedSeconds", 0.0);
  const int allowance = static_cast<int>(std::ceil(used / 60)) + 2;
  ASSERT_EQ(setPolicy({{"daily_allowance", allowance}}).value("status", ""), "success");
  double offlineAt = 0;
  std::size_t requests = 0;
  ASSERT_NO_FATAL_FAILURE(goOfflineWhenKept("dailyAllowance", allowance, offlineAt, requests));

  // The use counted on the Mac reaches the allowance: the child is told, and 90 seconds later
  // the Mac is put to sleep.
  ASSERT_TRUE(eventually([&] { return tg::system_test::shown(*mac_, "screentime"); },
                         real(2 * 60 + 60) + 30))
      << daemonLog();
  const double told = *tg::system_test::firstShown(*mac_, "screentime");
  EXPECT_GT(told, offlineAt);
  ASSERT_TRUE(eventually(
      [&] { return tg::system_test::eventTimes(*mac_, "osascript", kSleepScript).size() >= 3; },
      real(90 + 60) + 30))
      << daemonLog();
  EXPECT_GE(tg::system_test::eventTimes(*mac_, "osascript", kSleepScript).front() - told,
            real(90) * 0.9);
  EXPECT_EQ(macRequests(), requests) << "a request without network";
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

// The Mac sleeps, without network, from before bedtime's warning until a minute into bedtime. The
// daemon's server clock counted the sleep, so the first pass after the wake finds bedtime begun
// and puts the Mac to sleep again at once, without the warning that belongs before the start; a
// clock that stood still during the sleep would bring the warning and bedtime as late as the Mac
// slept.
TEST_F(OfflineScheduleTest, AMacWakingInsideBedtimeIsPutToSleepAgainAtOnce) {
  BedtimeOffline b;
  ASSERT_NO_FATAL_FAILURE(bedtimeAheadOffline(300, b));
  const double bedtimeAt = b.bedtimeAt;
  const std::size_t requests = b.requests;

  const double asleepFor = (bedtimeAt - realNow()) / kScale + 60;
  ASSERT_GT(asleepFor, 90 + 15 + 60) << "the network went too late: the warning is near";
  const auto slept =
      runCommand("nsenter --target " + std::to_string(init_.value_or(0)) +
                 " --pid --mount -- macsim sleep " + std::to_string(static_cast<int>(asleepFor)));
  ASSERT_EQ(slept.status, 0) << slept.err;
  const std::vector<double> woke = tg::system_test::eventTimes(*mac_, "macsim", "wake");
  ASSERT_EQ(woke.size(), 1u);
  EXPECT_GT(woke[0], bedtimeAt);

  const auto sleepsAfterWake = [&] {
    std::vector<double> after;
    for (const double t : tg::system_test::eventTimes(*mac_, "osascript", kSleepScript))
      if (t > woke[0]) after.push_back(t);
    return after;
  };
  ASSERT_TRUE(eventually([&] { return !sleepsAfterWake().empty(); }, real(90 + 60) + 30))
      << daemonLog();
  // Within a pass or two of the wake (a pass lasts some 11 of the Mac's seconds).
  EXPECT_LT(sleepsAfterWake().front() - woke[0], real(30)) << daemonLog();
  EXPECT_TRUE(tg::system_test::eventTimes(*mac_, "osascript", kSleepScript).front() > woke[0]);
  EXPECT_FALSE(tg::system_test::shown(*mac_, "screentime")) << "a warning inside bedtime";
  EXPECT_EQ(macRequests(), requests) << "a request without network";
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
