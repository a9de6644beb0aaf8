// A whole simulated Mac in its own PID namespace, the way system tests run an installation:
// ps, pgrep and killall see only its processes, and ended processes do not linger.
#include <cstdio>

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
    std::ofstream(file) << "#!/bin/bash\necho pass >> \"$TALLYGUARD_ROOT/private/tmp/passes\"\n";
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

}  // namespace
