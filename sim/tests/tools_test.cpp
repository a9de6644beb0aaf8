// The stand-in tools as the programs use them: ioreg, pmset, systemsetup, caffeinate, open,
// sudo, the scripted Pleabox child and the events log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/layout.h"
#include "common/platform/commands.h"
#include "common/platform/desktop.h"
#include "common/platform/scripts.h"
#include "common/service_client.h"
#include "common/testing/fakes.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "sim/tools.h"

extern char** environ;

namespace tg::sim {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::SimulatedMac;

// The audio test of the daemon, character for character.
constexpr const char* kAudioCommand =
    "if [[ \"$(pmset -g | grep ' sleep')\" == *\"coreaudiod\"* ]]; then echo audio is playing; "
    "else echo no audio playing; fi";

TEST(Ioreg, GivesThePlatformUUIDAndTheIdleTimeInTheFormsTheProgramsParse) {
  SimulatedMac mac("0.01");
  tg::testing::FakeConsole console;
  ProcessCommands commands(console);

  const std::string uuid = mac.macsim("uuid");
  EXPECT_EQ(deviceUUID(console, commands) + "\n", uuid);
  mac.macsim("uuid 0A1B2C3D-0000-4000-8000-00000000ABCD");
  EXPECT_EQ(deviceUUID(console, commands), "0A1B2C3D-0000-4000-8000-00000000ABCD");

  // Two minutes without input; at a time scale of 0.01, a real second is 100 simulated seconds.
  // Each bound comes from the real time measured around the readings, so a busy machine cannot
  // make it fail.
  using Steady = std::chrono::steady_clock;
  const auto simulated = [](Steady::duration real) {
    return std::chrono::duration<double>(real).count() / 0.01;
  };
  const auto beforeIdle = Steady::now();
  mac.macsim("idle 120");
  const auto output = testing::runCommand("ioreg -c IOHIDSystem").out;
  const auto afterIdle = Steady::now();
  // The idle time in nanoseconds, a whole number, as the programs parse it.
  EXPECT_THAT(output, ContainsRegex("\"HIDIdleTime\" = [1-9][0-9]{11,}\n"));
  const auto idle = parseHIDIdleSeconds(output);
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, 120.0);
  EXPECT_LE(*idle, 120.0 + simulated(afterIdle - beforeIdle) + 0.001);
  // After input the idle time starts again from 0 and advances 100 simulated seconds per real
  // second.
  CommandLineDesktop desktop(commands);
  const auto beforeInput = Steady::now();
  mac.macsim("input");
  const double first = desktop.secondsSinceLastInput();
  const auto afterFirst = Steady::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto beforeSecond = Steady::now();
  const double second = desktop.secondsSinceLastInput();
  const auto afterSecond = Steady::now();
  EXPECT_LE(first, simulated(afterFirst - beforeInput) + 0.001);
  EXPECT_LE(second, simulated(afterSecond - beforeInput) + 0.001);
  EXPECT_GE(second - first, simulated(beforeSecond - afterFirst) - 0.001);
}

// The configuration profile approved (the stand-in's install), listed as the Mac lists it, its
// forced browser settings where the browsers read managed preferences, and taken out again.
TEST(Profiles, ListsTheApprovedProfileAndWritesItsManagedPreferences) {
  SimulatedMac mac;
  EXPECT_EQ(testing::runCommand("profiles list").out,
            "There are no configuration profiles installed\n");
  const std::string profile = std::string(PACKAGING_DIR) + "/Tallyguard Protection.mobileconfig";
  ASSERT_EQ(testing::runCommand("sudo profiles install -path " + testing::quoted(profile)).status,
            0);
  const std::string listed = testing::runCommand("profiles list").out;
  EXPECT_THAT(listed, HasSubstr("_computerlevel[1] attribute: profileIdentifier: "
                                "com.quorvel.tallyguard.protection\n"));
  EXPECT_THAT(listed, ::testing::EndsWith("There are 1 configuration profiles installed\n"));
  const std::string chrome =
      readWholeFile(mac.path("/Library/Managed Preferences/com.google.Chrome.plist"));
  EXPECT_THAT(chrome, HasSubstr("<key>DnsOverHttpsMode</key>"));
  ASSERT_EQ(
      testing::runCommand("sudo profiles remove -identifier com.quorvel.tallyguard.protection")
          .status,
      0);
  EXPECT_EQ(testing::runCommand("profiles list").out,
            "There are no configuration profiles installed\n");
  EXPECT_FALSE(
      std::filesystem::exists(mac.path("/Library/Managed Preferences/com.google.Chrome.plist")));
  EXPECT_NE(testing::runCommand("profiles install -path /nonexistent").status, 0);
}

TEST(Dseditgroup, AnswersMembershipOfTheAdminGroupAsTheMacDoes) {
  SimulatedMac mac;
  const auto check = [] {
    return testing::runCommand("dseditgroup -o checkmember -m sam admin").out;
  };
  EXPECT_EQ(check(), "no sam is NOT a member of admin\n");
  ASSERT_EQ(testing::runCommand("sudo dseditgroup -o edit -a sam -t user admin").status, 0);
  EXPECT_EQ(check(), "yes sam is a member of admin\n");
  ASSERT_EQ(testing::runCommand("sudo dseditgroup -o edit -d sam -t user admin").status, 0);
  EXPECT_EQ(check(), "no sam is NOT a member of admin\n");
  EXPECT_EQ(testing::runCommand("dseditgroup -o checkmember -m sam staff").out, "");
}

TEST(Pmset, NamesCoreaudiodOnTheSleepLineOnlyWhileSoundPlays) {
  SimulatedMac mac;
  EXPECT_EQ(testing::runCommand(kAudioCommand).out, "no audio playing\n");
  mac.macsim("sound on");
  EXPECT_EQ(testing::runCommand(kAudioCommand).out, "audio is playing\n");
  const auto sleepLines = testing::runCommand("pmset -g | grep ' sleep'").out;
  EXPECT_EQ(sleepLines, " sleep                10 (sleep prevented by coreaudiod)\n");

  // The break's sleep setting shows on the same line.
  EXPECT_EQ(testing::runCommand("sudo systemsetup -setcomputersleep 180").status, 0);
  EXPECT_THAT(testing::runCommand("pmset -g | grep ' sleep'").out,
              HasSubstr(" sleep                180 (sleep prevented by coreaudiod)"));
  EXPECT_EQ(testing::runCommand("systemsetup -getcomputersleep").out,
            "Computer Sleep: after 180 minutes\n");
  EXPECT_NE(testing::runCommand("systemsetup -setcomputersleep 181").status, 0);
  EXPECT_NE(testing::runCommand("pmset -x").status, 0);
}

TEST(Pmset, DisplaySleepAndDeclaredActivityChangeTheDesktopAndAreLogged) {
  SimulatedMac mac("0.01");
  mac.macsim("idle 600");
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(testing::runCommand("sudo pmset displaysleepnow").status, 0);
  EXPECT_TRUE(mac.state()["displayAsleep"].get<bool>());
  EXPECT_EQ(mac.countEvents("pmset", {"displaysleepnow"}), 12u);
  EXPECT_EQ(mac.countEvents("sudo", {"pmset", "displaysleepnow"}), 12u);

  // caffeinate -u -t 2 wakes the display and counts as input; it waits 2 simulated seconds.
  // The idle time after it is bounded by the real time that passed (100 simulated seconds per
  // real second), however long a busy machine takes to run the two commands.
  const auto beforeWaking = std::chrono::steady_clock::now();
  ASSERT_EQ(testing::runCommand("caffeinate -u -t 2").status, 0);
  const auto state = mac.state();
  EXPECT_FALSE(state["displayAsleep"].get<bool>());
  const double idle =
      parseHIDIdleSeconds(testing::runCommand("ioreg -c IOHIDSystem").out).value_or(999);
  const double sinceWaking =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - beforeWaking).count() / 0.01;
  EXPECT_LE(idle, sinceWaking + 0.001) << "the input of caffeinate -u did not count";
  EXPECT_EQ(mac.countEvents("caffeinate", {"-u", "-t", "2"}), 1u);

  // pmset sleepnow puts the whole Mac to sleep; declared activity wakes it.
  ASSERT_EQ(testing::runCommand("sudo pmset sleepnow").out, "Sleeping now...\n");
  EXPECT_TRUE(mac.state()["asleep"].get<bool>());
  EXPECT_TRUE(mac.state()["displayAsleep"].get<bool>());
  ASSERT_EQ(testing::runCommand("caffeinate -u -t 0").status, 0);
  EXPECT_FALSE(mac.state()["asleep"].get<bool>());
}

TEST(Open, StartsABundleDetachedOnceAndBringsItToTheFront) {
  SimulatedMac mac;
  tg::testing::FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  CommandLineDesktop desktop(commands);
  const auto bundle = mac.path("/Library/Application Support/Tallyguard/Pleabox.app");
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  const auto program = bundle / "Contents/MacOS/Pleabox";
  std::ofstream(program) << "#!/bin/bash\necho started >> \"$(dirname \"$0\")/../../../runs\"\n"
                            "while :; do sleep 0.2; done\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  // The daemon's command line: the space escaped, run by the shell with its output captured.
  // It returns at once, although the program goes on running.
  const std::string open = "open " + escapeForShell(bundle.string());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(commands.runShellQuietly(open), "");
  // The program never ends, so a generous bound still tells a detached start from a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  const auto runs = mac.path("/Library/Application Support/Tallyguard/runs");
  ASSERT_TRUE(testing::eventually([&] { return readWholeFile(runs) == "started\n"; }));
  EXPECT_EQ(testing::runCommand("osascript -e " + testing::quoted(scripts::isPleaboxRunning())).out,
            "Running\n");
  const auto front = desktop.frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->localizedName, "Pleabox");

  // Open again while it runs: no second copy. open records every start before it returns, so
  // the record holds the answer at once.
  EXPECT_EQ(commands.runShellQuietly(open), "");
  const auto launches = [&] {
    std::size_t count = 0;
    for (const auto& event : mac.events())
      count += event["tool"] == "launch" && event["args"].at(0) == "Pleabox";
    return count;
  };
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(readWholeFile(runs), "started\n");

  EXPECT_EQ(testing::runCommand("sudo killall -9 Pleabox").status, 0);
  EXPECT_TRUE(testing::eventually([&] {
    return testing::runCommand("osascript -e " + testing::quoted(scripts::isPleaboxRunning()))
               .out == "Not running\n";
  }));

  const auto missing =
      testing::runCommand("open " + testing::quoted(mac.root().string() + "/nope.app"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("does not exist"));
}

TEST(Open, ApplicationsByNameAndAddressesInTheDefaultBrowser) {
  SimulatedMac mac;
  mac.macsim("install Firefox org.mozilla.firefox");
  EXPECT_EQ(testing::runCommand("open -a " + testing::quoted(mac.path("/Applications/Firefox.app")))
                .status,
            0);
  EXPECT_EQ(testing::runCommand("open -a Nowhere").status, 1);
  EXPECT_EQ(mac.macsim("front").substr(mac.macsim("front").find('\n') + 1, 8), "Firefox\n");

  ASSERT_EQ(testing::runCommand("open https://example.org/a").status, 0);
  ASSERT_EQ(testing::runCommand("open https://example.org/b").status, 0);
  const auto safari = mac.state()["apps"]["Safari"];
  EXPECT_EQ(safari["tabs"],
            nlohmann::json::array({"https://example.org/a", "https://example.org/b"}));
  EXPECT_EQ(safari["active"], 1);
  EXPECT_EQ(testing::runCommand("osascript -e " +
                                testing::quoted(std::string(scripts::kBrowsers[2].readURL)))
                .out,
            "https://example.org/b\n");
}

TEST(Pleabox, ScriptedChildAnswersAGameoverMessageAsItIsTold) {
  struct Case {
    std::string mode;
    std::string message;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"ask 5", "gameover\n42", true},
      {"ask 5", "killtabs", false},
      {"close 5", "gameover\n42", false},
  };
  for (const auto& c : cases) {
    SimulatedMac mac("0.01");
    const auto folder = mac.path("/Library/Application Support/Tallyguard");
    const auto drop = folder / "Messages";
    std::filesystem::create_directories(folder / "Pleabox.app/Contents/MacOS");
    std::filesystem::create_directories(drop);
    std::ofstream(drop / "forDialog.txt") << c.message;
    mac.macsim("pleabox " + c.mode);

    ASSERT_EQ(
        testing::runCommand("open " + testing::quoted((folder / "Pleabox.app").string())).status,
        0);
    // A busy machine may take a while to start the stand-in process.
    ASSERT_TRUE(
        testing::eventually([&] { return mac.countEvents("Pleabox", {"closed"}) == 1; }, 30.0))
        << c.mode << " " << c.message << "\nevents:\n"
        << mac.macsim("events") << "Pleabox.log:\n"
        << readWholeFile(mac.root() / ".macsim/Pleabox.log");
    EXPECT_EQ(mac.countEvents("Pleabox", {"shown", c.message}), 1u);
    EXPECT_EQ(std::filesystem::exists(drop / "yes.txt"), c.asks) << c.mode << " " << c.message;
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::runCommand("macsim running Pleabox").status == 1; }, 30.0))
        << "the child ends by itself";
  }
}

TEST(Sudo, RunsTheCommandAsItIsAndLogsIt) {
  SimulatedMac mac;
  const auto result = testing::runCommand("sudo printf '%s|' a 'b c'");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "a|b c|");
  EXPECT_EQ(testing::runCommand("sudo false").status, 1);
  EXPECT_EQ(mac.countEvents("sudo", {"printf", "%s|", "a", "b c"}), 1u);
}

}  // namespace
}  // namespace tg::sim

namespace tg::sim {
namespace {

bool pid42HalfStarted(int pid) {
  return pid == 42;
}

// The signature is kept inside the bundle, so a copy carries its original's, and codesign tells
// it in the forms the desktop reads.
TEST(Codesign, DisplaysTheSignatureOfABundleAndOfItsCopies) {
  SimulatedMac mac;
  tg::testing::FakeConsole console;
  ProcessCommands commands(console);
  CommandLineDesktop desktop(commands);
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  mac.macsim("install Tool com.kid.tool");
  mac.macsim("install Applet com.kid.applet");
  mac.macsim("sign Roblox 2CFABCH843");
  mac.macsim("sign Applet adhoc");
  const std::string roblox = mac.path("/Applications/Roblox.app").string();

  EXPECT_EQ(desktop.codeSigningIdentity(roblox),
            (CodeSigningIdentity{"com.roblox.RobloxPlayer", "2CFABCH843"}));
  EXPECT_EQ(desktop.codeSigningIdentity(mac.path("/Applications/Applet.app").string()),
            (CodeSigningIdentity{"com.kid.applet", ""}));
  EXPECT_EQ(desktop.codeSigningIdentity(mac.path("/Applications/Tool.app").string()),
            CodeSigningIdentity{});
  EXPECT_EQ(desktop.codeSigningIdentity(mac.path("/Applications/Gone.app").string()), std::nullopt);

  // The forms: the lines of a team's and of an ad-hoc signature, and the two complaints.
  const auto shown = testing::runCommand("codesign -dv " + testing::quoted(roblox));
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(shown.out.empty());
  EXPECT_THAT(shown.err, HasSubstr("Executable=" + roblox +
                                   "/Contents/MacOS/Roblox\n"
                                   "Identifier=com.roblox.RobloxPlayer\n"));
  EXPECT_THAT(shown.err, HasSubstr("\nTeamIdentifier=2CFABCH843\n"));
  const auto unsigned_ = testing::runCommand(
      "codesign -dv " + testing::quoted(mac.path("/Applications/Tool.app").string()));
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_EQ(unsigned_.err,
            mac.path("/Applications/Tool.app").string() + ": code object is not signed at all\n");

  // A copy under another name is still Roblox's.
  const std::string copy = mac.path("/Users/sam/Applications/Notes2.app").string();
  ASSERT_EQ(testing::runCommand(
                "mkdir -p " + testing::quoted(mac.path("/Users/sam/Applications").string()) +
                " && cp -R " + testing::quoted(roblox) + " " + testing::quoted(copy))
                .status,
            0);
  EXPECT_EQ(desktop.codeSigningIdentity(copy),
            (CodeSigningIdentity{"com.roblox.RobloxPlayer", "2CFABCH843"}));
  mac.macsim("sign " + testing::quoted(copy) + " none");
  EXPECT_EQ(desktop.codeSigningIdentity(copy), CodeSigningIdentity{});
}

TEST(Ps, LeavesOutProcessesCaughtBetweenForkAndExec) {
  const std::string ax =
      "    PID TTY      STAT   TIME COMMAND\n"
      "     41 ?        S      0:00 /etc/Wardend\n"
      "     42 ?        R      0:00 /etc/Wardend\n"
      "     43 ?        S      0:00 /bin/bash -c pmset -g\n";
  EXPECT_EQ(withoutHalfStartedProcesses(ax, pid42HalfStarted),
            "    PID TTY      STAT   TIME COMMAND\n"
            "     41 ?        S      0:00 /etc/Wardend\n"
            "     43 ?        S      0:00 /bin/bash -c pmset -g\n");
  // The PID column is found from the header, wherever it stands.
  const std::string aux =
      "USER         PID %CPU COMMAND\n"
      "root          42  0.0 /etc/Wardend\n"
      "root          44  0.0 /etc/Wardend\n";
  EXPECT_EQ(withoutHalfStartedProcesses(aux, pid42HalfStarted),
            "USER         PID %CPU COMMAND\nroot          44  0.0 /etc/Wardend\n");
}

TEST(Ps, TheStandInListsRunningProgramsLikeTheRealTool) {
  // This test process runs its own program, so it is listed; its fork without exec is not.
  EXPECT_FALSE(isForkedWithoutExec(static_cast<int>(::getpid())));
  const ToolResult r = psTool({"ax"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("PID"));
  EXPECT_THAT(r.out, HasSubstr(std::to_string(::getpid())));
}

}  // namespace
}  // namespace tg::sim

namespace tg::sim {
namespace {

// A program started as a child of this test, ended when the object goes away.
class Sleeper {
 public:
  explicit Sleeper(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, args.data(), environ), 0);
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool lists(const ToolResult& r, pid_t pid) {
  return r.out.find(std::to_string(pid) + "\n") != std::string::npos;
}

TEST(Pgrep, MatchesTheNameOrTheWholeCommandLineOfProcessesOfTheGivenRealUsers) {
  const Sleeper sleeper({"sleep", "30"});
  const std::string self = std::to_string(::getuid());
  const std::string other = std::to_string(::getuid() + 1);
  ASSERT_TRUE(testing::eventually([&] {
    return lists(pgrepTool({"-x", "sleep"}), sleeper.pid());
  }));
  struct Case {
    Args args;
    bool listed;
  };
  const Case cases[] = {
      {{"-x", "sleep"}, true},
      {{"sle+p"}, true},
      {{"-x", "slee"}, false},
      {{"-U", self, "-x", "sleep"}, true},
      {{"-U" + self, "-x", "sleep"}, true},
      {{"-U", other, "-x", "sleep"}, false},
      {{"-U", other + "," + self, "sleep"}, true},
      {{"-f", "-x", "sleep 30"}, true},
      {{"-fx", "sleep 30"}, true},
      {{"-f", "-x", "sleep"}, false},
      {{"-f", "p 3"}, true},
      {{"-U", "0", "-x", "sleep"}, ::getuid() == 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ToolResult r = pgrepTool(c.args);
    EXPECT_EQ(lists(r, sleeper.pid()), c.listed) << r.out << r.err;
    if (c.listed) {
      EXPECT_EQ(r.status, 0);
    }
  }
}

TEST(Pgrep, NeverListsItselfItsAncestorsOrAProcessForkedWithoutExec) {
  // The test process's own name: its forked copy shows it until it runs a program of its own.
  const std::string stat = readWholeFile("/proc/self/stat");
  const std::string name = stat.substr(stat.find('(') + 1, stat.rfind(')') - stat.find('(') - 1);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(copy, 0);
  ASSERT_TRUE(testing::eventually([&] { return isForkedWithoutExec(copy); }));

  const ToolResult byName = pgrepTool({"-x", name});
  EXPECT_FALSE(lists(byName, copy)) << byName.out;
  EXPECT_FALSE(lists(byName, ::getpid())) << byName.out;
  ::kill(copy, SIGKILL);
  ::waitpid(copy, nullptr, 0);

  // The Mac's pgrep leaves out its ancestors unless asked with -a: here the shell that runs it.
  char folder[] = "/tmp/pgrep-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string pgrep = std::string(folder) + "/pgrep";
  ASSERT_EQ(::symlink(MACSIM_PATH, pgrep.c_str()), 0);
  const auto r = testing::runCommand("echo $$; " + testing::quoted(pgrep) + " -x bash; echo -; " +
                                     testing::quoted(pgrep) + " -a -x bash; true");
  std::filesystem::remove_all(folder);
  const std::string shell = r.out.substr(0, r.out.find('\n'));
  const auto dash = r.out.find("\n-\n");
  ASSERT_NE(dash, std::string::npos) << r.out << r.err;
  const std::string without = r.out.substr(r.out.find('\n') + 1, dash - r.out.find('\n'));
  const std::string with = r.out.substr(dash + 3);
  EXPECT_EQ(("\n" + without).find("\n" + shell + "\n"), std::string::npos) << r.out;
  EXPECT_NE(("\n" + with).find("\n" + shell + "\n"), std::string::npos) << r.out << r.err;
}

TEST(Pgrep, ABadCallIsAnErrorOfItsOwn) {
  EXPECT_EQ(pgrepTool({}).status, 2);
  EXPECT_EQ(pgrepTool({"-q", "x"}).status, 2);
  EXPECT_EQ(pgrepTool({"-U"}).status, 2);
  EXPECT_EQ(pgrepTool({"-U", "no-such-user-here", "x"}).status, 2);
  EXPECT_EQ(pgrepTool({"("}).status, 2);
  EXPECT_EQ(pgrepTool({"-x", "no such process at all"}).status, 1);
}

}  // namespace
}  // namespace tg::sim
