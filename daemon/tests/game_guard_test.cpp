#include "daemon/game_guard.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/platform/scripts.h"
#include "daemon/enforcement_loop.h"
#include "daemon/startup.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

using tg::ScriptOutcome;
using tg::daemon::appStoreQueryURL;
using tg::daemon::AppStoreVerdict;
using tg::daemon::gameGuard;
using tg::daemon::judgeAppStoreAnswer;
using tg::daemon::kLauncherPatterns;
using tg::daemon::knownCategory;
using tg::daemon::launcherKillCommand;
using tg::testing::FakeCommands;
using Kind = AppStoreVerdict::Kind;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(DAEMON_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A real one-result answer turned into one for a game: the same serializer, the same shape.
std::string gameAnswer(const std::string& bundleId) {
  std::string text = fixture("itunes-software-contacts-2022.json");
  text = replaced(text, "\"bundleId\":\"com.apple.MobileAddressBook\"",
                  "\"bundleId\":\"" + bundleId + "\"");
  return replaced(text, "\"primaryGenreName\":\"Utilities\"", "\"primaryGenreName\":\"Games\"");
}

TEST(AppStoreAnswer, CutFromRealAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string localId;
    Kind kind;
    std::string resultCount, bundleId, genre;
  };
  const std::vector<Case> cases = {
      {"contacts, the same application", fixture("itunes-software-contacts-2022.json"),
       "com.apple.MobileAddressBook", Kind::Genre, "1", "com.apple.MobileAddressBook", "Utilities"},
      {"contacts, another application", fixture("itunes-software-contacts-2022.json"),
       "com.example.other", Kind::NotListed, "1", "com.apple.MobileAddressBook", ""},
      {"facebook", fixture("itunes-software-facebook-2024.json"), "com.facebook.Facebook",
       Kind::Genre, "1", "com.facebook.Facebook", "Social Networking"},
      {"an iPad application on the Mac", fixture("itunes-software-ipad-on-mac-2024.json"),
       "com.btl.tablet.delivery", Kind::Genre, "1", "com.btl.tablet.delivery", "Education"},
      {"a game", gameAnswer("com.example.blockworld"), "com.example.blockworld", Kind::Genre, "1",
       "com.example.blockworld", "Games"},
      {"no result", fixture("itunes-empty-resultcount0.json"), "com.example.x", Kind::NotListed,
       "0", "", ""},
      // The line break after the bundle identifier makes the cut run past its closing quote.
      {"line break after the bundle id",
       fixture("itunes-software-linebreak-after-bundleid-2013.json"), "com.brixd.niceapps",
       Kind::Undefined, "1", "", ""},
      {"not an App Store answer", policyAnswer().dump(), "com.example.x", Kind::Undefined, "", "",
       ""},
      {"empty text", "", "com.example.x", Kind::Undefined, "", "", ""},
      {"no bundle id",
       replaced(fixture("itunes-software-contacts-2022.json"), "\"bundleId\":", "\"bundle\":"),
       "com.apple.MobileAddressBook", Kind::Undefined, "1", "", ""},
      {"no genre",
       replaced(fixture("itunes-software-contacts-2022.json"),
                "\"primaryGenreName\":", "\"primaryGenre\":"),
       "com.apple.MobileAddressBook", Kind::Undefined, "1", "com.apple.MobileAddressBook", ""},
      {"a count that is not a number", "{\"resultCount\":1}", "com.example.x", Kind::NotListed,
       "1}", "", ""},
      {"the genre as the last member",
       "{\"resultCount\":1,\n\"results\": [{\"bundleId\":\"a.b\", "
       "\"primaryGenreName\":\"Games\"}]}",
       "a.b", Kind::Undefined, "1", "a.b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppStoreVerdict v = judgeAppStoreAnswer(c.answer, c.localId);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.resultCount, c.resultCount);
    EXPECT_EQ(v.bundleId, c.bundleId);
    EXPECT_EQ(v.genre, c.genre);
  }
}

TEST(KnownApps, EntriesAreMatchedWhole) {
  struct Case {
    const char* name;
    std::string list, app;
    std::optional<std::string> category;
  };
  const std::vector<Case> cases = {
      {"a game", ";Safari:Productivity;Minecraft:Games", "Minecraft", "Games"},
      {"not listed", ";Safari:notListed", "Safari", "notListed"},
      {"the last entry of a name that ends another", ";Minecraft:Games", "craft", std::nullopt},
      {"a name that begins another", ";Minecraft Launcher:Games", "Minecraft", std::nullopt},
      {"a name inside a category", ";Safari:Games", "Games", std::nullopt},
      {"a name with a colon", ";Batman: Arkham City:Games", "Batman: Arkham City", "Games"},
      // An entry made for "Roblox:x" must not answer for Roblox itself.
      {"a longer name with a colon first", ";Roblox:x:notListed;Roblox:Games", "Roblox", "Games"},
      {"unknown", ";Safari:notListed", "Chess", std::nullopt},
      {"empty list", "", "Chess", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(knownCategory(c.list, c.app), c.category);
  }
}

TEST(AppStoreQuery, TheNameCannotChangeTheQuery) {
  EXPECT_EQ(appStoreQueryURL("https://itunes.apple.com", "Lunar Client"),
            "https://itunes.apple.com/search?term=Lunar%20Client&entity=macSoftware,"
            "iPadSoftware&limit=1");
  EXPECT_EQ(appStoreQueryURL("https://a.test", "A&limit=9+B#c/\"'"),
            "https://a.test/search?term=A%26limit%3D9%2BB%23c%2F%22%27&entity=macSoftware,"
            "iPadSoftware&limit=1");
  EXPECT_EQ(
      appStoreQueryURL("https://a.test", "最美"),
      "https://a.test/search?term=%E6%9C%80%E7%BE%8E&entity=macSoftware,iPadSoftware&limit=1");
}

class GameGuard : public ::testing::Test {
 protected:
  GameGuard() {
    h.w.policy.mainSwitchGaming = true;
    h.ts.desktop.setFrontmost("Blockworld", 777);
    h.ts.commands.answer("osascript -e id of app \"Blockworld\"", "com.example.blockworld\n");
  }
  std::vector<tg::testing::FakeHttp::Request> appStoreRequests() const {
    return h.ts.http.requestsTo("https://appstore.test/");
  }
  std::string knownApps() { return h.ts.defaults.text("knownApps").value_or("<unset>"); }
  Harness h;
};

TEST_F(GameGuard, AGameIsLookedUpOnceAndEndedTheNextTimeItIsInFront) {
  h.ts.http.answer("appstore.test", gameAnswer("com.example.blockworld"));
  gameGuard(h.w);
  EXPECT_TRUE(h.w.loop.gameGuardRan);
  EXPECT_EQ(knownApps(), ";Blockworld:Games");
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 777"), 0) << "newly classified, not yet ended";
  ASSERT_EQ(appStoreRequests().size(), 1u);
  const auto request = appStoreRequests()[0];
  EXPECT_EQ(request.url,
            "https://appstore.test/search?term=Blockworld&entity=macSoftware,iPadSoftware&limit=1");
  EXPECT_EQ(request.body, R"({"":""})");
  EXPECT_EQ(request.headers, (tg::HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(linesFrom(h.ts.console.lines(), "Blockworld"),
            (std::vector<std::string>{
                "Blockworld", "knownApps ", "osascript -e id of app \"Blockworld\"",
                "com.example.blockworld", request.url, "1", "found", "com.example.blockworld",
                "com.example.blockworld", "correct app found", "appCategory Games",
                "newAppsList ;Blockworld:Games", "kill by taskkill"}));

  h.ts.console.clear();
  gameGuard(h.w);
  EXPECT_EQ(appStoreRequests().size(), 1u) << "one lookup for two passes";
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 777"), 1);
  EXPECT_TRUE(h.ts.console.printed("Blockworld is a game"));
  EXPECT_FALSE(h.ts.console.printed("Blockworld is a not game"));
  EXPECT_EQ(linesFrom(h.ts.console.lines(), "Blockworld"),
            (std::vector<std::string>{"Blockworld", "knownApps ;Blockworld:Games", "Games",
                                      "Blockworld is a game", "kill by taskkill"}));
}

// A known game in front whose process number the desktop cannot tell is still named a game;
// there is only nothing to end.
TEST_F(GameGuard, AKnownGameWithoutAProcessNumberIsStillAGame) {
  h.w.policy.mainSwitchGaming = true;
  h.ts.desktop.setFrontmost("Blockworld", 0);
  h.ts.defaults.put("knownApps", ";Blockworld:Games");
  gameGuard(h.w);
  EXPECT_TRUE(h.ts.console.printed("Blockworld is a game"));
  EXPECT_FALSE(h.ts.console.printed("Blockworld is a not game"));
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 0"), 0);
}

TEST_F(GameGuard, AnswersThatSayNotAGameAreRememberedAsNotListed) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"resultCount 0", fixture("itunes-empty-resultcount0.json")},
      {"a different bundle id", gameAnswer("com.example.someoneelse")},
      {"a count that is not a whole number", "{\"resultCount\":\"many\", \"results\": []}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    fresh.ts.desktop.setFrontmost("Blockworld", 777);
    fresh.ts.commands.answer("osascript -e id of app \"Blockworld\"", "com.example.blockworld\n");
    fresh.ts.defaults.put("knownApps", ";Safari:Productivity");
    fresh.ts.http.answer("appstore.test", c.answer);
    gameGuard(fresh.w);
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.defaults.text("knownApps"), ";Safari:Productivity;Blockworld:notListed");
    EXPECT_EQ(fresh.ts.http.requestsTo("appstore.test").size(), 1u) << "never looked up again";
    EXPECT_TRUE(fresh.ts.console.printed("Blockworld is a not game"));
    EXPECT_EQ(fresh.ts.commands.count("sudo kill -9 777"), 0);
  }
}

TEST_F(GameGuard, UnsettledCasesAreAskedAgainNextPassAndNeverCached) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // absent: the App Store cannot be reached
  };
  const std::vector<Case> cases = {
      {"the cut runs past the closing quote",
       fixture("itunes-software-linebreak-after-bundleid-2013.json")},
      {"not an App Store answer", policyAnswer().dump()},
      {"no genre",
       replaced(gameAnswer("com.example.blockworld"), "\"primaryGenreName\":", "\"genreName\":")},
      {"unreachable", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    fresh.ts.desktop.setFrontmost("Blockworld", 777);
    fresh.ts.commands.answer("osascript -e id of app \"Blockworld\"", "com.example.blockworld\n");
    // The service answered before; an unreachable App Store must not hand that answer on.
    fresh.w.sender.postJSON("https://service.test/x", {});
    if (c.answer) fresh.ts.http.answer("appstore.test", *c.answer);
    gameGuard(fresh.w);
    gameGuard(fresh.w);
    EXPECT_FALSE(fresh.ts.defaults.text("knownApps").has_value());
    EXPECT_EQ(fresh.ts.http.requestsTo("appstore.test").size(), 2u);
    EXPECT_EQ(fresh.ts.commands.countContaining("sudo kill -9 777"), 0);
    EXPECT_EQ(fresh.ts.commands.countContaining("pgrep -f"), 42) << "the launchers still end";
  }
}

TEST_F(GameGuard, NoFrontmostApplicationOrANameTheListCannotHoldSkipsTheClassification) {
  struct Case {
    const char* name;
    std::optional<tg::FrontmostApplication> front;
  };
  const std::vector<Case> cases = {
      {"none in front", std::nullopt},
      {"no name", tg::FrontmostApplication{777, "", ""}},
      {"a separator in the name", tg::FrontmostApplication{777, "Roblox:notListed;x", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    fresh.ts.desktop.setFrontmost(c.front);
    gameGuard(fresh.w);
    EXPECT_TRUE(fresh.ts.http.requests().empty());
    EXPECT_FALSE(fresh.ts.defaults.text("knownApps").has_value());
    EXPECT_EQ(fresh.ts.commands.countContaining("osascript"), 0);
    EXPECT_TRUE(fresh.ts.console.printed("kill by taskkill"));
  }
}

TEST_F(GameGuard, ANameOnlyInsideOtherEntriesIsNeitherEndedNorLookedUp) {
  struct Case {
    const char* name;
    std::string list;
  };
  // "Block" ends the entry of a game and begins the entry of another application.
  const std::vector<Case> cases = {
      {"the end of a game's name", ";Blockworld:notListed;RoboBlock:Games"},
      {"the beginning of another name", ";Block Party:notListed"},
      {"inside a category", ";Tool:Block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    fresh.ts.desktop.setFrontmost("Block", 779);
    fresh.ts.defaults.put("knownApps", c.list);
    fresh.ts.http.answer("appstore.test", gameAnswer("com.example.block"));
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.commands.countContaining("kill -9 779"), 0);
    EXPECT_TRUE(fresh.ts.http.requests().empty());
    EXPECT_EQ(fresh.ts.defaults.text("knownApps"), c.list);
    EXPECT_FALSE(fresh.ts.console.printedContaining("is a game"));
    EXPECT_TRUE(fresh.ts.console.printed("kill by taskkill"));
  }
}

TEST_F(GameGuard, TheNameReachesOsascriptAsOneArgumentInAnEscapedLiteral) {
  const std::string name = "Evil\" & (do shell script \"touch /tmp/x\") & \"\\";
  h.ts.desktop.setFrontmost(name, 778);
  gameGuard(h.w);
  std::vector<FakeCommands::Call> programs;
  for (const auto& call : h.ts.commands.calls()) {
    if (call.kind == FakeCommands::Kind::Program) programs.push_back(call);
  }
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].argv,
            (std::vector<std::string>{
                "osascript", "-e",
                "id of app \"Evil\\\" & (do shell script \\\"touch /tmp/x\\\") & \\\"\\\\\""}));
  for (const auto& call : h.ts.commands.calls()) {
    if (call.kind == FakeCommands::Kind::Shell) {
      EXPECT_EQ(call.text.find("Evil"), std::string::npos) << call.text;
    }
  }
}

TEST_F(GameGuard, WindowTitles) {
  struct Case {
    const char* name;
    ScriptOutcome title;
    bool killed;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the game",
       FakeCommands::ok("Minecraft 1.20.4"),
       true,
       {"kill by window title", "success", "Minecraft 1.20.4", "ITS MINECRAFT"}},
      {"the education edition",
       FakeCommands::ok("Minecraft Education"),
       false,
       {"kill by window title", "success", "Minecraft Education"}},
      {"a search",
       FakeCommands::ok("Search Minecraft - Safari"),
       false,
       {"kill by window title", "success", "Search Minecraft - Safari"}},
      {"no title", FakeCommands::ok(""), false, {"kill by window title", "success", "failed"}},
      {"no window",
       FakeCommands::runtimeError("Can’t get window 1. Invalid index."),
       false,
       {"kill by window title", "Error: Can’t get window 1. Invalid index."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    fresh.ts.desktop.setFrontmost("Java", 4321);
    fresh.ts.defaults.put("knownApps", ";Java:notListed");
    fresh.ts.commands.answerScript(std::string(tg::scripts::kFrontWindowTitle), c.title);
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.commands.count("sudo kill -9 4321"), c.killed ? 1 : 0);
    const auto lines = fresh.ts.console.lines();
    ASSERT_GE(lines.size(), c.lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    // The classification runs after the title check whatever its outcome.
    EXPECT_EQ(lines[c.lines.size()], "Java");
  }
}

TEST_F(GameGuard, LaunchersAndCategoriesAreEndedInOrder) {
  h.ts.defaults.put("knownApps", ";Blockworld:notListed");
  h.w.policy.mainSwitchSocialMedia = true;
  h.w.policy.mainSwitchYoutube = true;
  gameGuard(h.w);
  std::vector<std::string> shells;
  for (const auto& call : h.ts.commands.calls()) {
    if (call.kind == FakeCommands::Kind::Shell) shells.push_back(call.text);
  }
  ASSERT_EQ(shells.size(), 24u);
  EXPECT_EQ(shells[0], "sudo kill -9 $(pgrep -f 'steam')  ");
  EXPECT_EQ(shells[2], "sudo kill -9 $(pgrep -f 'Epic Games|EpicGamesLauncher')  ");
  EXPECT_EQ(shells[8], "sudo kill -9 $(pgrep -f 'lunarclient|Lunar Client')  ");
  EXPECT_EQ(shells[19], "sudo kill -9 $(pgrep -f 'launcher')  ");
  EXPECT_EQ(shells[20], "sudo kill -9 $(pgrep -f 'BlueStacks')  ");
  for (std::size_t i = 0; i < kLauncherPatterns.size(); ++i) {
    EXPECT_EQ(shells[i], launcherKillCommand(kLauncherPatterns[i]));
  }
  EXPECT_EQ(std::vector<std::string>(shells.begin() + 21, shells.end()),
            (std::vector<std::string>{"sudo killall -9 Discord", "sudo killall -9 Twitter",
                                      "sudo killall -9 Twitch"}));
}

TEST_F(GameGuard, GamesAllowedEndsOnlyTheBlockedCategories) {
  struct Case {
    bool social, video;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {true, false, {"sudo killall -9 Discord", "sudo killall -9 Twitter"}},
      {false, true, {"sudo killall -9 Twitch"}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    Harness fresh;
    fresh.ts.desktop.setFrontmost("Blockworld", 777);
    fresh.w.policy.mainSwitchSocialMedia = c.social;
    fresh.w.policy.mainSwitchYoutube = c.video;
    gameGuard(fresh.w);
    EXPECT_TRUE(fresh.w.loop.gameGuardRan);
    EXPECT_EQ(fresh.ts.commands.ran(), c.ran);
    EXPECT_TRUE(fresh.ts.console.lines().empty());
  }
}

TEST(GameGuardAtStartup, RunsBetweenTheNetworkTests) {
  Harness h;
  h.w.policy.mainSwitchYoutube = true;  // so that every run leaves a trace
  h.ts.desktop.setReachableSequence({false, false, true});
  tg::daemon::waitForNetwork(h.w);
  EXPECT_EQ(h.ts.commands.ran(),
            (std::vector<std::string>{"sudo killall -9 Twitch", "sudo killall -9 Twitch"}));
  EXPECT_EQ(h.ts.clock.sleeps(), (std::vector<double>{5, 5}));
  EXPECT_TRUE(h.w.loop.gameGuardRan);
}

TEST(GameGuardInThePass, RunsBetweenTheTaskkillLineAndTheLastInput) {
  Harness h;
  reportingDevice(h);
  h.ts.commands.answer(kAudioCommand, kAudioOff);
  h.w.policy.PCStatus = true;
  h.w.policy.mainSwitchSocialMedia = h.w.policy.mainSwitchSocialMediaNew = true;
  h.ts.commands.setHandler(
      [&h](const FakeCommands::Call& call) -> std::optional<FakeCommands::ShellAnswer> {
        if (call.text == "sudo killall -9 Discord") h.ts.console.print("<Discord>");
        return std::nullopt;
      });
  tg::daemon::runPass(h.w);
  const auto lines = linesFrom(h.ts.console.lines(), "about to taskkill");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "<Discord>");
  // The browser tab guard follows the game guard; the last-input line comes after both.
  EXPECT_NE(std::find(lines.begin() + 2, lines.end(), "lastUserInput: 0"), lines.end());
  EXPECT_TRUE(h.w.loop.gameGuardRan);
}

}  // namespace
}  // namespace tg::daemon::testing
