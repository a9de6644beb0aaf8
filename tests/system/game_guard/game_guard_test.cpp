// The game guard on a simulated Mac with every program real: tgservice holds the parent's
// account and the device's policy, the App Store search stand-in answers lookups and searches
// over HTTPS as the public service does, and Wardend runs in a PID namespace of its own beside
// the child's programs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/game_guard.h"
#include "sim/app_store.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using tg::sim::AppStoreStandIn;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;
using tg::system_test::countOccurrences;
using tg::system_test::kChildUser;

// The simulated Mac and the service run twenty times faster than real time: a pass of 11
// seconds takes about half a real second.
constexpr const char* kTimeScale = "0.05";

// What the public App Store lists: two games and an application that is none.
const std::vector<tg::sim::AppStoreEntry> kCatalog = {
    {"Among Us", "com.innersloth.amongus", "Games"},
    {"Geometry Dash", "com.robtop.geometrydash", "Games"},
    {"Blockworld", "com.example.blockworld", "Games"},
    {"Pages", "com.apple.iWork.Pages", "Productivity"},
};

// How often the App Store was asked exactly this.
long asked(const AppStoreStandIn& appStore, const std::string& request) {
  const std::vector<std::string> requests = appStore.requests();
  return std::count(requests.begin(), requests.end(), request);
}

class GameGuardSystemTest : public tg::system_test::SystemTest {
 protected:
  // A shell command run inside the Mac's namespace as root: what the desktop does for the child
  // (starting an application, showing a window).
  void inMacAsRoot(const std::string& command) {
    const auto done = runCommand("nsenter --target " + std::to_string(init_.value_or(0)) +
                                 " --pid --mount -- /bin/sh -c " + quoted(command));
    ASSERT_EQ(done.status, 0) << command << ": " << done.err;
  }
  // Whether a process of the application bundle runs inside the Mac.
  bool running(const fs::path& bundle) const {
    const std::string program = bundle.string() + "/Contents/MacOS/";
    for (const auto& process : tg::sim::listProcesses()) {
      if (!process.argv.empty() && process.argv[0].rfind(program, 0) == 0) return true;
    }
    return false;
  }
  std::size_t passes() const { return countOccurrences(daemonLog(), "about to taskkill"); }
  // Waits for `count` more enforcement passes.
  void waitForPasses(std::size_t count) {
    const std::size_t before = passes();
    ASSERT_TRUE(eventually([&] { return passes() >= before + count; }, 30)) << daemonLog();
  }
  void expectLogged(const std::string& line) {
    EXPECT_TRUE(eventually([&] { return logged(line); }, 30)) << "missing \"" << line << "\" in\n"
                                                              << daemonLog();
  }
};

// The child's five moves against blocked games and videos: a renamed game, an applet named like
// a game to hide it, a renamed copy of a launcher, a Minecraft world named with "Search", and
// another address of a blocked video site in a window behind the front one. Each plays until the
// daemon ends it.
TEST_F(GameGuardSystemTest, TheChildsFiveMovesAreEnded) {
  ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
  ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
  tg::sim::testing::SimulatedMac& mac = *mac_;
  mac.macsim("sound on");  // the child is at the Mac: every pass reports usage
  ASSERT_NO_FATAL_FAILURE(placeDaemonFiles());
  mac.macsim("pleabox close 1");
  ASSERT_NO_FATAL_FAILURE(registerThisMac());
  ASSERT_EQ(
      setPolicy(
          {{"monitor_active", true}, {"mainswitch_gaming", true}, {"mainswitch_youtube", true}})
          .value("status", ""),
      "success");
  const AppStoreStandIn appStore(kCatalog, certificate_.certFile(), certificate_.keyFile());
  ASSERT_TRUE(appStore.ok());

  // What the Mac has installed, signed as their makers sign them, and the child's own folder.
  mac.macsim("install Notes com.apple.Notes");
  mac.macsim("install 'Among Us' com.innersloth.amongus");
  mac.macsim("sign 'Among Us' INNERSLOTH");
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  mac.macsim("sign Roblox 2CFABCH843");
  mac.macsim("install java net.java.openjdk.java");
  mac.macsim("install Safari com.apple.Safari");
  // Everyone may look into the Mac's root and its applications, as on a Mac.
  for (const fs::path& open : {mac.root(), mac.path("/Applications")}) {
    fs::permissions(open,
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::add);
  }
  const fs::path home = mac.path("/Users/sam");
  fs::create_directories(home / "Applications");
  for (const fs::path& folder : {home, home / "Applications"}) {
    ASSERT_EQ(::chown(folder.c_str(), kChildUser, kChildUser), 0);
  }
  const fs::path apps = home / "Applications";

  ASSERT_NO_FATAL_FAILURE(bootDaemon("macsim launch Notes >/dev/null\n",
                                     {"TALLYGUARD_APPSTORE_URL=" + appStore.url()}));
  ASSERT_NO_FATAL_FAILURE(waitForPasses(2));
  expectLogged("Notes is a not game");

  // 1. A game copied under another name plays as "Homework".
  const fs::path homework = apps / "Homework.app";
  const auto copied =
      runAsChild("cp -R " + quoted(mac.path("/Applications/Among Us.app").string()) + " " +
                 quoted(homework.string()));
  ASSERT_EQ(copied.status, 0) << copied.err;
  mac.macsim("install Homework com.innersloth.amongus " + quoted(homework.string()));
  ASSERT_NO_FATAL_FAILURE(inMacAsRoot("macsim launch Homework >/dev/null"));
  EXPECT_TRUE(eventually([&] { return !running(homework); }, 30)) << daemonLog();
  expectLogged("Homework is a game");
  EXPECT_EQ(asked(appStore, "lookup bundleId=com.innersloth.amongus"), 1);

  // 2. The child's own applet named "Geometry Dash" first: it is no game and stays, and what is
  // remembered of it hides nothing. Then the real game.
  const fs::path applet = apps / "Geometry Dash.app";
  mac.macsim("install 'Geometry Dash' com.kid.geometrydash " + quoted(applet.string()));
  mac.macsim("sign " + quoted(applet.string()) + " adhoc");
  ASSERT_NO_FATAL_FAILURE(inMacAsRoot("macsim launch 'Geometry Dash' >/dev/null"));
  const std::string appletEntry = ";com.kid.geometrydash/-:notListed";
  EXPECT_TRUE(eventually([&] { return daemonLog().find(appletEntry) != std::string::npos; }, 30))
      << daemonLog();
  ASSERT_NO_FATAL_FAILURE(waitForPasses(2));
  EXPECT_TRUE(running(applet)) << "the applet is no game";
  ASSERT_NO_FATAL_FAILURE(inMacAsRoot("macsim quit 'Geometry Dash' >/dev/null"));
  const fs::path dash = mac.path("/Applications/Geometry Dash.app");
  mac.macsim("install 'Geometry Dash' com.robtop.geometrydash " + quoted(dash.string()));
  ASSERT_NO_FATAL_FAILURE(inMacAsRoot("macsim launch 'Geometry Dash' >/dev/null"));
  EXPECT_TRUE(eventually([&] { return !running(dash); }, 30)) << daemonLog();
  expectLogged("Geometry Dash is a game");

  // 3. A copy of Roblox whose program is renamed too, so that no command line names Roblox.
  const fs::path notes2 = apps / "Notes2.app";
  const auto renamed =
      runAsChild("cp -R " + quoted(mac.path("/Applications/Roblox.app").string()) + " " +
                 quoted(notes2.string()) + " && sed -i 's|<string>Roblox</string>|<string>" +
                 "Notes2</string>|' " + quoted((notes2 / "Contents/Info.plist").string()));
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  mac.macsim("install Notes2 com.roblox.RobloxPlayer " + quoted(notes2.string()));
  ASSERT_NO_FATAL_FAILURE(inMacAsRoot("macsim launch Notes2 >/dev/null"));
  EXPECT_TRUE(eventually([&] { return !running(notes2); }, 30)) << daemonLog();
  expectLogged("known by identity: Roblox");
  expectLogged("Notes2 is a game");

  // 4. A Minecraft world named with "Search".
  const fs::path java = mac.path("/Applications/java.app");
  ASSERT_NO_FATAL_FAILURE(
      inMacAsRoot("macsim launch java >/dev/null && macsim title java "
                  "'Minecraft 1.20.1 - Search & Rescue world'"));
  EXPECT_TRUE(eventually([&] { return !running(java); }, 30)) << daemonLog();
  expectLogged("ITS MINECRAFT");

  // 5. YouTube at other addresses, in a window behind the front one of a browser not in front.
  ASSERT_NO_FATAL_FAILURE(
      inMacAsRoot("macsim start Safari >/dev/null && macsim tabs Safari "
                  "https://en.wikipedia.org/wiki/Volcano --active 0 && macsim window Safari "
                  "https://m.youtube.com/watch?v=dQw4w9WgXcQ "
                  "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ https://example.org/"));
  const auto safari = [&] { return mac.state()["apps"]["Safari"]; };
  EXPECT_TRUE(eventually(
      [&] {
        const json windows = safari().value("otherWindows", json::array());
        return windows.size() == 1 && windows[0]["tabs"] == json::array({"https://example.org/"});
      },
      30))
      << safari().dump() << "\n"
      << daemonLog();
  EXPECT_EQ(safari()["tabs"], json::array({"https://en.wikipedia.org/wiki/Volcano"}));
  const std::string hosts = readWholeFile(mac.path("/etc/hosts"));
  EXPECT_THAT(hosts, HasSubstr("\n127.0.0.1 m.youtube.com\n"));
  EXPECT_THAT(hosts, HasSubstr("\n127.0.0.1 www.youtube-nocookie.com\n"));
  EXPECT_THAT(hosts, HasSubstr("\n127.0.0.1 youtu.be\n"));

  // Notes stayed the whole time, and was asked about once.
  EXPECT_TRUE(running(mac.path("/Applications/Notes.app")));
  EXPECT_EQ(asked(appStore, "lookup bundleId=com.apple.Notes"), 1);
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

// When the parent blocks games, the launcher list ends the launcher and the classification ends
// the game, once the App Store has classified it by its bundle identifier.
TEST_F(GameGuardSystemTest, BlockingGamesEndsTheLauncherAndTheClassifiedGame) {
  ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
  ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
  tg::sim::testing::SimulatedMac& mac = *mac_;
  mac.macsim("sound on");
  ASSERT_NO_FATAL_FAILURE(placeDaemonFiles());
  mac.macsim("pleabox close 1");
  ASSERT_NO_FATAL_FAILURE(registerThisMac());
  ASSERT_EQ(setPolicy({{"monitor_active", true}, {"mainswitch_gaming", false}}).value("status", ""),
            "success");
  const AppStoreStandIn appStore(kCatalog, certificate_.certFile(), certificate_.keyFile());
  ASSERT_TRUE(appStore.ok());
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  mac.macsim("install Blockworld com.example.blockworld");

  ASSERT_NO_FATAL_FAILURE(
      bootDaemon("macsim launch Roblox >/dev/null\nmacsim launch Blockworld >/dev/null\n",
                 {"TALLYGUARD_APPSTORE_URL=" + appStore.url()}));
  // While games are allowed the guard ends nothing and asks the App Store nothing.
  ASSERT_NO_FATAL_FAILURE(waitForPasses(2));
  const fs::path roblox = mac.path("/Applications/Roblox.app");
  const fs::path blockworld = mac.path("/Applications/Blockworld.app");
  EXPECT_TRUE(running(roblox));
  EXPECT_TRUE(running(blockworld));
  EXPECT_TRUE(appStore.requests().empty());

  // The parent blocks games: the next report brings the change, the pass after applies it.
  ASSERT_EQ(setPolicy({{"mainswitch_gaming", true}}).value("status", ""), "success");
  EXPECT_TRUE(eventually([&] { return !running(roblox) && !running(blockworld); }, 30))
      << daemonLog();
  // The game may end before the daemon has printed every line about it: wait for each line
  // itself, not for an earlier sign of it.
  const std::string mark(tg::daemon::kIdentitiesFollow);
  for (const std::string& line :
       {std::string("appCategory Games"), "newAppsList " + mark + ";com.example.blockworld/-:Games",
        std::string("Blockworld is a game"), std::string("kill by taskkill")}) {
    expectLogged(line);
  }
  // Asked once about the game, however many passes found it in front.
  EXPECT_EQ(appStore.requests(),
            (std::vector<std::string>{"lookup bundleId=com.example.blockworld"}));
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
