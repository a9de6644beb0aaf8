// Enforcement while the service cannot be reached: the kept policy file, a start-up on it, the
// use counted on the Mac with the service's rules, and the counted moments delivered once the
// service answers again.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/endpoints.h"
#include "common/file_io.h"
#include "common/layout.h"
#include "daemon/enforcement_loop.h"
#include "daemon/kept_policy.h"
#include "daemon/service_link.h"
#include "daemon/startup.h"
#include "daemon/usage_report.h"
#include "daemon_test_support.h"
#include "installation_support.h"

namespace tg::daemon::testing {
namespace {

namespace fs = std::filesystem;
using tg::daemon::addOfflineMoment;
using tg::daemon::countOnMac;
using tg::daemon::keepPolicy;
using tg::daemon::KeptPolicy;
using tg::daemon::keptPolicyFromJSON;
using tg::daemon::keptPolicyJSON;
using tg::daemon::readKeptPolicy;
using tg::daemon::runPass;
using tg::daemon::runStartup;
using tg::daemon::sendUsageReport;

constexpr std::int64_t kServerTime = 1765800000;  // 15 December 2025, 12:00 UTC

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A policy as the service answered it: games blocked, 30 minutes a day, a break after 20.
json keptData() {
  json data = policyData();
  data["daily_allowance"] = 30;
  data["break_after"] = 20;
  data["mandatoryBreakDuration"] = 10;
  data["is_school_device"] = false;
  data["screen_off_start"] = 1320;
  data["screen_off_stop"] = 420;
  data["mainSwitchAutoOnTime"] = -1440;
  data["timezone"] = "Etc/UTC";
  data["serverTime"] = kServerTime;
  return data;
}

// A Wardend that has had one usage report answered with the policy above, the verdict and the
// day's use; its policy is kept.
void answeredOnce(Harness& h, std::int64_t usedSeconds) {
  reportingDevice(h);
  json vst = verdict(true);
  vst["data"]["lastUsed"] = kServerTime - 5;
  vst["data"]["usedSeconds"] = usedSeconds;
  vst["data"]["stretchSeconds"] = 0;
  h.answerPolicy(reportAnswer(true, vst, keptData()));
  ASSERT_TRUE(sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime}}));
}

class KeptPolicyFile : public HourAfterBoot {};

TEST_F(KeptPolicyFile, EveryAnsweredPolicyIsKeptRootOnlyAndReadsBackWhole) {
  answeredOnce(h, 600);
  const fs::path file = h.ts.sandbox.path(paths::kKeptPolicy);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);

  const std::optional<KeptPolicy> kept = readKeptPolicy(h.w);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->policy, h.w.policy);
  EXPECT_EQ(kept->policy.dailyAllowance, 30);
  EXPECT_EQ(kept->policy.breakAfter, 20);
  EXPECT_EQ(kept->serverTime, kServerTime);
  EXPECT_EQ(kept->macTime, 1765800000);
  EXPECT_EQ(kept->usage.dayUsedSeconds, 600);
  EXPECT_EQ(kept->usage.day, "20251215");
  EXPECT_EQ(kept->usage.lastUsed, kServerTime - 5);
  EXPECT_TRUE(kept->offlineMoments.empty());
  // Nothing but the kept file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(KeptPolicyFile, ADamagedOrMissingFileIsNoPolicyYet) {
  EXPECT_FALSE(readKeptPolicy(h.w)) << "missing";
  answeredOnce(h, 0);
  const json whole = keptPolicyJSON(*readKeptPolicy(h.w));
  json wrongType = whole;
  wrongType["policy"]["PCStatus"] = "yes";
  json missingMember = whole;
  missingMember["policy"].erase("timezone");
  json badMoment = whole;
  badMoment["offlineMoments"] = json::array({1, "2"});
  for (const std::string& text : {std::string("{\"policy\":"), std::string(""), std::string("[]"),
                                  wrongType.dump(), missingMember.dump(), badMoment.dump()}) {
    SCOPED_TRACE(text);
    h.ts.sandbox.write(paths::kKeptPolicy, text, 0600);
    EXPECT_FALSE(readKeptPolicy(h.w));
  }
  EXPECT_TRUE(keptPolicyFromJSON(whole));
}

TEST_F(KeptPolicyFile, AFileOrFolderOthersCouldWriteOrALinkIsNotTrusted) {
  answeredOnce(h, 0);
  const fs::path file = h.ts.sandbox.path(paths::kKeptPolicy);
  const fs::path folder = file.parent_path();

  fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(readKeptPolicy(h.w)) << "folder writable by others";
  // Nor is a new policy written into it.
  const std::string before = *h.ts.sandbox.read(paths::kKeptPolicy);
  h.w.policy.screenOffStart = 1;
  keepPolicy(h.w);
  EXPECT_EQ(*h.ts.sandbox.read(paths::kKeptPolicy), before);
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);

  fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(readKeptPolicy(h.w)) << "file writable by the group";
  fs::permissions(file, fs::perms::group_write, fs::perm_options::remove);

  const fs::path elsewhere = h.ts.sandbox.root() / "planted.json";
  fs::rename(file, elsewhere);
  fs::create_symlink(elsewhere, file);
  EXPECT_FALSE(readKeptPolicy(h.w)) << "a link";
  // Keeping the policy replaces the link by a file of its own; the link's target stays as it was.
  const std::string planted = *tg::readWhole(elsewhere);
  h.w.policy.screenOffStart = 2;
  keepPolicy(h.w);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(*tg::readWhole(elsewhere), planted);
  EXPECT_TRUE(readKeptPolicy(h.w));
}

// A start of the daemon after a kept policy, its clock half an hour later.
void keptHalfAnHourAgo(Harness& h) {
  {
    Harness earlier;
    anHourAfterBoot(earlier);
    // The earlier harness keeps its policy in its own sandbox; the file is carried over.
    answeredOnce(earlier, 600);
    h.ts.sandbox.makeFolder(paths::kKeptPolicyFolder);
    fs::permissions(h.ts.sandbox.path(paths::kKeptPolicyFolder), fs::perms::owner_all,
                    fs::perm_options::replace);
    h.ts.sandbox.write(paths::kKeptPolicy, *earlier.ts.sandbox.read(paths::kKeptPolicy), 0600);
  }
  installComponents(h.ts.sandbox);
  h.ts.defaults.put("serverUnixTime", kServerTime);
  h.ts.clock.setNow(1765800000 + 1800);
  h.ts.commands.answer(kAudioCommand, kAudioOff);
}

std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class OfflineStart : public HourAfterBoot {
 protected:
  OfflineStart() { keptHalfAnHourAgo(h); }
};

TEST_F(OfflineStart, WithoutNetworkTheKeptPolicyIsEnforcedWithoutWaiting) {
  h.ts.desktop.setReachable(false);
  runStartup(h.w);

  EXPECT_EQ(h.ts.console.lines().front(), "no internet");
  EXPECT_TRUE(h.ts.http.requests().empty()) << "nothing is asked without network";
  EXPECT_TRUE(h.w.loop.offline);
  EXPECT_TRUE(h.w.policy.PCStatus);
  EXPECT_TRUE(h.w.policy.mainSwitchGaming);
  EXPECT_EQ(h.w.policy.dailyAllowance, 30);
  // The server clock goes on from its kept value by the Mac's own clock.
  EXPECT_EQ(h.w.serverClock.load(), kServerTime + 1800);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), kServerTime + 1800);
  EXPECT_EQ(h.tasks, (std::vector<std::string>{"heartbeatWatchdog", "serverClockTicker"}));
  // The switches the service last sent are the ones applied.
  EXPECT_TRUE(h.ts.console.printed("mainSwitchGaming: true"));
  EXPECT_TRUE(h.ts.console.printed("screenOffStart: 1320"));
  const auto lines = h.ts.console.lines();
  EXPECT_EQ(lines[lines.size() - 2], "here we go againg");
  EXPECT_EQ(lines.back(), "no internet");
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{}) << "no network wait";
}

// Whatever the service answers, a daemon with a kept policy enforces it from its first pass: its
// start-up request goes from the loop once that pass has enforced, and an answer that is not a
// decodable success (a busy service, a proxy's page, a refused proof, a garbled text, a lost
// exchange) leaves it enforcing and counting on the Mac, asking again at the next report.
TEST_F(OfflineStart, NoAnswerOfTheServiceKeepsTheKeptPolicyEnforcedFromTheFirstPass) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> answers = {
      {"a lost exchange", std::nullopt},
      {"busy", "server busy"},
      {"a proxy's error page", "<html><body><h1>502 Bad Gateway</h1></body></html>"},
      {"a refused proof",
       json{{"PCMonitorInfo",
             {{{"status", "failure"}, {"errorMessage", "request not signed by this Mac"}}}}}
           .dump()},
      {"garbled", "{\"PCMonitorInfo\": {\"status\": \"succ"},
      {"a success without the policy", policyAnswer(json::object()).dump()},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    Harness mac;
    anHourAfterBoot(mac);
    keptHalfAnHourAgo(mac);
    if (answer) {
      mac.answerPolicy(json::parse(*answer, nullptr, false));
      mac.policyBody = *answer;
    } else {
      mac.failPolicyRequests(1000);
    }
    mac.ts.desktop.setIdleSeconds(1);
    mac.ts.clock.onSleep([&mac](double) {
      mac.ts.defaults.put(
          "serverUnixTime",
          kServerTime + 1800 + static_cast<std::int64_t>(mac.ts.clock.totalSlept()));
    });
    runStartup(mac.w);
    EXPECT_TRUE(mac.policyRequests().empty()) << "nothing is asked before the first pass";
    EXPECT_TRUE(mac.w.loop.offline);
    EXPECT_TRUE(mac.w.loop.startupPending);
    EXPECT_TRUE(mac.w.policy.mainSwitchGaming);
    EXPECT_EQ(mac.w.serverClock.load(), kServerTime + 1800);

    // The first pass enforces without asking; the next ones ask and keep enforcing.
    runPass(mac.w);
    EXPECT_TRUE(mac.policyRequests().empty());
    EXPECT_TRUE(mac.ts.console.printed("about to taskkill"));
    for (int pass = 0; pass < 3; ++pass) runPass(mac.w);
    EXPECT_EQ(mac.policyRequests().size(), 3u) << "the start-up request, once a pass";
    for (const auto& request : mac.policyRequests()) {
      EXPECT_TRUE(request.json().contains("uuid")) << "no report before the start-up answer";
    }
    EXPECT_TRUE(mac.w.loop.offline);
    EXPECT_TRUE(mac.w.loop.startupPending);
    EXPECT_TRUE(mac.ts.console.printed("the service cannot be reached"));
    EXPECT_EQ(countOf(mac.ts.console.lines(), "about to taskkill"), 4u);
    EXPECT_GT(mac.w.usage.dayUsedSeconds, 600) << "use is counted on the Mac";
    EXPECT_FALSE(mac.w.offlineMoments.empty());
  }
}

// A service that takes the connection and never answers holds each exchange until it times out:
// after such an exchange the service is asked again only after a pause, and the passes in between
// enforce at their own pace.
TEST_F(OfflineStart, AServiceThatHoldsTheExchangeIsAskedAgainOnlyAfterAPause) {
  h.ts.desktop.setIdleSeconds(1);
  int asked = 0;
  h.ts.http.setHandler(
      [&](const tg::testing::FakeHttp::Request&) -> std::optional<Result<std::string>> {
        ++asked;
        h.ts.clock.advance(60);  // the exchange's whole time limit
        return tg::Result<std::string>(tg::Failure{"Timeout was reached"});
      });
  runStartup(h.w);
  for (int pass = 0; pass < 8; ++pass) runPass(h.w);
  // Passes of 11 seconds: the first asks at the second pass, then one in every pause of 60.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(countOf(h.ts.console.lines(), "about to taskkill"), 8u);
  EXPECT_TRUE(h.w.loop.offline);
}

// An exchange that fails at once (the service closed the connection while restarting) is tried
// again after a random pause of a few seconds, different from Mac to Mac; meanwhile the Mac is
// offline and enforces its kept policy.
TEST_F(OfflineStart, AConnectionLostAtOnceIsTriedAgainAfterARandomPauseOfAFewSeconds) {
  const nlohmann::json report = {{"uuid", "ABCD-1234"}};
  std::vector<double> pauses;
  for (int attempt = 0; attempt < 20; ++attempt) {
    h.failPolicyRequests(1);
    ASSERT_TRUE(serviceWorthTrying(h.w)) << "attempt " << attempt;
    (void)askService(h.w, endpoints::kPCMonitorInfo, report);
    serviceMissed(h.w);
    EXPECT_TRUE(h.w.loop.offline);
    const double pause = h.w.loop.serviceNotBefore - h.ts.clock.uptime();
    EXPECT_GE(pause, 0);
    EXPECT_LE(pause, kReconnectPauseSeconds);
    pauses.push_back(pause);
    h.ts.clock.advance(pause / 2);
    EXPECT_FALSE(serviceWorthTrying(h.w)) << "within the pause";
    h.ts.clock.advance(pause / 2 + 0.001);
  }
  std::sort(pauses.begin(), pauses.end());
  EXPECT_GT(pauses.back() - pauses.front(), 1.0) << "the pauses are drawn, not fixed";
  // An answer ends the pause and the offline state.
  serviceAnswered(h.w);
  EXPECT_EQ(h.w.loop.serviceNotBefore, 0);
}

TEST_F(OfflineStart, TheServicesAnswerReplacesTheKeptPolicyFromTheLoop) {
  json data = keptData();
  data["mainswitch_gaming"] = false;
  data["serverTime"] = kServerTime + 1900;
  answerPolicyInTurn(h, {policyAnswer(data), reportAnswer(false, verdict(true), data)});
  h.ts.desktop.setIdleSeconds(1);
  runStartup(h.w);
  EXPECT_TRUE(h.w.policy.mainSwitchGaming) << "the kept policy first";
  runPass(h.w);
  runPass(h.w);
  EXPECT_FALSE(h.w.loop.startupPending);
  EXPECT_FALSE(h.w.loop.offline);
  EXPECT_FALSE(h.w.policy.mainSwitchGamingNew);
  EXPECT_TRUE(h.w.policy.mainSwitchGaming) << "applied by the next pass, with the hosts file";
  runPass(h.w);
  EXPECT_FALSE(h.w.policy.mainSwitchGaming);
  const auto requests = h.policyRequests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_TRUE(requests[0].json().contains("uuid"));
  EXPECT_TRUE(requests[1].json().contains("lastUsed")) << "then the reports";
}

// A restart with the network up takes the moments and the day's use that the last process
// counted on the Mac: the moments reach the service once, and the day does not count from 0.
TEST_F(OfflineStart, AnOnlineRestartDeliversTheMomentsCountedBefore) {
  {
    Harness earlier;
    anHourAfterBoot(earlier);
    answeredOnce(earlier, 600);
    earlier.failPolicyRequests(1000);
    for (std::int64_t t : {11, 22, 33}) {
      earlier.ts.defaults.put("serverUnixTime", kServerTime + t);
      ASSERT_TRUE(sendUsageReport(
          earlier.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + t}}));
    }
    ASSERT_EQ(earlier.w.offlineMoments.size(), 2u);
    h.ts.sandbox.write(paths::kKeptPolicy, *earlier.ts.sandbox.read(paths::kKeptPolicy), 0600);
  }
  std::vector<std::int64_t> delivered;
  json data = keptData();
  data["serverTime"] = kServerTime + 1800;
  h.ts.http.setHandler(
      [&](const tg::testing::FakeHttp::Request& r) -> std::optional<Result<std::string>> {
        const json body = json::parse(r.body);
        if (body.contains("uuid")) return tg::Result<std::string>(policyAnswer(data).dump());
        delivered.push_back(body.value("lastUsed", std::int64_t{-1}));
        return tg::Result<std::string>(reportAnswer(false, verdict(true), data).dump());
      });
  runStartup(h.w);
  EXPECT_EQ(h.w.usage.dayUsedSeconds, 600 + 5 + 33) << "the day's use is taken over";
  h.ts.desktop.setIdleSeconds(1);
  for (int pass = 0; pass < 3; ++pass) runPass(h.w);
  ASSERT_GE(delivered.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(delivered.begin(), delivered.begin() + 2),
            (std::vector<std::int64_t>{kServerTime + 11, kServerTime + 33}));
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), kServerTime + 11), 1);
  EXPECT_TRUE(h.w.offlineMoments.empty());
  EXPECT_TRUE(readKeptPolicy(h.w)->offlineMoments.empty());
}

class CountedOnTheMac : public HourAfterBoot {};

// The same use pattern gives the same verdicts whether the service counts it or the Mac does.
TEST_F(CountedOnTheMac, UseCountedOfflineGivesTheServicesVerdicts) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> allowance, breakAfter;
    std::int64_t usedBefore;  // the day's use as last answered
    std::int64_t useSeconds;  // then used offline, one report every 11 seconds
    bool allowed, cumulative, breakAllowed;
  };
  const std::vector<Case> cases = {
      {"within the allowance", 30, std::nullopt, 600, 600, true, true, true},
      {"allowance used up offline", 30, std::nullopt, 1500, 330, false, false, true},
      {"no limit", std::nullopt, std::nullopt, 100000, 600, true, true, true},
      {"break due offline", std::nullopt, 5, 0, 330, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness mac;
    anHourAfterBoot(mac);
    reportingDevice(mac);
    json data = keptData();
    data["daily_allowance"] = c.allowance ? json(*c.allowance) : json(nullptr);
    data["break_after"] = c.breakAfter ? json(*c.breakAfter) : json(nullptr);
    json vst = verdict(true);
    vst["data"]["lastUsed"] = kServerTime;
    vst["data"]["usedSeconds"] = c.usedBefore;
    mac.answerPolicy(reportAnswer(true, vst, data));
    ASSERT_TRUE(
        sendUsageReport(mac.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime}}));

    // The service cannot be reached: the exchange fails from now on.
    mac.failPolicyRequests(1000);
    UsageState service = mac.w.usage;
    const UsageRules serviceRules = usageRulesOf(mac.w.policy);
    Verdict expected;
    for (std::int64_t t = 11; t <= c.useSeconds; t += 11) {
      mac.ts.defaults.put("serverUnixTime", kServerTime + t);
      ASSERT_TRUE(
          sendUsageReport(mac.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + t}}));
      expected = applyUsageReport(service, serviceRules, kServerTime + t, kServerTime + t);
    }
    EXPECT_TRUE(mac.w.loop.offline);
    EXPECT_EQ(mac.w.policy.allowed, c.allowed);
    EXPECT_EQ(mac.w.policy.cumulativeAllowed, c.cumulative);
    EXPECT_EQ(mac.w.policy.mandatoryBreakAllowed, c.breakAllowed);
    EXPECT_EQ(mac.w.policy.allowed, expected.allowed);
    EXPECT_EQ(mac.w.usage.dayUsedSeconds, service.dayUsedSeconds);
    // A break begins with the first report that completes its stretch: 28 reports of 11 seconds.
    EXPECT_EQ(mac.w.usage.dayUsedSeconds,
              c.breakAfter ? 28 * 11 : c.usedBefore + c.useSeconds / 11 * 11);
    // Counted use reaches the kept file, so a restarted daemon counts on from it.
    EXPECT_EQ(readKeptPolicy(mac.w)->usage.dayUsedSeconds, mac.w.usage.dayUsedSeconds);
  }
}

// Free time is not use: what the Mac counts while monitoring is off never reaches the service as
// use, whatever the parent did meanwhile.
TEST_F(CountedOnTheMac, MomentsOfFreeTimeAreNotKeptForTheService) {
  answeredOnce(h, 600);
  h.failPolicyRequests(1000);
  h.w.policy.PCStatus = false;
  for (std::int64_t t : {11, 22}) {
    h.ts.defaults.put("serverUnixTime", kServerTime + t);
    ASSERT_TRUE(
        sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + t}}));
  }
  EXPECT_TRUE(h.w.offlineMoments.empty());
  EXPECT_EQ(h.w.usage.dayUsedSeconds, 600);
  h.w.policy.PCStatus = true;
  h.ts.defaults.put("serverUnixTime", kServerTime + 33);
  ASSERT_TRUE(
      sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + 33}}));
  EXPECT_EQ(h.w.offlineMoments, std::vector<std::int64_t>{kServerTime + 33});
}

// Every report changes the day's use and its last moment; the file, flushed to the disk at each
// write, is written again for them alone at most once a minute, and at once for anything else.
TEST_F(CountedOnTheMac, TheUseCountersAloneAreKeptAtMostOnceAMinute) {
  answeredOnce(h, 600);
  const fs::path file = h.ts.sandbox.path(paths::kKeptPolicy);
  const auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto report = [&](std::int64_t t) {
    h.ts.clock.setNow(static_cast<double>(kServerTime + t));
    h.ts.defaults.put("serverUnixTime", kServerTime + t);
    json vst = verdict(true);
    vst["data"]["lastUsed"] = kServerTime + t;
    vst["data"]["usedSeconds"] = 600 + t;
    h.answerPolicy(reportAnswer(false, vst, keptData()));
    ASSERT_TRUE(
        sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + t}}));
  };
  report(11);  // the answer says nothing was modified: that much is kept at once
  const auto written = inode();
  report(22);
  report(33);
  EXPECT_EQ(inode(), written) << "the counters alone, within a minute";
  report(71);
  EXPECT_NE(inode(), written) << "a minute later";
  EXPECT_EQ(readKeptPolicy(h.w)->usage.dayUsedSeconds, 671);
  const auto minute = inode();
  h.w.policy.mainSwitchYoutubeNew = !h.w.policy.mainSwitchYoutubeNew;
  report(70);
  EXPECT_NE(inode(), minute) << "a changed setting is kept at once";
}

TEST(OfflineMoments, MomentsWithinTheGapOfTheOneBeforeReplaceTheLast) {
  struct Case {
    std::vector<std::int64_t> added;
    std::vector<std::int64_t> kept;
  };
  const std::vector<Case> cases = {
      {{100}, {100}},
      {{100, 111}, {100, 111}},
      {{100, 111, 122, 133, 160}, {100, 160}},
      {{100, 111, 161, 172}, {100, 111, 161, 172}},
      {{100, 100, 90}, {100}},              // not later than the last: counted already
      {{100, 200, 300}, {100, 200, 300}},   // gaps longer than counted use stay apart
      {{100, 100 + 86400}, {100 + 86400}},  // older than a day: the service ignores it
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> moments;
    for (std::int64_t m : c.added) addOfflineMoment(moments, m);
    EXPECT_EQ(moments, c.kept) << ::testing::PrintToString(c.added);
  }
}

class BackOnline : public HourAfterBoot {};

TEST_F(BackOnline, MomentsCountedOfflineGoFirstOneReportEachAndOnlyOnce) {
  answeredOnce(h, 600);
  h.w.loop.networkGone = true;
  h.ts.desktop.setReachable(false);
  for (std::int64_t t : {11, 22, 33, 44, 200, 211}) {
    h.ts.defaults.put("serverUnixTime", kServerTime + t);
    ASSERT_TRUE(
        sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + t}}));
  }
  EXPECT_EQ(h.policyRequests().size(), 1u) << "nothing sent without network";
  EXPECT_EQ(h.w.offlineMoments, (std::vector<std::int64_t>{kServerTime + 11, kServerTime + 44,
                                                           kServerTime + 200, kServerTime + 211}));
  // From the last moment the service answered (5 seconds before) to 44, and from 200 to 211.
  EXPECT_EQ(h.w.usage.dayUsedSeconds, 600 + 49 + 11);

  // The network is back but the second delivery's answer is lost: the first moment is the
  // service's now, the rest wait.
  h.ts.desktop.setReachable(true);
  std::vector<std::int64_t> delivered;
  int answered = 0;
  json later = keptData();
  later["serverTime"] = kServerTime + 300;
  h.ts.http.setHandler(
      [&](const tg::testing::FakeHttp::Request& r) -> std::optional<Result<std::string>> {
        delivered.push_back(json::parse(r.body).value("lastUsed", std::int64_t{-1}));
        if (++answered == 2)
          return tg::Result<std::string>(tg::Failure{"The network connection was lost."});
        return tg::Result<std::string>(reportAnswer(false, verdict(true), later).dump());
      });
  h.ts.defaults.put("serverUnixTime", kServerTime + 300);
  ASSERT_TRUE(
      sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + 290}}));
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{kServerTime + 11, kServerTime + 44}));
  EXPECT_EQ(h.w.offlineMoments, (std::vector<std::int64_t>{kServerTime + 44, kServerTime + 200,
                                                           kServerTime + 211, kServerTime + 290}));
  EXPECT_TRUE(h.w.loop.offline);

  // The next report, after the pause that follows a lost exchange, delivers the rest in order,
  // then the report itself.
  h.ts.clock.advance(kReconnectPauseSeconds);
  delivered.clear();
  ASSERT_TRUE(
      sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + 299}}));
  EXPECT_EQ(delivered,
            (std::vector<std::int64_t>{kServerTime + 44, kServerTime + 200, kServerTime + 211,
                                       kServerTime + 290, kServerTime + 299}));
  EXPECT_TRUE(h.w.offlineMoments.empty());
  EXPECT_FALSE(h.w.loop.offline);
  EXPECT_TRUE(readKeptPolicy(h.w)->offlineMoments.empty());
}

TEST_F(BackOnline, MomentsOfAnEarlierDayAreNotAddedToToday) {
  answeredOnce(h, 0);
  h.w.offlineMoments = {kServerTime - 13 * 3600, kServerTime - 60};  // yesterday 23:00, today
  std::vector<std::int64_t> delivered;
  h.ts.http.setHandler(
      [&](const tg::testing::FakeHttp::Request& r) -> std::optional<Result<std::string>> {
        delivered.push_back(json::parse(r.body).value("lastUsed", std::int64_t{-1}));
        return tg::Result<std::string>(reportAnswer(false, verdict(true)).dump());
      });
  ASSERT_TRUE(sendUsageReport(h.w, json{{"userId", 11}, {"dbID", 7}}));
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{kServerTime - 60, -1}));
}

// Only a decodable "not registered" ends the daemon (its next start removes the installation);
// any other answer that is not a success keeps every moment not yet taken and counts the report
// on the Mac.
TEST_F(BackOnline, OnlyATakenAnswerUsesUpAMoment) {
  const json notSigned = {
      {"PCMonitorInfo",
       json::array({{{"status", "failure"}, {"errorMessage", "request not signed by this Mac"}}})}};
  const json removed = {{"PCMonitorInfo", json::array({{{"status", "failure"},
                                                        {"errorMessage", "not registered"}}})}};
  struct Case {
    const char* name;
    std::string answer;
    bool goesOn;
  };
  const std::vector<Case> cases = {
      {"not registered", removed.dump(), false},
      {"a refused proof", notSigned.dump(), true},
      {"a failure without a message", policyAnswer(json::object(), "failure").dump(), true},
      {"a proxy's error page", "<html>502 Bad Gateway</html>", true},
      {"busy", "server busy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness mac;
    anHourAfterBoot(mac);
    answeredOnce(mac, 0);
    mac.w.offlineMoments = {kServerTime - 60, kServerTime - 30};
    mac.policyBody = c.answer;
    mac.ts.defaults.put("serverUnixTime", kServerTime + 11);
    EXPECT_EQ(
        sendUsageReport(mac.w, json{{"userId", 11}, {"dbID", 7}, {"lastUsed", kServerTime + 11}}),
        c.goesOn);
    EXPECT_EQ(mac.policyRequests().size(), 2u) << "the first moment only";
    if (!c.goesOn) continue;
    EXPECT_TRUE(mac.w.loop.offline);
    EXPECT_EQ(mac.w.offlineMoments,
              (std::vector<std::int64_t>{kServerTime - 60, kServerTime - 30, kServerTime + 11}));
  }
}

}  // namespace
}  // namespace tg::daemon::testing
