#include "daemon/enforcement_loop.h"

#include "daemon_test_support.h"
#include "installation_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::kShortestPassSeconds;
using tg::daemon::pacePass;
using tg::daemon::runPass;

// A device with monitoring on, a component missing and no sound playing: block list p is gone
// with its backup copy, and an earlier pass has reported it.
void enforcing(Harness& h) {
  reportingDevice(h);
  h.w.policy.PCStatus = true;
  installComponents(h.ts.sandbox);
  std::filesystem::remove(h.ts.sandbox.path("/etc/pdomains.txt"));
  std::filesystem::remove(h.ts.sandbox.path("/etc/TGBackup/pdomains.txt"));
  h.w.loop.componentsMissing = true;
  h.ts.commands.answer(kAudioCommand, kAudioOff);
}

class EnforcementPass : public ::testing::Test {
 protected:
  EnforcementPass() { enforcing(h); }
  int line(const std::string& text) { return h.ts.console.indexOf(text); }
  Harness h;
};

TEST_F(EnforcementPass, ActivePassReportsThenRunsTheGuardsAndRests11Seconds) {
  h.ts.desktop.setIdleSeconds(3);
  runPass(h.w);
  EXPECT_EQ(line("Network is connected"), 0);
  EXPECT_EQ(h.ts.defaults.boolean("taskChecker"), true);
  ASSERT_EQ(h.policyRequests().size(), 1u);
  EXPECT_EQ(h.policyRequests()[0].json(),
            (json{{"userId", 11}, {"dbID", 7}, {"lastUsed", 1765799997}}));
  EXPECT_TRUE(h.ts.console.printedInOrder(
      {"screen not off & no sound playing", "about to taskkill", "lastUserInput: 3"}));
  EXPECT_EQ(h.ts.console.lines().back(), "here we go againg");
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{11});
}

TEST_F(EnforcementPass, IdleGate) {
  struct Case {
    const char* name;
    double idle;
    bool audio, displayAsleep, gateCloses;
  };
  const std::vector<Case> cases = {
      {"idle 31 s, silent", 31, false, false, true},
      {"idle 30.9 s", 30.9, false, false, false},
      {"idle with sound", 120, true, false, false},
      {"idle while a break holds the display asleep", 120, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    enforcing(fresh);
    fresh.w.loop.displayAsleep = c.displayAsleep;
    fresh.ts.desktop.setIdleSeconds(c.idle);
    fresh.ts.commands.answer(kAudioCommand, c.audio ? kAudioOn : kAudioOff);
    runPass(fresh.w);
    EXPECT_EQ(fresh.ts.console.printed("no user Activity, no need to update"), c.gateCloses);
    EXPECT_EQ(fresh.w.loop.userIdle, c.gateCloses);
    if (c.gateCloses) {
      EXPECT_TRUE(fresh.policyRequests().empty());
      EXPECT_EQ(fresh.ts.clock.sleeps(), std::vector<double>{2});
      EXPECT_EQ(fresh.ts.console.lines().back(), "here we go againg");
      // The child comes back: the next report says only that the child was away.
      fresh.ts.desktop.setIdleSeconds(1);
      runPass(fresh.w);
      ASSERT_EQ(fresh.policyRequests().size(), 1u);
      EXPECT_EQ(fresh.policyRequests()[0].json(),
                (json{{"userId", 11}, {"dbID", 7}, {"permissionStatus", 2}}));
    } else {
      EXPECT_EQ(fresh.policyRequests().size(), 1u);
    }
    if (c.displayAsleep) {
      EXPECT_EQ(fresh.ts.commands.count(kAudioCommand), 0)
          << "no sound test while the display is kept asleep";
    }
  }
}

TEST_F(EnforcementPass, ChangedCategorySwitchesAreAppliedTogether) {
  h.w.policy.mainSwitchYoutubeNew = true;
  runPass(h.w);
  EXPECT_FALSE(h.w.policy.mainSwitchGaming);
  EXPECT_TRUE(h.w.policy.mainSwitchYoutube);
  EXPECT_FALSE(h.w.policy.mainSwitchSocialMedia);
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{0.01, 11}));

  runPass(h.w);  // in line now: no pause for a change
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{0.01, 11, 11}));
}

TEST_F(EnforcementPass, AfterABreakTheChildCountsAsIdleSooner) {
  struct Case {
    double idle;
    std::vector<double> sleeps;
    bool idleReport;
  };
  const std::vector<Case> cases = {{12, {10, 10, 11}, true}, {5, {10, 11}, true}, {3, {11}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle);
    Harness fresh;
    enforcing(fresh);
    fresh.w.loop.afterBreak = true;
    fresh.ts.desktop.setIdleSeconds(c.idle);
    runPass(fresh.w);
    EXPECT_EQ(fresh.ts.clock.sleeps(), c.sleeps);
    ASSERT_EQ(fresh.policyRequests().size(), 1u);
    EXPECT_EQ(fresh.policyRequests()[0].json().contains("lastUsed"), !c.idleReport);
  }

  // Sound keeps the child active.
  Harness sound;
  enforcing(sound);
  sound.w.loop.afterBreak = true;
  sound.ts.commands.answer(kAudioCommand, kAudioOn);
  sound.ts.desktop.setIdleSeconds(25);
  runPass(sound.w);
  EXPECT_EQ(sound.ts.clock.sleeps(), std::vector<double>{11});
}

TEST_F(EnforcementPass, RefusedReportEndsTheDaemon) {
  h.answerPolicy(
      json{{"PCMonitorInfo", {{"status", "failure"}, {"errorMessage", "not registered"}}}});
  EXPECT_THROW(runPass(h.w), DaemonExit);
  EXPECT_FALSE(h.ts.console.printed("about to taskkill"));
  EXPECT_FALSE(h.ts.console.printed("here we go againg"));
}

// The service reports monitoring off, and on again at the next report.
void monitoringOffThenOn(Harness& h) {
  json off = policyData();
  off["monitor_active"] = false;
  answerPolicyInTurn(h,
                     {reportAnswer(false, verdict(true), off), reportAnswer(false, verdict(true))});
}

TEST_F(EnforcementPass, MonitoringOffRunsFreeModeUntilMonitoringIsBackOn) {
  monitoringOffThenOn(h);
  h.ts.sandbox.makeFolder(tg::paths::kMessagesFolder);
  runPass(h.w);
  EXPECT_TRUE(h.w.policy.PCStatus);
  EXPECT_FALSE(h.ts.console.printed("about to taskkill"));
  EXPECT_TRUE(h.ts.console.printedInOrder({"game on", "manually switched off"}));
  // The pass's report, the free-mode pass's report, and the dialog's.
  EXPECT_EQ(h.policyRequests().size(), 3u);
  EXPECT_TRUE(h.w.loop.gameGuardRan) << "enforcement resumed at the end of free time";
  EXPECT_EQ(h.ts.console.lines().back(), "here we go againg");
}

TEST(EveryPass, NoPathThroughAPassEndsWithoutAPause) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
  };
  const std::vector<Case> cases = {
      {"active child", [](Harness&) {}},
      {"idle child", [](Harness& h) { h.ts.desktop.setIdleSeconds(120); }},
      {"idle child after a break",
       [](Harness& h) {
         h.w.loop.afterBreak = true;
         h.ts.desktop.setIdleSeconds(12);
       }},
      {"monitoring off until the parent switches it on", monitoringOffThenOn},
      {"use not allowed", [](Harness& h) { h.answerPolicy(reportAnswer(false, verdict(false))); }},
      {"display kept asleep", [](Harness& h) { h.w.loop.displayAsleep = true; }},
      {"report failed in transport", [](Harness& h) { h.failPolicyRequests(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    enforcing(h);
    c.arrange(h);
    runPass(h.w);
    EXPECT_GE(h.ts.clock.totalSlept(), kShortestPassSeconds);
    EXPECT_EQ(h.ts.console.lines().back(), "here we go againg");
  }
}

TEST(EveryPass, APassThatPausedTooLittleRestsTheRemainder) {
  struct Case {
    const char* name;
    double working;  // seconds the pass spends on its steps
    std::vector<double> pauses;
    double rest;
  };
  const std::vector<Case> cases = {
      {"no pause at all", 0, {}, 2},
      {"only the pause of a switch change", 0, {0.01}, 1.99},
      {"slow steps count as well", 1.5, {}, 0.5},
      {"the idle pass", 0, {2}, 0},
      {"an active pass", 0, {11}, 0},
      {"steps longer than the shortest pass", 3, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tg::testing::FakeClock clock;
    pacePass(clock, [&] {
      clock.advance(c.working);
      for (double pause : c.pauses) clock.sleepFor(pause);
    });
    const std::vector<double> sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), c.pauses.size() + (c.rest > 0 ? 1 : 0));
    if (c.rest > 0) {
      EXPECT_NEAR(sleeps.back(), c.rest, 1e-9);
    }
  }

  // A pass that ends the daemon ends it without a rest.
  tg::testing::FakeClock clock;
  EXPECT_THROW(pacePass(clock, [] { throw DaemonExit{}; }), DaemonExit);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(EnforcementPass, UsageNotAllowedRests6SecondsWithoutTheGuards) {
  h.answerPolicy(reportAnswer(false, verdict(false)));
  runPass(h.w);
  EXPECT_FALSE(h.ts.console.printed("about to taskkill"));
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{6});
  EXPECT_EQ(h.ts.console.lines().back(), "here we go againg");
}

TEST_F(EnforcementPass, DisplayKeptAsleepEndsPleabox) {
  h.w.loop.displayAsleep = true;
  runPass(h.w);
  // The service has lifted the break: the display wakes, and Pleabox is ended by the wake and
  // once more by the pass.
  EXPECT_FALSE(h.w.loop.displayAsleep);
  EXPECT_EQ(h.ts.commands.count("caffeinate -u -t 2"), 1);
  EXPECT_EQ(h.ts.commands.count("sudo systemsetup -setcomputersleep 1"), 1);
  EXPECT_EQ(h.ts.commands.count("sudo killall -9 Pleabox"), 2);
  EXPECT_TRUE(h.ts.console.printed("screen off"));
  EXPECT_TRUE(h.ts.console.printedInOrder({"starting mac again after break", "about to taskkill"}));
}

// Without the network the daemon goes on: the next pass enforces the policy it holds and asks
// the service nothing.
TEST_F(EnforcementPass, NetworkLostAtThePassEndGoesOnWithThePolicyHeld) {
  h.ts.desktop.setReachable(false);
  runPass(h.w);
  auto lines = h.ts.console.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "here we go againg");
  EXPECT_EQ(lines.back(), "no internet");
  EXPECT_TRUE(h.w.loop.networkGone);
  const std::size_t requests = h.policyRequests().size();

  runPass(h.w);
  lines = h.ts.console.lines();
  EXPECT_TRUE(h.ts.console.printed("enforcing the kept policy"));
  EXPECT_TRUE(h.ts.console.printed("about to taskkill"));
  EXPECT_EQ(h.policyRequests().size(), requests) << "no request without network";
  EXPECT_EQ(lines.back(), "no internet");
}

}  // namespace
}  // namespace tg::daemon::testing
