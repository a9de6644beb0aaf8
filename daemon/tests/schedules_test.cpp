/*
 * Checks what the daemon does by the clock: school hours, free time, mandatory breaks, a used-up
 * allowance and bedtime. The pure functions are tried against tables of times built on one fixed
 * Monday; the rest run on a Harness whose fake clock records each sleep. The server clock follows
 * the total time slept, so a loop that waits for a clock time comes to its end. Changes from
 * outside, such as a child waking the Mac or a new answer from the service, are made in the
 * onSleep hook, the one place where a test gets a turn while the daemon code is running.
 */
#include "daemon/schedules.h"

#include <cmath>
#include <limits>

#include "common/layout.h"
#include "common/platform/scripts.h"
#include "daemon/enforcement_loop.h"
#include "daemon/kept_policy.h"
#include "daemon/usage_report.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::AutoOnTimes;
using tg::daemon::autoOnTimesAt;
using tg::daemon::autoOnWindowOpen;
using tg::daemon::handleScreenOff;
using tg::daemon::handleVerdict;
using tg::daemon::isSchoolDay;
using tg::daemon::isSchoolHours;
using tg::daemon::isSchoolHoursAt;
using tg::daemon::mainSwitchAutoOnCheck;
using tg::daemon::PolicyState;
using tg::daemon::runPass;
using tg::daemon::ScreenOffWindow;
using tg::daemon::screenOffWindowAt;

// Monday 15 December 2025, 00:00 UTC.
constexpr std::int64_t kMonday = 1765756800;
constexpr std::int64_t kDay = 86400;

// Unix time of a wall-clock time in UTC, on the fixed Monday unless another midnight is given:
// at(16, 0) is kMonday + 57600.
constexpr std::int64_t at(int hours, int minutes, int seconds = 0, std::int64_t day = kMonday) {
  return day + hours * 3600 + minutes * 60 + seconds;
}

const std::string kSleepCommand{tg::scripts::kSleepCommand};

// The server clock as far on from `start` as the fake clock has slept (the clock copies its hook
// for every sleep, so the hook keeps no count of its own).
void advanceServerClock(Harness& h, std::int64_t start) {
  // Computed from the total each time, so calling it twice for one sleep does no harm. The cast
  // drops fractions: after sleeps of 0.01 and 2 the server clock has moved on by 2 seconds.
  h.ts.defaults.put("serverUnixTime", start + static_cast<std::int64_t>(h.ts.clock.totalSlept()));
}

// A device in Etc/UTC whose server clock and the Mac's clock both stand at `now` and advance
// with every sleep, as the ticker moves the server clock on.
void clockAt(Harness& h, std::int64_t now) {
  h.ts.sandbox.makeFolder("/Library/Application Support/Tallyguard/Messages");
  h.w.policy.timezone = "Etc/UTC";
  h.ts.defaults.put("serverUnixTime", now);
  h.ts.clock.setNow(static_cast<double>(now));
  // The start time is captured by value because the hook runs long after this function has
  // returned. A test that sets its own hook has to move the server clock in it as well, or a wait
  // for a clock time would not end.
  h.ts.clock.onSleep([&h, start = now](double) { advanceServerClock(h, start); });
}

std::string messageFile(Harness& h) {
  // An absent message file reads as the empty string.
  return h.ts.sandbox.read(tg::paths::kForDialog).value_or("");
}

// Start and stop are minutes after midnight, 1320 being 22:00 and 420 being 07:00. A window whose
// start is later than its stop crosses midnight and is split there, so the result always lies
// within the day given.
TEST(ScreenOffWindow, TheWindowThatAppliesAtEachTimeOfDay) {
  struct Case {
    const char* name;
    std::int64_t start, stop, now;
    ScreenOffWindow window;
  };
  // The stop itself still belongs to the morning part; only after 07:00 does the evening part
  // apply. At 12:00 the window returned has not begun yet, so a result does not mean that the
  // screen is off now: the caller still has to compare the time with its start.
  const std::vector<Case> cases = {
      {"22:00-07:00 at 23:00: the evening part", 1320, 420, at(23, 0), {at(22, 0), kMonday + kDay}},
      {"22:00-07:00 at 06:00: the morning part", 1320, 420, at(6, 0), {kMonday, at(7, 0)}},
      {"22:00-07:00 at 07:00: still the morning part", 1320, 420, at(7, 0), {kMonday, at(7, 0)}},
      {"22:00-07:00 at 12:00: the coming evening",
       1320,
       420,
       at(12, 0),
       {at(22, 0), kMonday + kDay}},
      {"13:00-15:00 within one day", 780, 900, at(12, 0), {at(13, 0), at(15, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screenOffWindowAt(c.start, c.stop, kMonday, c.now), c.window);
  }
}

TEST(SchoolHours, WeekdaysAndHours) {
  PolicyState allDay;
  allDay.isSchoolDevice = true;
  // Hours of -1440 mean that none are set, and a school device then counts the whole of every
  // weekday as school.
  allDay.schoolHourStart = -1440;
  allDay.schoolHourStop = -1440;
  PolicyState hours = allDay;
  hours.schoolHourStart = 480;  // 08:00
  hours.schoolHourStop = 870;   // 14:30
  PolicyState notSchool = hours;
  notSchool.isSchoolDevice = false;

  struct Case {
    const char* name;
    // A reference, so the policies have to outlive the table; they are locals declared before it.
    const PolicyState& policy;
    int weekday;
    std::int64_t now;
    bool school;
  };
  // Weekdays run from 1 for Monday to 7 for Sunday. The start belongs to school hours and the stop
  // does not: with 480 to 870, 08:00:00 and 14:29:59 are in and 14:30:00 is out.
  const std::vector<Case> cases = {
      {"unset hours, Monday", allDay, 1, at(3, 0), true},
      {"unset hours, Friday night", allDay, 5, at(23, 59), true},
      {"unset hours, Saturday", allDay, 6, at(10, 0), false},
      {"unset hours, Sunday", allDay, 7, at(10, 0), false},
      {"before the start", hours, 2, at(7, 59, 59), false},
      {"at the start", hours, 2, at(8, 0), true},
      {"before the stop", hours, 2, at(14, 29, 59), true},
      {"at the stop", hours, 2, at(14, 30), false},
      {"Saturday in the hours", hours, 6, at(10, 0), false},
      {"not a school device", notSchool, 2, at(10, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSchoolHoursAt(c.policy, isSchoolDay(c.weekday), kMonday, c.now), c.school);
  }
}

// The server clock stands at Monday 10:00 in each case, so a weekday taken from it would make all
// four true. In December Berlin is one hour ahead of UTC and Tokyo nine, which turns Friday 23:30
// into Saturday 00:30 and Sunday 23:30 into Monday 08:30.
TEST(SchoolHours, TheWeekdayIsTheMacsOwnInItsTimeZone) {
  struct Case {
    const char* zone;
    std::int64_t macNow;
    bool school;
  };
  // Friday 19 December 2025 23:30 UTC is already Saturday in Berlin; Sunday 21 December 23:30
  // UTC is Monday in Tokyo.
  const std::vector<Case> cases = {
      {"Etc/UTC", at(23, 30, 0, kMonday + 4 * kDay), true},
      {"Europe/Berlin", at(23, 30, 0, kMonday + 4 * kDay), false},
      {"Etc/UTC", at(23, 30, 0, kMonday + 6 * kDay), false},
      {"Asia/Tokyo", at(23, 30, 0, kMonday + 6 * kDay), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.macNow));
    Harness h;
    h.ts.clock.setLocalTimeZone(c.zone);
    clockAt(h, at(10, 0));
    // Has to come after clockAt, which sets the Mac's clock as well; only the Mac's clock is moved
    // here.
    h.ts.clock.setNow(static_cast<double>(c.macNow));
    h.w.policy.isSchoolDevice = true;
    h.w.policy.schoolHourStart = -1440;
    h.w.policy.schoolHourStop = -1440;
    EXPECT_EQ(isSchoolHours(h.w), c.school);
  }
}

TEST(SchoolHours, TheUsageReportCarriesNoLastUsedDuringSchoolHours) {
  Harness h;
  reportingDevice(h);
  clockAt(h, at(10, 0));
  h.ts.commands.answer(kAudioCommand, kAudioOn);
  h.w.policy.isSchoolDevice = true;
  // School runs from 08:00 to 14:30, so the report at 10:00 falls inside it.
  h.w.policy.schoolHourStart = 480;
  h.w.policy.schoolHourStop = 870;
  ASSERT_TRUE(tg::daemon::usageReport(h.w));
  ASSERT_EQ(h.policyRequests().size(), 1u);
  EXPECT_EQ(h.policyRequests()[0].json(), (json{{"userId", 11}, {"dbID", 7}}));
  EXPECT_TRUE(h.ts.console.printed("screen off"));

  // Free-mode reports leave it out as well; after school the child's use counts again.
  ASSERT_TRUE(tg::daemon::usageReport(h.w, tg::daemon::ReportMode::FreeMode));
  EXPECT_FALSE(h.policyRequests()[1].json().contains("lastUsed"));
  // Only the server clock moves on. That alone ends school, so the hours are read from the server
  // clock while the weekday comes from the Mac's.
  h.ts.defaults.put("serverUnixTime", at(15, 0));
  ASSERT_TRUE(tg::daemon::usageReport(h.w));
  EXPECT_TRUE(h.policyRequests()[2].json().contains("lastUsed"));
}

// "Auto on" opens the child's free time, which means monitoring goes off. The window begins at the
// auto-on time and ends when the timer runs out, or else at the auto-off time, or else with the
// day.
TEST(AutoOnCheck, WhenTheFreeTimeWindowAsksToSwitchMonitoringOff) {
  PolicyState timer;
  timer.PCStatus = true;
  timer.mainSwitchAutoOnTime = 960;  // 16:00
  // The timer is in seconds, the auto-on and auto-off times are minutes after midnight, and
  // mainSwitchOnOff is a Unix time.
  timer.mainSwitchTimer = 3600;
  timer.mainSwitchAutoOffTime = -1440;
  timer.mainSwitchOnOff = at(9, 0);
  PolicyState autoOff = timer;
  // A timer of -86400 and an auto-off time of -1440 both mean not set.
  autoOff.mainSwitchTimer = -86400;
  autoOff.mainSwitchAutoOffTime = 1080;  // 18:00
  PolicyState neither = autoOff;
  neither.mainSwitchAutoOffTime = -1440;
  PolicyState changedSince = timer;
  // A switch changed at 16:00 itself already counts as changed since the window opened, so the
  // window does not act a second time.
  changedSince.mainSwitchOnOff = at(16, 0);
  PolicyState monitoringOff = timer;
  monitoringOff.PCStatus = false;
  PolicyState timerAndAutoOff = timer;
  // With both set the timer wins: it runs out at 17:00, so at 17:30 the window is shut although
  // the auto-off time is 18:00.
  timerAndAutoOff.mainSwitchAutoOffTime = 1080;

  struct Case {
    const char* name;
    const PolicyState& policy;
    std::int64_t now;
    bool switchOff;
  };
  const std::vector<Case> cases = {
      {"timer: before the auto-on time", timer, at(15, 59, 59), false},
      {"timer: at the auto-on time", timer, at(16, 0), true},
      {"timer: 16:10", timer, at(16, 10), true},
      {"timer: 17:05, the timer has run out", timer, at(17, 5), false},
      {"timer: switch changed since 16:00", changedSince, at(16, 10), false},
      {"timer: monitoring already off", monitoringOff, at(16, 10), false},
      {"auto-off: 17:59", autoOff, at(17, 59), true},
      {"auto-off: 18:00", autoOff, at(18, 0), false},
      {"neither: the rest of the day", neither, at(23, 59), true},
      {"timer and auto-off: 17:30, the timer has run out", timerAndAutoOff, at(17, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AutoOnTimes times = autoOnTimesAt(c.policy, kMonday);
    EXPECT_EQ(times.autoOn, at(16, 0));
    EXPECT_EQ(autoOnWindowOpen(c.policy, times, c.now), c.switchOff);
  }
}

class AutoOnCheckPass : public HourAfterBoot {
 protected:
  // The window is 16:00 to 17:00, and the switch was last changed at 09:00, before it opened. The
  // time at which a test sets the clock therefore decides the outcome.
  AutoOnCheckPass() {
    reportingDevice(h);
    h.ts.commands.answer(kAudioCommand, kAudioOff);
    h.w.policy.childID = 13;
    h.w.policy.PCStatus = true;
    h.w.policy.mainSwitchAutoOnTime = 960;
    h.w.policy.mainSwitchTimer = 3600;
    h.w.policy.mainSwitchOnOff = at(9, 0);
    h.ts.http.answer(kToggleURL, R"({"status":"success"})");
  }
};

TEST_F(AutoOnCheckPass, At1610TheServiceIsAskedToSwitchMonitoringOff) {
  clockAt(h, at(16, 10));
  h.ts.defaults.put("taskChecker", false);
  mainSwitchAutoOnCheck(h.w);
  const auto toggles = h.ts.http.requestsTo(kToggleURL);
  ASSERT_EQ(toggles.size(), 1u);
  // The time sent is that of the window's opening, 16:00, and not the 16:10 at which the check
  // ran. Since a change at the opening time shuts the window, the next check has nothing to ask
  // for.
  const json expected = {
      {"userId", 11}, {"childId", 13}, {"monitorActive", "0"}, {"mainSwitchOnOff", at(16, 0)}};
  EXPECT_EQ(toggles[0].json(), expected);
  EXPECT_EQ(linesFrom(h.ts.console.lines(), "there is an auto on timer set"),
            (std::vector<std::string>{
                "there is an auto on timer set", "autoOnTime: " + std::to_string(at(16, 0)),
                "currentUnixTime: " + std::to_string(at(16, 10)),
                "autoOnTime + mainSwitchTimer: " + std::to_string(at(17, 0)), "PCStatus: true",
                "https://service.test/wp-content/plugins/tgdb/toggleMonitor.php", expected.dump(),
                "auto toggle monitor off"}));
  EXPECT_EQ(h.ts.defaults.boolean("taskChecker"), true);
  EXPECT_EQ(h.ts.sandbox.read(tg::paths::kMonitorLog).value_or(""),
            "monitor should be disabled!!! 16:10:00\n");
}

TEST_F(AutoOnCheckPass, At1705NothingIsSentAndThePassRunsTheCheckOnlyWithAnAutoOnTime) {
  // Five minutes after the timer has run out at 17:00. The check still runs and prints its lines,
  // but sends nothing and writes no log.
  clockAt(h, at(17, 5));
  runPass(h.w);
  EXPECT_TRUE(h.ts.console.printed("there is an auto on timer set"));
  EXPECT_TRUE(h.ts.console.printedInOrder({"PCStatus: true", "screen not off & no sound playing"}));
  EXPECT_TRUE(h.ts.http.requestsTo(kToggleURL).empty());
  EXPECT_FALSE(std::filesystem::exists(h.ts.sandbox.layout().path(tg::paths::kMonitorLog)));

  Harness unset;
  reportingDevice(unset);
  unset.ts.commands.answer(kAudioCommand, kAudioOff);
  unset.w.policy.mainSwitchAutoOnTime = 0;  // midnight cannot be chosen: 0 means not set
  runPass(unset.w);
  EXPECT_FALSE(unset.ts.console.printed("there is an auto on timer set"));
}

// Without the service the Mac decides as the service would: free time begins when the window
// opens, once, and the log says so once.
TEST_F(AutoOnCheckPass, OfflineFreeTimeBeginsOnTheMacOnce) {
  clockAt(h, at(16, 10));
  h.w.loop.networkGone = true;
  h.ts.desktop.setReachable(false);
  mainSwitchAutoOnCheck(h.w);
  // The second call finds the window shut: the first has set PCStatus to false and mainSwitchOnOff
  // to 16:00, and either one is enough. Hence the single log line.
  mainSwitchAutoOnCheck(h.w);
  EXPECT_TRUE(h.ts.http.requestsTo(kToggleURL).empty());
  EXPECT_FALSE(h.w.policy.PCStatus);
  EXPECT_EQ(h.w.policy.mainSwitchOnOff, at(16, 0));
  EXPECT_EQ(h.ts.sandbox.read(tg::paths::kMonitorLog).value_or(""),
            "monitor should be disabled!!! 16:10:00\n");
  EXPECT_FALSE(tg::daemon::readKeptPolicy(h.w)->policy.PCStatus) << "kept for a restart";
}

class Verdict : public HourAfterBoot {
 protected:
  Verdict() {
    reportingDevice(h);
    h.ts.commands.answer(kAudioCommand, kAudioOff);
    h.w.policy.PCStatus = true;
    // The overall verdict is no in each test on this harness; which of the two reasons is set, the
    // break or the used-up allowance, picks the path taken.
    h.w.policy.allowed = false;
    clockAt(h, at(12, 0));
  }
};

TEST_F(Verdict, MandatoryBreakKeepsTheDisplayAsleepUntilItsEnd) {
  h.w.policy.mandatoryBreakAllowed = false;
  h.w.policy.mandatoryBreakDuration = 1;
  // The break's end is lastUsed plus the duration: 12:00 and one minute give the 12:01 PM in the
  // message.
  h.w.policy.lastUsed = at(12, 0);
  handleVerdict(h.w);

  EXPECT_EQ(messageFile(h), "breaktime\n12:01 PM");
  EXPECT_EQ(h.tasks, std::vector<std::string>{"openPleabox"});
  EXPECT_EQ(h.ts.commands.count("sudo systemsetup -setcomputersleep 180"), 1);
  // From 12:00:02 on, twelve seconds per display sleep, until 12:01:00 has passed.
  EXPECT_EQ(h.ts.commands.count("sudo pmset displaysleepnow"), 5 * 12);
  // The rounds begin at 12:00:02, :14, :26, :38 and :50. At :50 the break is still on, so a fifth
  // round runs and ends at 12:01:02.
  int turningOff = 0;
  for (const auto& line : h.ts.console.lines()) turningOff += line == "screen is turning off";
  EXPECT_EQ(turningOff, 5);
  const auto counters = linesFrom(h.ts.console.lines(), "screen is turning off");
  // The first entry is the "screen is turning off" line itself, so the twelve counters of one
  // round need at least 13 lines; without this check the iterators below could run past the end.
  ASSERT_GE(counters.size(), 13u);
  EXPECT_EQ(
      std::vector<std::string>(counters.begin() + 1, counters.begin() + 13),
      (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  EXPECT_EQ(h.ts.commands.count("caffeinate -u -t 2"), 1);
  EXPECT_EQ(h.ts.commands.count("sudo systemsetup -setcomputersleep 1"), 1);
  EXPECT_EQ(h.ts.commands.count("sudo killall -9 Pleabox"), 1);
  EXPECT_TRUE(h.w.loop.afterBreak);
  EXPECT_FALSE(h.w.loop.displayAsleep);
  EXPECT_TRUE(h.policyRequests().empty()) << "no request during the break";
  const auto sleeps = h.ts.clock.sleeps();
  EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 2),
            (std::vector<double>{0.01, 2}));
  EXPECT_EQ(std::vector<double>(sleeps.end() - 2, sleeps.end()), (std::vector<double>{1, 5}));
}

TEST_F(Verdict, BreakAlreadyOverStillTellsTheChildAndWakesAtOnce) {
  h.w.policy.mandatoryBreakAllowed = false;
  h.w.policy.mandatoryBreakDuration = 15;
  // 11:30 and 15 minutes give 11:45, a quarter of an hour before the server clock's 12:00. No
  // display sleep is due, yet the message, the opening of Pleabox and the waking all still happen.
  h.w.policy.lastUsed = at(11, 30);  // ended at 11:45
  h.w.loop.displayAsleep = true;
  handleVerdict(h.w);
  EXPECT_EQ(messageFile(h), "breaktime\n11:45 AM");
  // The whole list in order: computer sleep is set to 180 minutes for the break and back to 1 once
  // caffeinate has woken the display, and Pleabox is closed last.
  EXPECT_EQ(h.ts.commands.ran(),
            (std::vector<std::string>{
                "open " + h.ts.sandbox.layout().shellPath(tg::paths::kPleabox),
                "sudo systemsetup -setcomputersleep 180", "caffeinate -u -t 2",
                "sudo systemsetup -setcomputersleep 1", "sudo killall -9 Pleabox"}));
  EXPECT_FALSE(h.ts.console.printed("screen is turning off"));
  EXPECT_TRUE(h.w.loop.afterBreak);
  EXPECT_FALSE(h.w.loop.displayAsleep);
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{0.01, 2, 1, 5}));
}

// An absurd break from the service ends within the times a four-digit year can show: the child
// reads a clock time, not an overflowed number, and a break that would end before 1970 is over.
TEST_F(Verdict, AbsurdBreakEndsAreHeldWithinTheShownYears) {
  // The sums would not fit otherwise: the largest number of minutes overflows when turned into
  // seconds, and a lastUsed 5 below the maximum overflows when 900 seconds are added. Both ends
  // are held at the latest time shown, 11:59 PM, while the negative one becomes 1970's first
  // midnight, 12:00 AM.
  struct Case {
    std::int64_t lastUsed;
    std::int64_t minutes;
    const char* message;
  };
  for (const Case& c :
       {Case{std::numeric_limits<std::int64_t>::min() + 5, 15, "breaktime\n12:00 AM"},
        Case{at(12, 0), std::numeric_limits<std::int64_t>::max(), "breaktime\n11:59 PM"},
        Case{std::numeric_limits<std::int64_t>::max() - 5, 15, "breaktime\n11:59 PM"}}) {
    Harness fresh;
    reportingDevice(fresh);
    fresh.ts.commands.answer(kAudioCommand, kAudioOff);
    fresh.w.policy.PCStatus = true;
    fresh.w.policy.allowed = false;
    clockAt(fresh, at(12, 0));
    // The server clock reaches the end of the shown years while the display sleeps.
    fresh.ts.clock.onSleep([&fresh](double) {
      // The clock jumps there and goes no further, so an end held any later than this would keep
      // the display asleep for good.
      fresh.ts.defaults.put("serverUnixTime", tg::daemon::kLatestServerTime);
    });
    fresh.w.policy.mandatoryBreakAllowed = false;
    fresh.w.policy.mandatoryBreakDuration = c.minutes;
    fresh.w.policy.lastUsed = c.lastUsed;
    handleVerdict(fresh.w);
    EXPECT_EQ(messageFile(fresh), c.message) << c.lastUsed << " + " << c.minutes << " minutes";
    EXPECT_EQ(fresh.ts.commands.count("caffeinate -u -t 2"), 1) << "the break ends";
  }
}

TEST_F(Verdict, UsedUpAllowanceSleepsTheMacUntilTheServiceAllowsMore) {
  h.w.policy.cumulativeAllowed = false;
  h.answerPolicy(reportAnswer(false, verdict(false, false, true)));
  h.ts.desktop.setIdleSeconds(2);
  int fiveSecondSleeps = 0;
  h.ts.clock.onSleep([&](double seconds) {
    // Comes before the test for 5 seconds because the clock has to follow the other sleeps too,
    // the 90 seconds and the twelve of one second.
    advanceServerClock(h, at(12, 0));
    if (seconds != 5) return;
    // The Mac sleeps and nobody touches it; then the child wakes it, and by then the parent
    // has granted more time.
    if (++fiveSecondSleeps == 1) h.ts.desktop.setIdleSeconds(40);
    if (fiveSecondSleeps == 2) {
      h.ts.desktop.setIdleSeconds(0);
      h.answerPolicy(reportAnswer(false, verdict(true)));
    }
  });
  handleVerdict(h.w);

  EXPECT_EQ(messageFile(h), "screentime");
  EXPECT_TRUE(h.ts.console.printed("start shutdown"));
  const auto reports = h.policyRequests();
  // The first report follows the 90 seconds, at 12:01:30, less 2 idle seconds. Twelve sleep
  // commands and 5 seconds lead to 12:01:47, where 40 idle seconds mean that nobody is there and
  // nothing is sent. Five seconds later, at 12:01:52, the idle time is 0 and the second report
  // goes out.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].json(),
            (json{{"userId", 11}, {"dbID", 7}, {"lastUsed", at(12, 1, 30) - 2}}));
  EXPECT_EQ(reports[1].json()["lastUsed"], at(12, 1, 52));
  EXPECT_EQ(h.ts.commands.count(kSleepCommand), 12);
  std::vector<double> expected = {0.01, 90};
  for (int i = 0; i < 12; ++i) expected.push_back(1);
  expected.insert(expected.end(), {5, 5});
  EXPECT_EQ(h.ts.clock.sleeps(), expected);
  EXPECT_TRUE(h.w.policy.cumulativeAllowed);
}

TEST_F(Verdict, UsedUpAllowanceEndsWhenMonitoringIsSwitchedOffOrTheReportIsRefused) {
  h.w.policy.cumulativeAllowed = false;
  json data = policyData();
  // The answer to the first report already ends it: with monitoring off, the refused allowance no
  // longer matters and no sleep command is run.
  data["monitor_active"] = false;
  h.answerPolicy(reportAnswer(false, verdict(false, false, true), data));
  handleVerdict(h.w);
  EXPECT_EQ(h.policyRequests().size(), 1u);
  EXPECT_EQ(h.ts.commands.count(kSleepCommand), 0);

  Harness refused;
  reportingDevice(refused);
  refused.w.policy.allowed = false;
  refused.w.policy.cumulativeAllowed = false;
  refused.answerPolicy(
      json{{"PCMonitorInfo", {{"status", "failure"}, {"errorMessage", "not registered"}}}});
  // A refused report is not tried again; it ends the daemon by way of DaemonExit, out of the
  // middle of the verdict.
  EXPECT_THROW(handleVerdict(refused.w), DaemonExit);
}

TEST_F(Verdict, ThePassHandlesTheVerdictThenRests6Seconds) {
  // Here the break comes from the service's answer to the pass's own report, not from fields the
  // test has set.
  h.answerPolicy(reportAnswer(false, verdict(false, true, false)));
  h.ts.defaults.put("serverUnixTime", at(12, 0));
  runPass(h.w);
  EXPECT_TRUE(h.w.loop.afterBreak);
  EXPECT_TRUE(h.ts.console.printed("starting mac again after break"));
  EXPECT_FALSE(h.ts.console.printed("about to taskkill"));
  // The pass's own rest comes after the 5 seconds with which the break's waking ends.
  EXPECT_EQ(h.ts.clock.sleeps().back(), 6);
  EXPECT_EQ(h.ts.console.lines().back(), "here we go againg");
}

class ScreenOff : public HourAfterBoot {
 protected:
  // Sets up a Mac with a screen-off window ending at 07:00 and a service that answers in step with
  // it. With parentSwitchesOff false nothing but the window's own end stops the repeated sleeping.
  void start(Harness& fresh, std::int64_t now, std::int64_t screenOffStart,
             bool parentSwitchesOff = true) {
    reportingDevice(fresh);
    fresh.ts.commands.answer(kAudioCommand, kAudioOff);
    fresh.w.policy.PCStatus = true;
    fresh.w.policy.screenOffStart = screenOffStart;
    fresh.w.policy.screenOffStop = 420;
    clockAt(fresh, now);
    // The policy as the service holds it, its clock in step with the Mac's; after the Mac has
    // slept once, the parent switches monitoring off, which ends the repetition.
    auto data = std::make_shared<json>(policyData());
    (*data)["screen_off_start"] = screenOffStart;
    (*data)["is_school_device"] = fresh.w.policy.isSchoolDevice;
    (*data)["school_hour_start"] = fresh.w.policy.schoolHourStart;
    (*data)["school_hour_stop"] = fresh.w.policy.schoolHourStop;
    const auto answer = [&fresh, data, now] {
      (*data)["serverTime"] = now + static_cast<std::int64_t>(fresh.ts.clock.totalSlept());
      fresh.answerPolicy(policyAnswer(*data));
    };
    // Needed once before the hook is set, so that a request made before any sleep has an answer
    // too.
    answer();
    // The hook outlives this function, which is why the JSON is held by a shared pointer: the
    // copies of the answer lambda and the hook all change the same object.
    fresh.ts.clock.onSleep([&fresh, data, now, answer, parentSwitchesOff](double seconds) {
      advanceServerClock(fresh, now);
      // Five seconds is the sleep that follows the twelve sleep commands, so one full round has
      // run before the poll finds monitoring off.
      if (seconds == 5 && parentSwitchesOff) (*data)["monitor_active"] = false;
      answer();
    });
  }
};

TEST_F(ScreenOff, WarningAndSleepAroundTheWindow) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t screenOffStart;
    bool schoolHours;
    bool warned;
    int sleepCommands;
  };
  // The warning comes when fewer than 90 seconds are left until 22:00: at 21:58:30 there are
  // exactly 90 and nothing happens, at 21:58:31 there are 89. Inside the window the Mac sleeps
  // with no warning. Twelve commands make one round, and school hours suppress both.
  const std::vector<Case> cases = {
      {"21:58:30, before the warning", at(21, 58, 30), 1320, false, false, 0},
      {"21:58:31, the warning", at(21, 58, 31), 1320, false, true, 12},
      {"21:59:00, the warning", at(21, 59), 1320, false, true, 12},
      {"21:59:00 in school hours", at(21, 59), 1320, true, false, 0},
      {"23:00, inside the window", at(23, 0), 1320, false, false, 12},
      {"06:00, inside the morning part", at(6, 0), 1320, false, false, 12},
      {"12:00, outside", at(12, 0), 1320, false, false, 0},
      {"23:00, start 0 means no window", at(23, 0), 0, false, false, 0},
      {"23:00, start unset", at(23, 0), -1440, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    anHourAfterBoot(fresh);
    fresh.w.policy.isSchoolDevice = c.schoolHours;
    fresh.w.policy.schoolHourStart = c.schoolHours ? 480 : -1440;
    fresh.w.policy.schoolHourStop = c.schoolHours ? 1439 : -1440;
    start(fresh, c.now, c.screenOffStart);
    handleScreenOff(fresh.w);
    EXPECT_EQ(fresh.ts.console.printed("start shutdown"), c.warned);
    EXPECT_EQ(std::filesystem::exists(fresh.ts.sandbox.layout().path(tg::paths::kForDialog)),
              c.warned);
    if (c.warned) {
      EXPECT_EQ(messageFile(fresh), "screentime");
      const auto sleeps = fresh.ts.clock.sleeps();
      // The warning is followed by a short sleep before the 90 seconds, hence the index 1 below.
      ASSERT_GE(sleeps.size(), 3u);
      EXPECT_EQ(sleeps[1], 90) << "the Mac sleeps 90 seconds after the warning";
    }
    EXPECT_EQ(fresh.ts.commands.count(kSleepCommand), c.sleepCommands);
  }
}

// Bedtime comes to an idle child as well (a muted video, an untouched Mac): the idle pass runs
// the screen-off check too.
TEST_F(ScreenOff, AnIdleChildIsPutToSleepInsideTheWindow) {
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "23:00" : "12:00");
    Harness fresh;
    anHourAfterBoot(fresh);
    const std::int64_t now = inside ? at(23, 0) : at(12, 0);
    start(fresh, now, 1320);
    fresh.ts.desktop.setIdleSeconds(600);
    // Once asleep, the child wakes the Mac; the parent has switched monitoring off meanwhile.
    json data = policyData();
    data["monitor_active"] = false;
    fresh.ts.clock.onSleep([&fresh, &data, now](double seconds) {
      advanceServerClock(fresh, now);
      // The child's touch is what lets the pass go on to its poll; with the Mac still idle it
      // would keep waiting in steps of 5 seconds.
      if (seconds == 5) fresh.ts.desktop.setIdleSeconds(1);
      data["serverTime"] = now + static_cast<std::int64_t>(fresh.ts.clock.totalSlept());
      fresh.answerPolicy(policyAnswer(data));
    });
    runPass(fresh.w);
    EXPECT_TRUE(fresh.ts.console.printed("no user Activity, no need to update"));
    EXPECT_EQ(fresh.ts.commands.count(kSleepCommand) > 0, inside);
  }
}

TEST_F(ScreenOff, InsideTheWindowTheMacSleepsUntilTheWindowEnds) {
  Harness fresh;
  anHourAfterBoot(fresh);
  // The parent does not step in here, so the end at 07:00 has to come from the window itself, and
  // PCStatus stays true.
  start(fresh, at(6, 59, 30), 1320, false);
  handleScreenOff(fresh.w);
  // Asleep from 06:59:30 for 17 seconds, a poll at 06:59:47 finds the window still on; asleep
  // again, and the poll at 07:00:04 finds it over.
  EXPECT_EQ(fresh.ts.commands.count(kSleepCommand), 24);
  EXPECT_EQ(fresh.policyRequests().size(), 2u);
  // Once the morning part is over, the window that applies is the coming evening's, starting at
  // 22:00.
  EXPECT_EQ(fresh.w.loop.screenOffWindowStart, at(22, 0));
  EXPECT_TRUE(fresh.w.policy.PCStatus);
  EXPECT_FALSE(fresh.ts.console.printed("start shutdown"));
}

TEST_F(ScreenOff, AWakingChildIsNotPolledWhileTheMacStaysIdle) {
  Harness fresh;
  anHourAfterBoot(fresh);
  start(fresh, at(23, 0), 1320);
  // Each 5-second wait finds the Mac untouched until the fourth, which sets the idle time to 0.
  // Twelve seconds of sleep commands and four waits put the single poll at 23:00:32.
  fresh.ts.desktop.setIdleSeconds(60);
  int fives = 0;
  fresh.ts.clock.onSleep([&](double seconds) {
    advanceServerClock(fresh, at(23, 0));
    if (seconds == 5 && ++fives == 4) {
      fresh.ts.desktop.setIdleSeconds(0);
      json data = policyData();
      data["monitor_active"] = false;
      fresh.answerPolicy(policyAnswer(data));
    }
  });
  handleScreenOff(fresh.w);
  // The sleep's own 5 seconds, then 5-second waits while nobody touches the Mac, then one poll.
  EXPECT_EQ(fresh.policyRequests().size(), 1u);
  EXPECT_EQ(fives, 4);
  EXPECT_FALSE(fresh.w.policy.PCStatus);
}

}  // namespace
}  // namespace tg::daemon::testing
