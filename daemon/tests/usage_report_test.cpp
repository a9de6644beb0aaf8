#include "daemon/usage_report.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"
#include "common/time_zone.h"
#include "daemon/policy.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::currentServerTime;
using tg::daemon::ReportMode;
using tg::daemon::secondsSinceMidnight;
using tg::daemon::serverClockTick;
using tg::daemon::serverDayStart;
using tg::daemon::startupDayBookkeeping;
using tg::daemon::TickerState;
using tg::daemon::usageReport;
using tg::testing::FakeConsole;
using tg::testing::FakeDefaults;
using tg::testing::SandboxRoot;

TEST(ServerClockTicker, TakesTheLargerClockAndNeverMovesBackwards) {
  Harness h;
  h.ts.defaults.put("serverUnixTime", 1000);
  h.w.serverClock = 900;
  TickerState ticker;
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1002);
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{2});

  h.w.serverClock = 5000;  // an answer ahead of the stored clock pulls it forward
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 5002);

  h.w.serverClock = 4000;  // an answer behind it is overtaken
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 5004);
}

// A step whose sleep spans the Mac's own sleep (the lid closed) ends when the Mac wakes: the
// clock goes on by the time that passed, not by the two seconds of a step, and fractions of a
// second are carried, not lost.
TEST(ServerClockTicker, GoesOnByTheTimeThatPassedTheMacsSleepIncluded) {
  Harness h;
  h.ts.defaults.put("serverUnixTime", 1000);
  h.w.serverClock = 1000;
  TickerState ticker;
  double slept = 20 * 60 - 2;
  h.ts.clock.onSleep([&](double) { h.ts.clock.advance(std::exchange(slept, 0.25)); });
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1000 + 20 * 60);
  for (int step = 0; step < 4; ++step) serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1000 + 20 * 60 + 4 * 2 + 1)
      << "four quarter seconds make one more";
}

// The Mac may fall asleep between two sleeps of the ticker too (while it stores the time, or
// waits for the defaults): that time counts as well.
TEST(ServerClockTicker, TimeThatPassesBetweenTwoStepsCounts) {
  Harness h;
  h.ts.defaults.put("serverUnixTime", 1000);
  h.w.serverClock = 1000;
  TickerState ticker;
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  h.ts.clock.advance(8 * 3600);
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1000 + 2 + 8 * 3600 + 2);
}

TEST(ServerClockTicker, AnswerStoredDuringTheSleepIsTakenUpByTheNextStep) {
  Harness h;
  h.ts.defaults.put("serverUnixTime", 1000);
  h.w.serverClock = 1000;
  h.ts.clock.onSleep([&](double) {
    if (h.w.serverClock == 1000) {
      h.w.serverClock = 5000;
      h.ts.defaults.put("serverUnixTime", 5000);
    }
  });
  TickerState ticker;
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1002);
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 5002);
}

// The ticker's time is seen at once in the process; the file gets it with the next other
// change written or 10 seconds of the clock after the first time not yet written.
TEST(ServerClockTicker, TheTimeIsSeenAtOnceAndWrittenAtTheLatestAfterTenSeconds) {
  Harness h;
  h.ts.defaults.put("serverUnixTime", 1000);
  h.ts.defaults.put("taskChecker", true);
  h.w.serverClock = 1000;
  TickerState ticker;
  for (std::int64_t step = 1; step <= 5; ++step) {
    serverClockTick(h.ts.system, h.w.serverClock, ticker);
    EXPECT_EQ(currentServerTime(h.w), 1000 + 2 * step);
    EXPECT_EQ(h.ts.defaults.writtenInteger("serverUnixTime"), 1000) << step;
  }
  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  EXPECT_EQ(h.ts.defaults.writtenInteger("serverUnixTime"), 1012) << "10 seconds later";
  EXPECT_FALSE(ticker.failing);

  serverClockTick(h.ts.system, h.w.serverClock, ticker);
  h.ts.defaults.put("taskChecker", true);
  EXPECT_EQ(h.ts.defaults.writtenInteger("serverUnixTime"), 1012) << "nothing was written";
  h.ts.defaults.put("taskChecker", false);  // the heartbeat's reset
  EXPECT_EQ(h.ts.defaults.writtenInteger("serverUnixTime"), 1014);
}

TEST(ServerClockTicker, AFailingWriteIsPrintedOnceUntilAWriteStoresAgain) {
  Harness h;
  h.ts.defaults.put("serverUnixTime", 1000);
  h.w.serverClock = 1000;
  const std::string failure = "Could not store serverUnixTime in x: Read-only file system";
  h.ts.defaults.failWrites(failure);
  TickerState ticker;
  const auto steps = [&](int count) {
    for (int step = 0; step < count; ++step) serverClockTick(h.ts.system, h.w.serverClock, ticker);
  };
  steps(5);
  EXPECT_FALSE(ticker.failing) << "nothing written yet";
  EXPECT_TRUE(h.ts.console.lines().empty());
  steps(3);
  EXPECT_TRUE(ticker.failing);
  EXPECT_EQ(h.ts.console.lines(), std::vector<std::string>{failure})
      << "one line, not one per step";
  EXPECT_EQ(h.ts.defaults.writtenInteger("serverUnixTime"), 1000);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1016) << "the clock runs on in the process";

  h.ts.defaults.failWrites("");
  steps(1);
  EXPECT_FALSE(ticker.failing);
  EXPECT_EQ(h.ts.defaults.writtenInteger("serverUnixTime"), 1018);
  h.ts.defaults.failWrites(failure);
  steps(6);
  EXPECT_EQ(h.ts.console.lines(), (std::vector<std::string>{failure, failure}))
      << "a new failure after a stored write is printed";
}

// The decoder takes any 64-bit serverTime; on receipt it is clamped to 1970 .. the end of 9999,
// so the clock's arithmetic (the ticker's +2, the day start) cannot overflow.
TEST(ServerClock, AnswersBeyondTheSaneRangeAreClampedOnReceipt) {
  constexpr std::int64_t kLatest = tg::daemon::kLatestServerTime;
  struct Case {
    std::int64_t answered;
    std::int64_t stored;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::max(), kLatest},
      {std::numeric_limits<std::int64_t>::max() - 1, kLatest},
      {kLatest + 1, kLatest},
      {kLatest, kLatest},
      {1765800000, 1765800000},
      {0, 0},
      {-1, 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    json data = policyData();
    data["serverTime"] = c.answered;
    {
      Harness h;
      h.answerPolicy(policyAnswer(data));
      tg::daemon::pollPolicy(h.w);
      EXPECT_EQ(h.w.serverClock.load(), c.stored);
      EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), c.stored);
      TickerState ticker;
      serverClockTick(h.ts.system, h.w.serverClock, ticker);
      // The ticker holds the clock within the range too.
      EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), std::min(c.stored + 2, kLatest));
      EXPECT_LE(serverDayStart(h.w), c.stored + 2);
    }
    {
      Harness h;
      reportingDevice(h);
      EXPECT_EQ(tg::daemon::applyPolicyChanges(h.w, reportAnswer(true, nullptr, data).dump()),
                tg::daemon::ServiceAnswer::Taken);
      EXPECT_EQ(h.w.serverClock.load(), c.stored);
      EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), c.stored);
    }
  }
}

TEST(SecondsSinceMidnight, ReadsHoursMinutesSeconds) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"00:00:00", 0},
      {"01:01:01", 3661},
      {"23:59:59", 86399},
      {"07:08:09:10", 25689},
      {"aa:10:05", 605},
      {"12:xx:05", 43205},
      {"12", 43200},
      {"12:30", 45000},
      {"", 0},
      {"+1:00:00", 3600},
      {"+-1:00:00", 0},
      {" 1:00:00", 0},
      {"1.5:00:00", 0},
      {"99999999999999999999:00:00", 0}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(secondsSinceMidnight(text), seconds) << text;
}

TEST(ServerDayStart, IsTheLastMidnightInThePolicyTimeZone) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::int64_t dayStart;
  };
  const std::vector<Case> cases = {
      {"Etc/UTC", 90061, 86400},                     // 2 January 1970, 01:01:01
      {"America/New_York", 1752604200, 1752552000},  // 15 July 2025 14:30 EDT
      {"America/New_York", 1736969400, 1736917200},  // 15 January 2025 14:30 EST
      {"No/Such_Zone", 90061, 86400},                // an unknown zone counts as UTC
  };
  for (const Case& c : cases) {
    Harness h;
    h.w.policy.timezone = c.zone;
    h.ts.defaults.put("serverUnixTime", c.now);
    EXPECT_EQ(serverDayStart(h.w), c.dayStart) << c.zone << " " << c.now;
  }
}

TEST(ServerDayStart, TimesOfDayOnAClockChangeDayKeepTheirWallTime) {
  // 9 March 2025 in New York: the clocks jump from 02:00 to 03:00. At 10:00 EDT the day start
  // lies one hour before the real midnight, so that 10:00 (600 minutes) is now.
  Harness h;
  h.w.policy.timezone = "America/New_York";
  const std::int64_t now = 1741528800;
  h.ts.defaults.put("serverUnixTime", now);
  const std::int64_t start = serverDayStart(h.w);
  EXPECT_EQ(start + 600 * 60, now);
  EXPECT_EQ(tg::formatInZone(start + 720 * 60, "America/New_York", "%H:%M"), "12:00");
}

class UsageReport : public ::testing::Test {
 protected:
  UsageReport() {
    reportingDevice(h);
    h.w.loop.permissionStatus = 3;
    h.ts.desktop.setIdleSeconds(20.7);
  }
  json sent() {
    auto requests = h.policyRequests();
    return requests.empty() ? json() : requests.back().json();
  }
  Harness h;
};

TEST_F(UsageReport, FourFormsOfTheEnforcementPass) {
  struct Case {
    const char* name;
    bool userIdle, displayAsleep, validated, audio, permissionChanged;
    json parameters;
    const char* line;  // printed before the parameters, or nullptr
  };
  const json base = {{"userId", 11}, {"dbID", 7}};
  auto with = [&](json extra) {
    json j = base;
    j.update(extra);
    return j;
  };
  const std::vector<Case> cases = {
      {"idle", true, true, false, true, false, with({{"permissionStatus", 3}}), nullptr},
      {"display asleep", false, true, true, true, false, base, "screen off"},
      {"no verdict", false, false, false, true, true, with({{"permissionStatus", 3}}),
       "screen off"},
      {"sound", false, false, true, true, false, with({{"lastUsed", 1765800000}}),
       "Audio is playing"},
      {"input", false, false, true, false, true,
       with({{"lastUsed", 1765799980}, {"permissionStatus", 3}}),
       "screen not off & no sound playing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.ts.console.clear();
    h.w.loop.userIdle = c.userIdle;
    h.w.loop.displayAsleep = c.displayAsleep;
    h.w.policy.screenTimeValidated = c.validated;
    h.w.loop.permissionStatusChanged = c.permissionChanged;
    h.ts.commands.answer(kAudioCommand, c.audio ? kAudioOn : kAudioOff);
    EXPECT_TRUE(usageReport(h.w));
    EXPECT_EQ(sent(), c.parameters);
    EXPECT_EQ(h.w.lastReport, c.parameters);
    EXPECT_FALSE(h.w.loop.userIdle);
    if (c.line) {
      EXPECT_TRUE(h.ts.console.printedInOrder({c.line, c.parameters.dump()}));
    }
  }
}

TEST_F(UsageReport, IdleFormAsksNothingOfTheDesktop) {
  h.w.loop.userIdle = true;
  EXPECT_TRUE(usageReport(h.w));
  EXPECT_EQ(h.ts.commands.count(kAudioCommand), 0);
}

TEST_F(UsageReport, FreeModeHasNoIdleFormAndOnlyTheAudioLine) {
  h.w.loop.userIdle = true;       // no idle form in free mode
  h.w.loop.displayAsleep = true;  // the display does not choose the screen-off form there
  h.ts.commands.answer(kAudioCommand, kAudioOff);
  EXPECT_TRUE(usageReport(h.w, ReportMode::FreeMode));
  EXPECT_EQ(sent(), (json{{"userId", 11}, {"dbID", 7}, {"lastUsed", 1765799980}}));
  EXPECT_FALSE(h.ts.console.printed("screen not off & no sound playing"));

  h.ts.commands.answer(kAudioCommand, kAudioOn);
  EXPECT_TRUE(usageReport(h.w, ReportMode::FreeMode));
  EXPECT_EQ(sent(), (json{{"userId", 11}, {"dbID", 7}, {"lastUsed", 1765800000}}));
  EXPECT_TRUE(h.ts.console.printed("Audio is playing"));

  h.w.policy.screenTimeValidated = false;
  h.ts.console.clear();
  EXPECT_TRUE(usageReport(h.w, ReportMode::FreeMode));
  EXPECT_EQ(sent(), (json{{"userId", 11}, {"dbID", 7}}));
  EXPECT_FALSE(h.ts.console.printed("screen off"));
}

TEST_F(UsageReport, HandsTheAnswerToTheChangesHandler) {
  h.answerPolicy(
      json{{"PCMonitorInfo", {{"status", "failure"}, {"errorMessage", "not registered"}}}});
  EXPECT_FALSE(usageReport(h.w));
  h.answerPolicy(json{{"PCMonitorInfo", {{"status", "failure"}}}});
  EXPECT_TRUE(usageReport(h.w)) << "no answer: counted on the Mac";
  EXPECT_TRUE(h.w.loop.offline);

  h.answerPolicy(reportAnswer(false, verdict(false)));
  EXPECT_TRUE(usageReport(h.w));
  EXPECT_FALSE(h.w.policy.allowed);
  EXPECT_EQ(currentServerTime(h.w), 1765800000);
}

using DayBookkeeping = HourAfterBoot;

TEST_F(DayBookkeeping, FirstStartOfANewDayResetsTheDay) {
  h.ts.defaults.put("savedDate", "20251214");
  h.ts.defaults.put("SavedSystemUpTime", 1000);
  h.ts.defaults.put("intradayUsageTime", 777);
  startupDayBookkeeping(h.w);
  EXPECT_EQ(h.ts.defaults.text("savedDate"), "20251215");
  EXPECT_EQ(h.ts.defaults.integer("intradayUsageTime"), 0);
  EXPECT_EQ(h.ts.defaults.integer("uptimeTilNewDay"), 3600);
  EXPECT_EQ(h.ts.defaults.integer("SavedSystemUpTime"), 3600);
  EXPECT_EQ(h.ts.console.lines(),
            (std::vector<std::string>{"restarting after monitor crash", "SystemUpTime: 60",
                                      "20251215", "SavedDate is: 20251214 tadaa"}));
}

TEST_F(DayBookkeeping, NewDayAfterARestartOfTheMac) {
  h.ts.defaults.put("savedDate", "20251214");
  h.ts.defaults.put("SavedSystemUpTime", 90000);
  startupDayBookkeeping(h.w);
  EXPECT_EQ(h.ts.defaults.integer("uptimeTilNewDay"), 0);
  EXPECT_EQ(h.ts.defaults.integer("SavedSystemUpTime"), 3600);
  EXPECT_FALSE(h.ts.console.printed("fresh start"));
  EXPECT_FALSE(h.ts.console.printed("restarting after monitor crash"));
}

TEST_F(DayBookkeeping, LaterStartsOfTheSameDayChangeNoKey) {
  for (std::int64_t firstUptime : {1800, 7200}) {
    Harness fresh;
    anHourAfterBoot(fresh);
    fresh.ts.defaults.put("savedDate", "20251215");
    fresh.ts.defaults.put("SavedSystemUpTime", firstUptime);
    fresh.ts.defaults.put("intradayUsageTime", 777);
    fresh.ts.defaults.put("uptimeTilNewDay", 5);
    startupDayBookkeeping(fresh.w);
    EXPECT_EQ(fresh.ts.defaults.text("savedDate"), "20251215");
    EXPECT_EQ(fresh.ts.defaults.integer("SavedSystemUpTime"), firstUptime);
    EXPECT_EQ(fresh.ts.defaults.integer("intradayUsageTime"), 777);
    EXPECT_EQ(fresh.ts.defaults.integer("uptimeTilNewDay"), 5);
    // Uptime below the day's first start: the Mac itself was restarted.
    EXPECT_EQ(fresh.ts.console.lines().front(),
              firstUptime > 3600 ? "fresh start" : "restarting after monitor crash");
  }
}

TEST(WriteLog, CreatesTheFileThenAppendsLines) {
  SandboxRoot sandbox;
  FakeConsole console;
  writeLog(console, sandbox.layout(), "monitor should be disabled!!!", "14:03:07");
  EXPECT_EQ(sandbox.read("/etc/MonitorLog.txt"), "monitor should be disabled!!! 14:03:07\n");
  writeLog(console, sandbox.layout(), "second", "14:03:09");
  EXPECT_EQ(sandbox.read("/private/etc/MonitorLog.txt"),
            "monitor should be disabled!!! 14:03:07\nsecond 14:03:09\n");
  EXPECT_TRUE(console.lines().empty());
}

TEST(WriteLog, AFolderInTheWayIsPrintedAndTheMessageLost) {
  SandboxRoot sandbox;
  sandbox.makeFolder("/etc/MonitorLog.txt");
  FakeConsole console;
  writeLog(console, sandbox.layout(), "lost", "00:00:00");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"Is a directory"});
}

TEST(ServerTimeOfDay, UsesTheServerClockInThePolicyZone) {
  FakeDefaults defaults;
  // 2026-07-01 12:03:07 UTC.
  defaults.put("serverUnixTime", 1782907387);
  EXPECT_EQ(serverTimeOfDay(defaults, "Etc/UTC"), "12:03:07");
  EXPECT_EQ(serverTimeOfDay(defaults, "Europe/Berlin"), "14:03:07");  // summer time
  EXPECT_EQ(serverTimeOfDay(defaults, "America/Los_Angeles"), "05:03:07");
  // An identifier that names no zone keeps Etc/UTC.
  EXPECT_EQ(serverTimeOfDay(defaults, "Mars/Olympus_Mons"), "12:03:07");
  EXPECT_EQ(serverTimeOfDay(defaults, ""), "12:03:07");
}

}  // namespace
}  // namespace tg::daemon::testing
