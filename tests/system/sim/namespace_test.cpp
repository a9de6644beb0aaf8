// A whole simulated Mac in its own PID namespace, the way system tests run an installation:
// ps, pgrep and killall see only its processes, and ended processes do not linger.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/testing/simulated_mac.h"

namespace {

using ::testing::HasSubstr;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;

// Runs the script as the only program of a new PID namespace, under `macsim init`.
tg::sim::testing::CommandResult inNamespace(const std::string& script) {
  return runCommand("timeout 20 unshare --pid --fork --mount-proc " + quoted(MACSIM_PATH) +
                    " init /bin/bash -c " + quoted(script));
}

// The real moments of the events of one tool whose first argument is `first`.
std::vector<double> eventTimes(const SimulatedMac& mac, const std::string& first) {
  std::vector<double> times;
  for (const auto& event : mac.events()) {
    if (event["tool"] == "macsim" && event["args"][0] == first)
      times.push_back(event["time"].get<double>());
  }
  return times;
}

// A process of the namespace that stamps the real time into a file every 20 ms; the stamps.
constexpr const char* kTicker =
    "ticks=\"$TALLYGUARD_ROOT/private/tmp/ticks\"\n"
    "( while :; do date +%s.%N >> \"$ticks\"; sleep 0.02; done ) &\n"
    "sleep 0.3\n";
std::vector<double> ticks(const SimulatedMac& mac) {
  std::vector<double> stamps;
  std::istringstream lines(tg::sim::readWholeFile(mac.path("/private/tmp/ticks")));
  for (std::string line; std::getline(lines, line);)
    stamps.push_back(std::strtod(line.c_str(), nullptr));
  return stamps;
}

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runCommand("unshare --pid --fork --mount-proc true").status != 0)
      GTEST_SKIP() << "PID namespaces are not permitted here (unshare failed)";
  }
};

TEST_F(NamespaceTest, KilledFrontApplicationLeavesTheFrontAndTheProcessList) {
  SimulatedMac mac;
  mac.macsim("install Minecraft com.mojang.minecraft");
  mac.macsim("install 'Minecraft Launcher' com.mojang.minecraftlauncher");
  const auto result = inNamespace(
      "macsim launch 'Minecraft Launcher' >/dev/null\n"
      "macsim launch Minecraft >/dev/null\n"
      "echo \"count $(ps -e -o comm= | grep -c Minecraft)\"\n"
      "sudo kill -9 $(pgrep -f '[M]inecraft.app')\n"
      "sleep 0.1\n"
      "macsim front | sed -n 2p\n"
      "sudo killall -9 'Minecraft Launcher'\n"
      "sleep 0.1\n"
      "macsim front || echo 'no front'\n"
      "echo \"left $(ps -e -o stat=,comm= | grep -c Minecraft)\"\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "count 2\nMinecraft Launcher\nno front\nleft 0\n") << result.err;
}

TEST_F(NamespaceTest, InstalledJobRunsTheWatchdogAgainAndAgain) {
  SimulatedMac mac("0.01");
  // A build folder with a stand-in watchdog that records each pass.
  const auto build = mac.path("/private/tmp/build");
  for (const char* program :
       {"daemon/Wardend", "watchdog/Wardkeep", "setup/Tallyguard", "pleabox/Pleabox"}) {
    const auto file = build / program;
    std::filesystem::create_directories(file.parent_path());
    // Only the watchdog counts a pass: the installer runs the daemon once itself (to write the
    // browsers' machine policies), which is not a pass of the job.
    const bool watchdog = std::string_view(program) == "watchdog/Wardkeep";
    std::ofstream(file)
        << (watchdog ? "#!/bin/bash\necho pass >> \"$TALLYGUARD_ROOT/private/tmp/passes\"\n"
                     : "#!/bin/bash\nexit 0\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  const auto installed = runCommand(quoted(INSTALL_INTO) + " " + quoted(mac.root().string()) +
                                    " --build " + quoted(build.string()));
  ASSERT_EQ(installed.status, 0) << installed.err;

  // Loaded the way the installer's --load and the daemon's repair load it; 10-second intervals
  // are 0.1 s here. The script waits for the third pass (a busy machine may take longer) and
  // tells how long the job was loaded, so that the passes can be held against the interval.
  const auto result = inNamespace(
      "passes=\"$TALLYGUARD_ROOT/private/tmp/passes\"\n"
      "loaded=$(date +%s%N)\n"
      "launchctl load \"$TALLYGUARD_ROOT/Library/LaunchDaemons/com.quorvel.tallyguard.plist\"\n"
      "for i in $(seq 300); do\n"
      "  [ \"$(cat \"$passes\" 2>/dev/null | wc -l)\" -ge 3 ] && break\n"
      "  sleep 0.05\n"
      "done\n"
      "launchctl unload \"$TALLYGUARD_ROOT/Library/LaunchDaemons/com.quorvel.tallyguard.plist\"\n"
      "sleep 0.05\n"
      "echo \"$(wc -l < \"$passes\") $(( ($(date +%s%N) - loaded) / 1000000 ))\"\n");
  ASSERT_EQ(result.status, 0) << result.err;
  int passes = 0;
  long loadedMs = 0;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %ld", &passes, &loadedMs), 2) << result.out;
  EXPECT_GE(passes, 3);
  // At most one pass at loading and one per interval after it.
  EXPECT_LE(passes, 1 + loadedMs / 100) << "loaded for " << loadedMs << " ms";
  EXPECT_EQ(mac.countEvents(
                "launchctl",
                {"load", mac.path("/Library/LaunchDaemons/com.quorvel.tallyguard.plist").string()}),
            1u);
}

// The whole Mac sleeps 20 of its seconds (1 real second at this time scale): every other process
// of its namespace stands still for that second, and goes on after the wake; the verb's own
// script, its ancestor, is not stopped.
TEST_F(NamespaceTest, SleepStopsEveryProcessOfTheMacForTheMacsSecondsAndWakesIt) {
  SimulatedMac mac("0.05");
  const auto result = inNamespace(std::string(kTicker) +
                                  "macsim sleep 20 || exit 3\n"
                                  "sleep 0.3\n"
                                  "kill %1\n"
                                  "echo awake\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "awake\n");

  const std::vector<double> slept = eventTimes(mac, "sleep");
  const std::vector<double> woke = eventTimes(mac, "wake");
  ASSERT_EQ(slept.size(), 1u);
  ASSERT_EQ(woke.size(), 1u);
  EXPECT_EQ(mac.countEvents("macsim", {"sleep", "20"}), 1u);
  EXPECT_GE(woke[0] - slept[0], 1.0);
  // One long gap between the stamps: the sleep, inside the two events; stamps before and after.
  const std::vector<double> stamps = ticks(mac);
  ASSERT_GE(stamps.size(), 4u);
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    if (stamps[i] - stamps[i - 1] < 0.5) continue;
    ++gaps;
    EXPECT_GE(stamps[i] - stamps[i - 1], 1.0);
    EXPECT_GE(stamps[i - 1], slept[0] - 0.1);
    EXPECT_LE(stamps[i], woke[0] + 0.1);
  }
  EXPECT_EQ(gaps, 1u);
  EXPECT_GT(stamps.back(), woke[0]) << "the stopped process did not go on after the wake";
}

// Outside a simulated Mac's own namespace (here: one whose process 1 is a shell, not macsim
// init) the verb stops nothing: on the machine itself it would stop every process.
TEST_F(NamespaceTest, SleepRefusesOutsideTheMacsOwnNamespace) {
  SimulatedMac mac("0.05");
  const auto result = runCommand(
      "timeout 20 unshare --pid --fork --mount-proc /bin/bash -c " +
      quoted(std::string(kTicker) +
             "macsim sleep 20; echo \"status $?\"\n"
             "sleep 0.3\n"
             "[ \"$(cut -d' ' -f3 /proc/$!/stat)\" = T ] && echo stopped || echo running\n"
             "kill %1\n"));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "status 1\nrunning\n");
  EXPECT_THAT(result.err, HasSubstr("PID namespace"));
  EXPECT_TRUE(eventTimes(mac, "sleep").empty());
}

}  // namespace
