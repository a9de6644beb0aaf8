#include "daemon/startup.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/request_signature.h"
#include "common/testing/device_keys.h"
#include "daemon/enforcement_loop.h"
#include "daemon/server_clock.h"
#include "daemon_test_support.h"
#include "installation_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::runPass;
using tg::daemon::runStartup;

constexpr const char* kKillDaemon = "sudo killall -9 Wardend";

class Startup : public HourAfterBoot {
 protected:
  Startup() {
    h.ts.defaults.put("serverUnixTime", 90061);  // left by the previous process
    h.ts.commands.answer(kAudioCommand, kAudioOff);
  }
  void answer(const json& data, const std::string& status = "success") {
    h.answerPolicy(policyAnswer(data, status));
  }
  void failure(const json& message) {
    json info = {{"status", "failure"}};
    if (!message.is_null()) info["errorMessage"] = message;
    h.answerPolicy(json{{"PCMonitorInfo", info}});
  }
};

TEST_F(Startup, StepsRunInOrderWithTheirLines) {
  installComponents(h.ts.sandbox);
  h.ts.desktop.setReachableSequence({false, false, true});
  answer(policyData());
  runStartup(h.w);

  const std::string parameters =
      R"({"deviceType":"MacOs","permissionStatus":0,"uuid":"ABCD-1234"})";
  const std::vector<std::string> expected = {
      "no internet", "no internet", "Network is connected", "86400",
      "restarting after monitor crash", "SystemUpTime: 60", "20251215", "SavedDate is: 0 tadaa",
      "ABCD-1234", parameters, "https://service.test/wp-content/plugins/tgdb/PCMonitorInfo.php",
      policyAnswer().dump(), "userID: 11", "dbID: 7", "PCStatus: true", "deviceActive: true",
      "BreakDuration: 15", "childID: 13", "mainSwitchGaming: true", "mainSwitchYoutube: true",
      "mainSwitchSocialMedia: true", "mainSwitchGamingNew: true", "mainSwitchYoutubeNew: true",
      "mainSwitchSocialMediaNew: true", "screenOffStart: 1320", "screenoffStop: 420",
      "extensionRequest: RQ", "latestVersion: 1.0", "isSchoolDevice: true",
      "mainSwitchAutoOnTime: 900", "mainSwitchAutoOffTime: 1080", "mainSwitchOnOff: 1765790000",
      "mainSwitchTimer: 1800", "upTpDate",
      // The protection as first measured, reported once the service knows the Mac: Firefox's
      // policy written by self-repair, a profiles tool that printed nothing, nobody at the
      // console; the service does not answer here.
      R"({"accessibility":"protected","browserProfile":"unknown","dbID":7,)"
      R"("firefoxPolicy":"protected","standardAccount":"unknown","userId":11})",
      "https://service.test/wp-content/plugins/tgdb/macProtection.php",
      "Could not connect to the server."};
  // Then the first domain blocking and the pass end.
  const auto lines = h.ts.console.lines();
  const auto blocking = std::find(lines.begin(), lines.end(), "blocking domains");
  ASSERT_NE(blocking, lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), blocking), expected);
  EXPECT_EQ(lines.back(), "here we go againg");
  EXPECT_TRUE(h.ts.sandbox.exists("/etc/og_hosts_backup"));
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{5, 5}));
  EXPECT_EQ(h.ts.commands.ran(), (std::vector<std::string>{kUUIDCommand, "profiles list",
                                                           "sudo kill -9 $(pgrep -f 'Firefox')  "}))
      << "no old updater's folder, nothing to remove";
  EXPECT_EQ(h.policyRequests().size(), 1u);
  EXPECT_TRUE(h.ts.http.requestsTo(kToggleURL).empty());

  // The heartbeat runs from the very start; the ticker once the answer has set the clock.
  EXPECT_EQ(h.tasks, (std::vector<std::string>{"heartbeatWatchdog", "serverClockTicker"}));
  EXPECT_EQ(h.linesWhenStarted[0], 0u);
  EXPECT_EQ(h.linesWhenStarted[1], 12u);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1765800000);
  EXPECT_EQ(h.w.serverClock.load(), 1765800000);
  EXPECT_FALSE(h.ts.defaults.has("taskChecker")) << "start-up leaves the heartbeat key alone";
}

// The old updater's folder is in the shared /tmp: the updater goes only from a folder of the
// daemon's own that nobody else may write, never through another user's link or open folder.
TEST_F(Startup, TheOldUpdaterIsRemovedOnlyFromAFolderOfTheDaemonsOwn) {
  namespace fs = std::filesystem;
  const std::string rm = "rm " + h.ts.sandbox.layout().shellPath("/tmp/unzippedFolder/updater");
  const fs::path folder = h.ts.sandbox.path("/tmp/unzippedFolder");
  const fs::path elsewhere = h.ts.sandbox.path("/etc/elsewhere");
  struct Case {
    const char* name;
    std::function<void()> make;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"no folder", [] {}, false},
      {"own folder", [&] { fs::create_directory(folder); }, true},
      {"own folder open to everyone",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       },
       false},
      {"link to an own folder",
       [&] {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       false},
      {"a file", [&] { h.ts.sandbox.write("/tmp/unzippedFolder", "x"); }, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    c.make();
    const std::size_t before = h.ts.commands.ran().size();
    tg::daemon::removeOldUpdater(h.w);
    const auto ran = h.ts.commands.ran();
    EXPECT_EQ(std::count(ran.begin() + static_cast<std::ptrdiff_t>(before), ran.end(), rm),
              c.removed ? 1 : 0)
        << c.name;
  }
}

TEST_F(Startup, FirstPassSeesNoCategoryChange) {
  answer(policyData());
  runStartup(h.w);
  h.answerPolicy(reportAnswer(false, verdict(true)));
  runPass(h.w);
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{11}) << "no pause for a switch change";
  EXPECT_TRUE(h.w.policy.mainSwitchGaming);
}

TEST_F(Startup, SelfRepairRunsBeforeTheRequestWhichCarriesItsStatus) {
  installComponents(h.ts.sandbox);
  std::filesystem::remove(h.ts.sandbox.path("/etc/Wardend"));
  answer(policyData());
  runStartup(h.w);
  ASSERT_EQ(h.policyRequests().size(), 1u);
  EXPECT_EQ(h.policyRequests()[0].json().value("permissionStatus", -1), 4);
  EXPECT_EQ(h.ts.sandbox.read("/etc/Wardend"), "Wardend 1.0\n");
}

TEST_F(Startup, OtherFailuresKillEveryDaemonSoTheNextStartAsksAgain) {
  failure("database busy");
  EXPECT_THROW(runStartup(h.w), DaemonExit);
  EXPECT_TRUE(h.ts.console.printed("database busy"));
  EXPECT_EQ(h.ts.commands.count(kKillDaemon), 1);
  EXPECT_EQ(h.w.policy.pcStatusText, "failure");
}

TEST_F(Startup, UnusableAnswersEndTheDaemonQuietly) {
  const std::vector<std::string> answers = {
      "<html>503</html>",
      json{{"PCMonitorInfo", {{"status", "failure"}}}}.dump(),
      json{{"status", "success"}}.dump(),
      policyAnswer(without(policyData(), "latest_version")).dump(),
  };
  for (const std::string& body : answers) {
    Harness fresh;
    fresh.ts.http.answer(kPolicyURL, body);
    EXPECT_THROW(runStartup(fresh.w), DaemonExit) << body;
    EXPECT_EQ(fresh.ts.commands.count(kKillDaemon), 0) << body;
    EXPECT_EQ(fresh.tasks.size(), 1u) << "no ticker: " << body;
  }
}

TEST_F(Startup, FirstRequestFailingInTransportIsSentAgain) {
  h.failPolicyRequests(2);
  answer(policyData());
  runStartup(h.w);
  EXPECT_EQ(h.policyRequests().size(), 3u);
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{5, 5}));
  EXPECT_EQ(h.w.policy.dbID, 7);

  Harness never;  // no answer at all: four attempts, then the daemon ends
  EXPECT_THROW(runStartup(never.w), DaemonExit);
  EXPECT_EQ(never.policyRequests().size(), 4u);
  EXPECT_EQ(never.ts.clock.sleeps(), (std::vector<double>{5, 5, 5}));
}

TEST_F(Startup, EmptyTimeZoneIsReplacedByTheMacsOwnAndReported) {
  for (const json& data : {[] {
                             json d = policyData();
                             d["timezone"] = "";
                             return d;
                           }(),
                           without(policyData(), "timezone")}) {
    Harness fresh;
    fresh.ts.clock.setLocalTimeZone("America/Chicago");
    fresh.ts.http.answer(kPolicyURL, policyAnswer(data).dump());
    runStartup(fresh.w);
    EXPECT_EQ(fresh.w.policy.timezone, "America/Chicago");
    const auto reports = fresh.ts.http.requestsTo(kToggleURL);
    ASSERT_EQ(reports.size(), 1u);
    const json parameters = {{"userId", 11}, {"dbID", 7}, {"timezone", "America/Chicago"}};
    EXPECT_EQ(reports[0].json(), parameters);
    EXPECT_TRUE(fresh.ts.console.printed(parameters.dump()));
    // The day now runs in Chicago: 15 December 2025 12:00 UTC is 06:00 there.
    EXPECT_EQ(tg::daemon::serverDayStart(fresh.w), 1765800000 - 6 * 3600);
  }
}

// With the installation's device key every request of the daemon is signed over its own path,
// time and body; the bodies stay as they were.
TEST_F(Startup, EveryRequestCarriesTheDeviceKeysSignature) {
  Harness fresh;
  auto key = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(key);
  fresh.ts.sandbox.write("/etc/TGDeviceKey/device.key", key->seedFileText(), 0600);
  json data = policyData();
  data["timezone"] = "";
  fresh.ts.http.answer(kPolicyURL, policyAnswer(data).dump());
  fresh.ts.http.answer(kToggleURL, R"({"status":"success"})");
  const auto before = static_cast<std::int64_t>(fresh.ts.clock.now());
  runStartup(fresh.w);
  const auto after = static_cast<std::int64_t>(fresh.ts.clock.now());
  const auto requests = fresh.ts.http.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(fresh.ts.http.requestsTo(kToggleURL).size(), 1u);
  for (const auto& request : requests) {
    std::string time;
    std::string signature;
    for (const auto& [field, value] : request.headers) {
      if (field == "X-TG-Time") time = value;
      if (field == "X-TG-Signature") signature = value;
    }
    SCOPED_TRACE(request.url);
    ASSERT_FALSE(time.empty());
    EXPECT_GE(std::stoll(time), before);
    EXPECT_LE(std::stoll(time), after);
    EXPECT_TRUE(tg::verifyRequestSignature(key->publicKeyHex(), signature, "POST",
                                           tg::urlPath(request.url), std::stoll(time),
                                           request.body));
  }
  // Nothing of the proof reaches the printed lines.
  for (const auto& line : fresh.ts.console.lines()) {
    EXPECT_EQ(line.find(key->publicKeyHex()), std::string::npos);
  }
}

TEST_F(Startup, InactiveDeviceSleepsAndEndsBeforeEnforcing) {
  json data = policyData();
  data["device_active"] = false;
  answer(data);
  EXPECT_THROW(runStartup(h.w), DaemonExit);
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{99'999'999});
  EXPECT_TRUE(h.ts.console.printed("deviceActive: false"));
  EXPECT_FALSE(h.ts.console.printed("upTpDate"));
  EXPECT_FALSE(h.ts.console.printed("here we go againg"));
  EXPECT_EQ(h.policyRequests().size(), 1u);
}

TEST_F(Startup, ANewerReleaseIsNotCalledUpToDate) {
  json data = policyData();
  data["latest_version"] = 1.1;
  answer(data);
  runStartup(h.w);
  EXPECT_TRUE(h.ts.console.printed("latestVersion: 1.1"));
  EXPECT_FALSE(h.ts.console.printed("upTpDate"));
}

TEST_F(Startup, NetworkGoneAtTheEndIsSaidAndTheLoopGoesOn) {
  h.ts.desktop.setReachableSequence({true, false});
  answer(policyData());
  runStartup(h.w);
  EXPECT_TRUE(h.w.loop.networkGone);
  const auto lines = h.ts.console.lines();
  EXPECT_EQ(lines[lines.size() - 2], "here we go againg");
  EXPECT_EQ(lines.back(), "no internet");
}

}  // namespace
}  // namespace tg::daemon::testing
