#include "daemon/heartbeat.h"

#include "daemon/enforcement_loop.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::heartbeatWatchdogPeriod;

constexpr const char* kKill = "sudo killall -9 Wardend";

TEST(Heartbeat, APassDuringThePeriodResetsTheKeyAndKillsNothing) {
  Harness h;
  h.ts.defaults.put("taskChecker", true);
  heartbeatWatchdogPeriod(h.ts.system);
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>(17, 10));
  EXPECT_EQ(h.ts.defaults.boolean("taskChecker"), false);
  EXPECT_EQ(h.ts.commands.count(kKill), 0);
}

TEST(Heartbeat, AStuckLoopIsEndedAfter170Seconds) {
  Harness h;
  // A pass sets the key; the loop then hangs in a request that never returns.
  h.answerPolicy(reportAnswer(false, verdict(true)));
  h.ts.commands.answer(kAudioCommand, kAudioOff);
  tg::daemon::runPass(h.w);
  heartbeatWatchdogPeriod(h.ts.system);
  EXPECT_EQ(h.ts.commands.count(kKill), 0);

  // The killed daemon would not come back; here the kill "returns" once and the key is tested
  // again at once, without a new period, until a pass has set it.
  int kills = 0;
  h.ts.commands.setHandler([&](const tg::testing::FakeCommands::Call& call)
                               -> std::optional<tg::testing::FakeCommands::ShellAnswer> {
    if (call.text == kKill && ++kills == 2) h.ts.defaults.put("taskChecker", true);
    return std::nullopt;
  });
  const std::size_t sleepsBefore = h.ts.clock.sleeps().size();
  heartbeatWatchdogPeriod(h.ts.system);
  EXPECT_EQ(h.ts.commands.count(kKill), 2);
  EXPECT_EQ(h.ts.clock.sleeps().size(), sleepsBefore + 17) << "no sleep between the kills";
  EXPECT_EQ(h.ts.defaults.boolean("taskChecker"), false);
}

TEST(Heartbeat, AnAbsentKeyCountsAsNotSet) {
  Harness h;
  h.ts.commands.setHandler([&](const tg::testing::FakeCommands::Call& call)
                               -> std::optional<tg::testing::FakeCommands::ShellAnswer> {
    if (call.text == kKill) h.ts.defaults.put("taskChecker", true);
    return std::nullopt;
  });
  heartbeatWatchdogPeriod(h.ts.system);
  EXPECT_EQ(h.ts.commands.count(kKill), 1);
}

// A key the heartbeat cannot store would end a healthy daemon or hide a stuck one: the pass
// and the heartbeat say so.
TEST(Heartbeat, KeyChangesThatCannotBeStoredArePrinted) {
  Harness h;
  h.answerPolicy(reportAnswer(false, verdict(true)));
  h.ts.commands.answer(kAudioCommand, kAudioOff);
  const std::string failure = "Could not store taskChecker in x: Read-only file system";
  h.ts.defaults.failWrites(failure);
  tg::daemon::runPass(h.w);
  EXPECT_TRUE(h.ts.console.printed(failure));
  EXPECT_EQ(h.ts.defaults.boolean("taskChecker"), std::nullopt);

  h.ts.defaults.failWrites("");
  h.ts.defaults.put("taskChecker", true);
  h.ts.defaults.failWrites(failure);
  h.ts.console.clear();
  heartbeatWatchdogPeriod(h.ts.system);
  EXPECT_EQ(h.ts.console.lines(), std::vector<std::string>{failure});
  EXPECT_EQ(h.ts.commands.count(kKill), 0);
}

}  // namespace
}  // namespace tg::daemon::testing
