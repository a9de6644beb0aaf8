/*
 * Checks free time from the pure decision freeTimeState up to the whole loop in freeMode.
 * enterFreeMode lifts the blocks and tells the child; runFreeModePass then makes one pass, which
 * may report, pauses, checks the switch and the timer, and returns NextPass or Ended. The tests
 * set policy and loop state on a FreeTimeDevice, let the fake clock advance through the pauses,
 * and read the requests, toggles and console lines that result. Because a pass pauses before it
 * checks, a start time has to allow for that pause: an active pass begun at T + 1790 decides at T
 * + 1810.
 */
#include "daemon/free_mode.h"

#include <sys/stat.h>

#include <functional>

#include "daemon/domain_blocker.h"
#include "free_time_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::enterFreeMode;
using tg::daemon::FreeModeStep;
using tg::daemon::freeTimeEnds;
using tg::daemon::FreeTimeState;
using tg::daemon::freeTimeState;
using tg::daemon::PolicyState;
using tg::daemon::runFreeModePass;

// Makes kSwitchTime noon of the test day, so at(12, 0) equals kSwitchTime and at(18, 0, 1) is
// 64,801 seconds after midnight.
constexpr std::int64_t kDayStart = kSwitchTime - 12 * 3600;  // midnight UTC
constexpr std::int64_t at(int hours, int minutes, int seconds = 0) {
  return kDayStart + hours * 3600 + minutes * 60 + seconds;
}

TEST(FreeTimeState, TimerAndAutoOffAtEachMoment) {
  struct Case {
    const char* name;
    // The timer counts seconds from the switch, the auto-off minutes from the start of the day, so
    // 1080 is 18:00. -86'400 and -1440 are the values for no timer and no auto-off.
    std::int64_t timer, autoOff, switchedAt, now;
    FreeTimeState state;
  };
  const std::int64_t T = kSwitchTime;
  // The warning covers the last 90 seconds: for 1800 seconds it starts at T + 1710, and T + 1709
  // is still running. For the 18:00 auto-off, 17:58:31 is 89 seconds before the end and so within
  // it.
  const std::vector<Case> cases = {
      {"no timer, no auto-off", -86'400, -1440, T, T + 100'000, FreeTimeState::NoTimer},
      {"30 minutes: running", 1800, -1440, T, T + 1709, FreeTimeState::Running},
      {"30 minutes: warning begins", 1800, -1440, T, T + 1710, FreeTimeState::Warning},
      {"30 minutes: last warning second", 1800, -1440, T, T + 1799, FreeTimeState::Warning},
      {"30 minutes: time up", 1800, -1440, T, T + 1801, FreeTimeState::TimeUp},
      {"auto-off 18:00: warning", -86'400, 1080, at(12, 0), at(17, 58, 31), FreeTimeState::Warning},
      {"auto-off 18:00: time up", -86'400, 1080, at(12, 0), at(18, 0, 1), FreeTimeState::TimeUp},
      {"auto-off 18:00, switched at 18:05", -86'400, 1080, at(18, 5), at(18, 10),
       FreeTimeState::Running},
      {"auto-off warning even after a later switch", -86'400, 1080, at(17, 59), at(17, 59, 30),
       FreeTimeState::Warning},
      {"timer from the switch time ends first", 600, 1080, at(12, 0), at(12, 10, 1),
       FreeTimeState::TimeUp},
      {"huge switch time does not overflow", 1800, -1440, INT64_MAX, T, FreeTimeState::Running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyState p;
    p.mainSwitchTimer = c.timer;
    p.mainSwitchAutoOffTime = c.autoOff;
    // With INT64_MAX here, adding the 1800 seconds of the timer directly would overflow a signed
    // integer, which is undefined behaviour. The last row expects Running instead.
    p.mainSwitchOnOff = c.switchedAt;
    EXPECT_EQ(freeTimeState(p, freeTimeEnds(p, kDayStart), c.now), c.state);
  }
}

TEST(FreeMode, EntryUnblocksOpensTheDropFolderAndTellsTheChildOncePerChange) {
  FreeTimeDevice d;
  auto& h = d.h;
  const auto folder = h.ts.sandbox.path(tg::paths::kInstallFolder);
  const auto drop = h.ts.sandbox.path(tg::paths::kMessagesFolder);
  // Starts closed, so that the 01777 found later must come from enterFreeMode.
  ASSERT_EQ(::chmod(drop.c_str(), 0755), 0);
  // Stands for an enforcement pass since the last free time. Entry takes it as the sign that the
  // child has to be told, and clears it so that the next entry stays quiet.
  h.w.loop.gameGuardRan = true;

  enterFreeMode(h.w);
  EXPECT_TRUE(h.ts.console.printed("game on"));
  // Only the drop folder is opened; the install folder around it stays root's alone.
  struct stat st {};
  ASSERT_EQ(::stat(drop.c_str(), &st), 0);
  // Anyone may create files in the folder, but the sticky bit lets only a file's owner, the
  // folder's owner or root delete or rename them.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(d.messageFile(), "monitoroff");
  EXPECT_EQ(d.pleaboxStarts(), 1);
  EXPECT_FALSE(h.w.loop.gameGuardRan);

  // Entered again with no enforcement pass (no game guard) in between: the child is not told
  // again.
  h.ts.sandbox.write(tg::paths::kForDialog, "killtabs");
  enterFreeMode(h.w);
  EXPECT_EQ(d.messageFile(), "killtabs");
  EXPECT_EQ(d.pleaboxStarts(), 1);
}

TEST(FreeMode, CategoriesStayUnblockedThroughFreeTimeAndAreBlockedAgainAtItsEnd) {
  FreeTimeDevice d;
  auto& h = d.h;
  const std::string& marker = h.ts.settings.gamesMarker;
  h.ts.sandbox.write(tg::paths::kGDomains, "\n" + marker + "\nexample-games.test\n");
  h.ts.sandbox.write(tg::paths::kHosts, "127.0.0.1 localhost\n");
  const auto gamesBlocked = [&] {
    // Counts the marker in the hosts file, so 1 means the games are blocked exactly once and 0
    // means not at all. A missing file counts as 0.
    return tg::daemon::countMarker(h.ts.sandbox.read(tg::paths::kHosts).value_or(""), marker);
  };
  PolicyState& p = h.w.policy;
  p.mainSwitchGaming = p.mainSwitchGamingNew = true;
  p.PCStatus = true;  // enforcing: games are blocked
  tg::daemon::blockDomains(h.w);
  // Without a block to begin with, the zero after entry would prove nothing.
  ASSERT_EQ(gamesBlocked(), 1u);
  p.PCStatus = false;  // the parent switched monitoring off

  enterFreeMode(h.w);
  EXPECT_EQ(gamesBlocked(), 0u);
  // Two passes, so that a block put back by the first or only by a later one would both be
  // noticed.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);
    EXPECT_EQ(gamesBlocked(), 0u) << "the check of a free-mode pass blocks nothing";
  }
  EXPECT_TRUE(p.mainSwitchGaming) << "the applied switch is kept for the end of free time";

  // The next report brings monitoring back on. The pass ends free time through the dialog and
  // blocks the games again from the switch that was kept.
  d.monitorOn = true;
  EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::Ended);
  EXPECT_EQ(gamesBlocked(), 1u);
}

TEST(FreeMode, ActivePassReportsRestsTwentySecondsAndWithoutATimerGoesOn) {
  FreeTimeDevice d;
  auto& h = d.h;
  // The edge of activity: 30 seconds still counts as active, and the idle test below uses 31.
  h.ts.desktop.setIdleSeconds(30);  // not more than 30: active
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);
  EXPECT_EQ(h.policyRequests().size(), 3u);
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{20, 20, 20}));
  // The heartbeat has to go on in free time too, although nothing is enforced.
  EXPECT_EQ(h.ts.defaults.boolean("taskChecker"), true);
  EXPECT_FALSE(h.ts.console.printed("there is a timer set"));
  EXPECT_TRUE(d.toggles().empty());
  EXPECT_EQ(h.ts.console.lines().back(), "game on");
}

TEST(FreeMode, IdleChildGetsNoReportAndThePassTakesTwoSeconds) {
  FreeTimeDevice d;
  auto& h = d.h;
  // Set at T with 1800 seconds to go, the timer is far from its warning, so the pass has only its
  // idle pause to show.
  h.w.policy.mainSwitchTimer = 1800;
  h.ts.desktop.setIdleSeconds(31);
  EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);
  EXPECT_TRUE(h.policyRequests().empty());
  EXPECT_TRUE(h.ts.console.printed("no user Activity, no need to update"));
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{2});

  // Sound playing keeps the child active.
  h.ts.commands.answer(kAudioCommand, kAudioOn);
  EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);
  EXPECT_EQ(h.policyRequests().size(), 1u);
}

// Nobody touches the Mac while free time runs out: the idle passes still check the timer, so
// the warning comes and free time ends, and monitoring switched back on is still seen.
TEST(FreeMode, IdlePassesStillCheckTheTimerAndTheSwitch) {
  {
    FreeTimeDevice d(kSwitchTime + 1800 - 60);  // within the timer's last 90 seconds
    auto& h = d.h;
    h.w.policy.mainSwitchTimer = 1800;
    h.ts.desktop.setIdleSeconds(31);
    // The pass looks at T + 1742, after its 2 second idle pause, which is past T + 1710. The
    // warning's dialog then runs to its end within this same pass, hence Ended.
    EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::Ended);
    EXPECT_TRUE(h.ts.console.printed("no user Activity, no need to update"));
    EXPECT_TRUE(h.ts.console.printed("shutoff timer limit has been reached, stoptime is: " +
                                     std::to_string(kSwitchTime + 1800)));
    EXPECT_EQ(d.pleaboxStarts(), 1) << "the warning's dialog";
  }
  {
    FreeTimeDevice d(kSwitchTime + 1800 + 5);  // past the timer's end
    auto& h = d.h;
    h.w.policy.mainSwitchTimer = 1800;
    h.ts.desktop.setIdleSeconds(31);
    // Past the end the pass only asks the service for monitoring and goes on. Free mode ends in a
    // later pass, once the service reports it on.
    EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);
    EXPECT_EQ(d.toggles().size(), 1u) << "monitoring is switched back on";
    EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{2}) << "no tab guard pause";
  }
  {
    FreeTimeDevice d;
    auto& h = d.h;
    h.ts.desktop.setIdleSeconds(31);
    // An idle pass sends no report before its check, so it can learn of the switch only from what
    // an earlier answer left in the policy.
    h.w.policy.PCStatus = true;  // the last answer said monitoring is back on
    d.monitorOn = true;
    EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::Ended);
    EXPECT_TRUE(h.ts.console.printed("manually switched off"));
  }
}

TEST(FreeMode, WithoutNetworkFreeModeGoesOnWithoutAsking) {
  FreeTimeDevice d;
  d.h.ts.desktop.setReachable(false);
  // Taken before the pass, so that only requests made by the pass itself would show as a
  // difference.
  const std::size_t requests = d.h.policyRequests().size();
  EXPECT_EQ(runFreeModePass(d.h.w), FreeModeStep::NextPass);
  EXPECT_TRUE(d.h.ts.console.printed("no internet"));
  EXPECT_FALSE(d.h.ts.console.printed("Network is connected"));
  EXPECT_EQ(d.h.policyRequests().size(), requests);
  // NextPass shows that a lost network does not end free time by itself; the flag records that the
  // service was out of reach.
  EXPECT_TRUE(d.h.w.loop.offline);
}

// The parent switches free time on with a 30-minute timer at T; free-mode passes run from T on.
TEST(FreeMode, ThirtyMinuteTimerWarnsInItsLastNinetySecondsThenSwitchesMonitoringOn) {
  FreeTimeDevice d;
  auto& h = d.h;
  h.w.policy.mainSwitchTimer = 1800;
  // Needed for the first of the two Pleabox starts counted below, since entry tells the child only
  // after an enforcement pass.
  h.w.loop.gameGuardRan = true;
  tg::daemon::freeMode(h.w);  // ends through the timer's dialog
  EXPECT_EQ(d.pleaboxStarts(), 2) << "monitoroff at entry, gameover at the warning";
  const auto lines = h.ts.console.lines();
  const int warning = h.ts.console.indexOf("stopTime is : " + std::to_string(kSwitchTime + 1800));
  // The index is used to reach into lines, so a missing warning has to stop the test here.
  ASSERT_GE(warning, 0);
  // The warning prints three lines in a row: the stop time, the current time and the limit
  // reached. A line printed in between would break both lookups.
  EXPECT_EQ(lines[warning + 2], "shutoff timer limit has been reached, stoptime is: " +
                                    std::to_string(kSwitchTime + 1800));
  const std::string nowLine = lines[warning + 1];
  const std::int64_t warnedAt =
      std::stoll(nowLine.substr(std::string("currentUnixTime is : ").size()));
  EXPECT_GE(warnedAt, kSwitchTime + 1710);
  // Active passes look every 20 seconds, so the first look inside the window comes at most 20
  // seconds after T + 1710.
  EXPECT_LT(warnedAt, kSwitchTime + 1710 + 21) << "the first pass in the warning window warns";
  // The dialog of the timer: the child was told, nobody asked, the service switches monitoring on.
  EXPECT_TRUE(h.ts.console.printed("changing toggle monitor on server"));
  ASSERT_EQ(d.toggles().size(), 1u);
  EXPECT_EQ(d.toggles()[0].json(),
            (json{{"userId", 11}, {"uuid", "ABCD-1234"}, {"monitorActive", "1"}}));
  EXPECT_EQ(d.extensionRequests().size(), 1u) << "only the final check";
}

TEST(FreeMode, APassThatFirstSeesTheTimerAfterItsEndAsksForMonitoringOn) {
  // The last look before this one would have been at T + 1790 or earlier. Starting here lets the
  // pass step over the end without a warning of its own.
  FreeTimeDevice d(kSwitchTime + 1790);  // the check comes 20 s later, at T + 1810
  auto& h = d.h;
  h.w.policy.mainSwitchTimer = 1800;
  h.w.policy.mainSwitchGaming = true;
  EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);
  EXPECT_TRUE(h.ts.console.printed("there is a timer set"));
  // No warning is printed once the time is up, so the child gets no dialog and monitoring is asked
  // for at once.
  EXPECT_FALSE(h.ts.console.printedContaining("stopTime is"));
  ASSERT_EQ(d.toggles().size(), 1u);
  EXPECT_EQ(d.toggles()[0].json(),
            (json{{"userId", 11}, {"uuid", "ABCD-1234"}, {"monitorActive", "1"}}));
  EXPECT_TRUE(h.w.loop.gameGuardRan) << "the game guard ran";

  // The service switches monitoring on: the next pass ends free mode through the dialog.
  d.monitorOn = true;
  // This time the end comes from the service's report, so the dialog is the one for monitoring
  // switched back on, not the timer's.
  EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::Ended);
  EXPECT_TRUE(h.ts.console.printed("manually switched off"));
}

// Without network free time still ends at its kept end: the child is told once that more time
// cannot be asked for, and at the end enforcement comes back without the service.
TEST(FreeMode, WithoutNetworkFreeTimeEndsAtItsKeptEnd) {
  FreeTimeDevice d(kSwitchTime + 1700);
  auto& h = d.h;
  h.w.policy.mainSwitchTimer = 1800;
  h.w.policy.mainSwitchGaming = true;
  h.ts.desktop.setReachable(false);
  // Sound keeps the child active, so the passes take 20 seconds each and the checks fall at T +
  // 1720 and T + 1740, both within the warning.
  h.ts.commands.answer(kAudioCommand, kAudioOn);
  EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);  // checks at T + 1720: warning
  EXPECT_EQ(runFreeModePass(h.w), FreeModeStep::NextPass);  // T + 1740: told already
  // Still one start after two passes in the warning window: the notice is given once, not on each
  // pass.
  EXPECT_EQ(d.pleaboxStarts(), 1);
  EXPECT_EQ(*h.ts.sandbox.read(tg::paths::kForDialog), "offline");
  EXPECT_TRUE(d.extensionRequests().empty()) << "no request for more time offline";

  // Ends because each pass moves the fake clock on by its pause, until a check falls past T +
  // 1800.
  while (runFreeModePass(h.w) == FreeModeStep::NextPass) {
  }
  EXPECT_GT(d.serverNow(), kSwitchTime + 1800);
  EXPECT_TRUE(h.w.policy.PCStatus) << "monitoring on again at the kept end";
  EXPECT_TRUE(h.w.loop.gameGuardRan) << "the game guard ran";
  // PCStatus was therefore set on the Mac itself; no answer of the service can have done it.
  EXPECT_TRUE(h.ts.http.requestsTo(kPolicyURL).empty());
}

TEST(FreeMode, AutoOffEndsOnlyFreeTimeThatBeganBeforeIt) {
  struct Case {
    const char* name;
    std::int64_t switchedAt, passAt;
    bool timeUp;
  };
  // The first pass starts at 18:00:00 and checks after its 20 second pause, at 18:00:20, so the
  // time is up. In the second the auto-off passed five minutes before the switch and does not
  // touch this free time.
  const std::vector<Case> cases = {
      {"switched at 12:00, pass at 18:00", at(12, 0), at(18, 0), true},
      {"switched at 18:05, pass at 18:10", at(18, 5), at(18, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeTimeDevice d(c.passAt);
    d.h.w.policy.mainSwitchAutoOffTime = 1080;
    d.h.w.policy.mainSwitchOnOff = c.switchedAt;
    // NextPass in both rows: at the end of its time a pass asks for monitoring but does not leave
    // free mode itself. Only the number of toggles tells the rows apart.
    EXPECT_EQ(runFreeModePass(d.h.w), FreeModeStep::NextPass);
    EXPECT_TRUE(d.h.ts.console.printed("there is a timer set"));
    EXPECT_EQ(d.toggles().size(), c.timeUp ? 1u : 0u);
  }
}

TEST(FreeMode, ParentSwitchesMonitoringBackOn) {
  struct Case {
    const char* name;
    bool stillOnAfterTheDialog;
    FreeModeStep step;
  };
  const std::vector<Case> cases = {
      {"monitoring stays on: free mode ends", true, FreeModeStep::Ended},
      {"the service says off again: free time goes on", false, FreeModeStep::NextPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeTimeDevice d;
    auto& h = d.h;
    d.monitorOn = true;
    // The hook keeps the server's time in step with the pauses. The 50 seconds lie after the
    // pass's own report and before the dialog's, so the first report says monitoring is on and the
    // second gets the row's answer.
    h.ts.clock.onSleep([&d, &c](double) {
      d.h.ts.defaults.put("serverUnixTime",
                          d.start + static_cast<std::int64_t>(d.h.ts.clock.totalSlept()));
      // The parent changes the mind during the dialog.
      if (d.h.ts.clock.totalSlept() > 50) d.monitorOn = c.stillOnAfterTheDialog;
    });
    EXPECT_EQ(runFreeModePass(h.w), c.step);
    EXPECT_TRUE(h.ts.console.printed("manually switched off"));
    EXPECT_EQ(h.policyRequests().size(), 2u) << "the pass's report and the dialog's";
    // The dialog's check carries lastUsed, which makes it a full usage report and not a mere
    // question about the switch.
    EXPECT_EQ(h.policyRequests()[1].json().contains("lastUsed"), true);
    // The parent has already switched monitoring on, so nothing asks the service for it, whichever
    // way the dialog ends.
    EXPECT_TRUE(d.toggles().empty());
    EXPECT_EQ(h.w.loop.gameGuardRan, c.stillOnAfterTheDialog) << "enforcement resumed";
    // "game on" as the last line shows that free mode was entered again, after the service
    // withdrew the switch during the dialog.
    EXPECT_EQ(h.ts.console.lines().back() == "game on", !c.stillOnAfterTheDialog);
  }
}

// freeMode repeats its passes until one ends it, so a path without a pause would turn that loop
// into a busy one. Each row steers a pass down a different path; a new path should get a row here.
TEST(EveryFreeModePass, NoPathEndsWithoutAPause) {
  struct Case {
    const char* name;
    std::int64_t startAt;
    std::function<void(FreeTimeDevice&)> arrange;
  };
  const std::vector<Case> cases = {
      {"active child, no timer", kSwitchTime, [](FreeTimeDevice&) {}},
      {"idle child", kSwitchTime, [](FreeTimeDevice& d) { d.h.ts.desktop.setIdleSeconds(600); }},
      {"timer running", kSwitchTime,
       [](FreeTimeDevice& d) { d.h.w.policy.mainSwitchTimer = 1800; }},
      {"timer warning", kSwitchTime + 1700,
       [](FreeTimeDevice& d) { d.h.w.policy.mainSwitchTimer = 1800; }},
      {"time up", kSwitchTime + 1900,
       [](FreeTimeDevice& d) { d.h.w.policy.mainSwitchTimer = 1800; }},
      {"switched back on", kSwitchTime, [](FreeTimeDevice& d) { d.monitorOn = true; }},
      {"the service's answer cannot be read", kSwitchTime,
       [](FreeTimeDevice& d) {
         // Answers every request with text that is not JSON, so the service is reached but its
         // answer cannot be used.
         d.h.ts.http.setHandler(
             [](const tg::testing::FakeHttp::Request&) -> std::optional<tg::Result<std::string>> {
               return tg::Result<std::string>("not json");
             });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeTimeDevice d(c.startAt);
    c.arrange(d);
    (void)runFreeModePass(d.h.w);
    // The idle pause is the shortest a pass may take. The bound is a minimum because other paths
    // pause longer, such as the 20 seconds of an active pass or the whole dialog.
    EXPECT_GE(d.h.ts.clock.totalSlept(), tg::daemon::kFreeModeIdleSeconds);
  }
}

}  // namespace
}  // namespace tg::daemon::testing
