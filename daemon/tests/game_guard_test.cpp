/*
 * Drives the game guard over a faked desktop, App Store, command runner and settings store, and
 * checks what it ends, prints and remembers. A first group of tests covers the pure steps: cutting
 * an App Store answer, reading and extending the knownApps list, and building the query URL. The
 * tests after them run gameGuard itself, usually twice, because the first pass classifies the
 * application in front and stores the result, and the next pass reads that entry and ends a game.
 * Applications with a bundle identifier are remembered by identity, others by name. Table tests
 * build a new Harness for each row, so no list, request count or command log carries over between
 * rows. The last two tests check where the guard runs during startup and within a pass.
 */
#include "daemon/game_guard.h"

#include <algorithm>
#include <fstream>
#include <set>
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

// Reads in binary mode, so line breaks inside a recorded answer arrive unchanged; one row below
// depends on where such a break stands. A missing file gives empty text, which fails the
// expectation under the file's name, and the test then goes on with the empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(DAEMON_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// Changes the first occurrence only, on its own copy of the text. If the piece to replace is
// absent, the expectation fails and the text comes back unchanged; otherwise a fixture that had
// changed would let a case quietly test the unaltered answer.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A real one-result answer turned into one for a game: the same serializer, the same shape.
std::string gameAnswer(const std::string& bundleId) {
  // The bundle identifier is pasted in without JSON escaping, so callers must pass one without
  // quotes or backslashes. Both replacements match the fixture's exact spelling, with no space
  // after the colon.
  std::string text = fixture("itunes-software-contacts-2022.json");
  text = replaced(text, "\"bundleId\":\"com.apple.MobileAddressBook\"",
                  "\"bundleId\":\"" + bundleId + "\"");
  return replaced(text, "\"primaryGenreName\":\"Utilities\"", "\"primaryGenreName\":\"Games\"");
}

// Each row pairs an answer with the identifier of the local application and pins the verdict and
// every piece cut out on the way. Genre means that the identifiers agree and a genre was read,
// whatever that genre is; NotListed and Undefined must stay apart, because the guard remembers the
// first and asks again after the second.
TEST(AppStoreAnswer, CutFromRealAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    // The identifier of the application on this Mac. It is compared with the one in the answer, so
    // the same fixture gives Genre for its own identifier and NotListed for com.example.other.
    std::string localId;
    Kind kind;
    // The pieces as cut, empty where the cut was not reached or failed. They show how far the
    // judgement came: a row with another application's identifier has the bundle identifier filled
    // in and no genre.
    std::string resultCount, bundleId, genre;
  };
  // The pieces are cut as text up to what normally follows them, not read by a JSON parser. So
  // {"resultCount":1} yields the count "1}", which is not "1" and means NotListed. A genre that is
  // the last member has no comma after it and ends as Undefined, although count and identifier
  // were read.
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
  // The trace puts the row's name into each failure message, and the EXPECT checks do not stop the
  // loop, so one run reports every row that is wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppStoreVerdict v = judgeAppStoreAnswer(c.answer, c.localId);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.resultCount, c.resultCount);
    EXPECT_EQ(v.bundleId, c.bundleId);
    EXPECT_EQ(v.genre, c.genre);
  }
}

// An entry is a semicolon, a name, a colon and a category. Names may hold colons themselves, so
// the whole name up to the category has to match: in ";Batman: Arkham City:Games" the category is
// what follows the last colon. A match on part of the text would give "craft" the category of a
// longer name that ends the same way.
TEST(KnownApps, EntriesAreMatchedWhole) {
  struct Case {
    const char* name;
    std::string list, app;
    // Empty means the name has no entry, which is different from the remembered category
    // notListed: the first leads to a lookup, the second prevents one.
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

// The cache by identity: exact entries after the mark, entries keyed by names never read for an
// identity, and nothing an application writes about itself that can answer for another.
TEST(KnownApps, IdentitiesAreReadByExactEntryAfterTheMark) {
  using tg::daemon::AppIdentity;
  using tg::daemon::knownCategoryOfIdentity;
  // An identity is a bundle identifier and a team. Its key joins the two with a slash, here
  // com.robtop.geometrydash/ABCDE12345, and an empty team is written as "-".
  const AppIdentity dash{"com.robtop.geometrydash", "ABCDE12345"};
  // Divides the list: entries before the mark are keyed by names, and entries keyed by identities
  // count only after it. An entry in front of the mark is not read as an identity even if its text
  // equals the key exactly.
  const std::string mark(tg::daemon::kIdentitiesFollow);
  struct Case {
    const char* name;
    std::string list;
    AppIdentity identity;
    std::optional<std::string> category;
  };
  // Each row without a category is a near miss that must lead to a new lookup: another team, a
  // longer identifier, an entry before the mark, or a mark with further characters attached. The
  // row with "a;b" has a matching text in the list and still finds nothing, since a semicolon in
  // the identifier would split the entry.
  const std::vector<Case> cases = {
      {"its entry", mark + ";com.robtop.geometrydash/ABCDE12345:Games", dash, "Games"},
      {"no team",
       mark + ";com.robtop.geometrydash/-:Games",
       {"com.robtop.geometrydash", ""},
       "Games"},
      {"another team is another identity", mark + ";com.robtop.geometrydash/-:notListed", dash,
       std::nullopt},
      {"an identity that begins another", mark + ";com.robtop.geometrydash.lite/ABCDE12345:x", dash,
       std::nullopt},
      // The poisoning of old: an applet named like the game, remembered by its own identity.
      {"the child's applet of the same name",
       ";Geometry Dash:notListed" + mark + ";com.kid.dash/-:notListed", dash, std::nullopt},
      // Entries written before identities were known are names, whatever they look like.
      {"an old entry shaped like the identity",
       ";com.robtop.geometrydash/ABCDE12345:notListed" + mark, dash, std::nullopt},
      {"an old entry and no mark", ";com.robtop.geometrydash/ABCDE12345:notListed", dash,
       std::nullopt},
      {"a mark that is part of another entry",
       ";knownApps:byIdentityX;com.robtop.geometrydash/ABCDE12345:notListed", dash, std::nullopt},
      // A name entry written later that begins with the key does not hide the identity's.
      {"a name entry beginning with the key",
       mark + ";com.robtop.geometrydash/ABCDE12345:x:notListed;com.robtop.geometrydash/"
              "ABCDE12345:Games",
       dash, "Games"},
      {"a bundle identifier the list cannot key", mark + ";a;b/-:Games", {"a;b", ""}, std::nullopt},
      {"empty list", "", dash, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(knownCategoryOfIdentity(c.list, c.identity), c.category);
  }

  // The mark is written once, before the first identity entry; the name entries stay as they are.
  std::string list = tg::daemon::withIdentityEntry(";Safari:notListed", dash, "Games");
  // The list had no mark, so the mark is added behind the name entry and the identity entry after
  // it.
  EXPECT_EQ(list, ";Safari:notListed" + mark + ";com.robtop.geometrydash/ABCDE12345:Games");
  list = tg::daemon::withIdentityEntry(list, {"com.kid.dash", ""}, "notListed");
  // The mark is already there, so only the entry is appended. A second mark would make the
  // expected text differ.
  EXPECT_EQ(list, ";Safari:notListed" + mark +
                      ";com.robtop.geometrydash/ABCDE12345:Games;com.kid.dash/-:notListed");
  // Both readers work on the same finished list: the name entry in front of the mark is still
  // found by name, and the new identity entry by its key.
  EXPECT_EQ(knownCategory(list, "Safari"), "notListed");
  EXPECT_EQ(knownCategoryOfIdentity(list, {"com.kid.dash", ""}), "notListed");
}

// The name of an application is chosen by whoever made it, so it has to arrive in the query as one
// value, with everything outside the plain characters percent-encoded.
TEST(AppStoreQuery, TheNameCannotChangeTheQuery) {
  EXPECT_EQ(appStoreQueryURL("https://itunes.apple.com", "Lunar Client"),
            "https://itunes.apple.com/search?term=Lunar%20Client&entity=macSoftware,"
            "iPadSoftware&limit=1");
  // Left as they are, "&limit=9" would become a second limit parameter, "#" would cut off the rest
  // of the query and "+" could be read as a space. Encoded, they become %26, %3D, %2B and %23 and
  // stay part of the term.
  EXPECT_EQ(appStoreQueryURL("https://a.test", "A&limit=9+B#c/\"'"),
            "https://a.test/search?term=A%26limit%3D9%2BB%23c%2F%22%27&entity=macSoftware,"
            "iPadSoftware&limit=1");
  // Encoding works on the UTF-8 bytes: two characters of three bytes each become six escapes.
  EXPECT_EQ(
      appStoreQueryURL("https://a.test", "最美"),
      "https://a.test/search?term=%E6%9C%80%E7%BE%8E&entity=macSoftware,iPadSoftware&limit=1");
}

class GameGuard : public ::testing::Test {
 protected:
  // Games are blocked and Blockworld is in front with process number 777. No bundle identifier is
  // given to the desktop, so the guard takes the route by name and asks osascript for the
  // identifier. The faked answer ends in a line break, as a command's output does, and the
  // comparison with the App Store's identifier must still succeed.
  GameGuard() {
    h.w.policy.mainSwitchGaming = true;
    h.ts.desktop.setFrontmost("Blockworld", 777);
    h.ts.commands.answer("osascript -e id of app \"Blockworld\"", "com.example.blockworld\n");
  }
  // Counts what was sent to the App Store host alone, so requests to other services do not disturb
  // the numbers.
  std::vector<tg::testing::FakeHttp::Request> appStoreRequests() const {
    return h.ts.http.requestsTo("https://appstore.test/");
  }
  // The placeholder keeps a list that was never written apart from one that was written empty.
  std::string knownApps() { return h.ts.defaults.text("knownApps").value_or("<unset>"); }
  Harness h;
};

// Follows one game by name through both passes. The first pass asks osascript for the identifier,
// queries the App Store and stores the category; the second finds the entry, sends nothing and
// kills the process.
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
  // The complete output of the first pass, in order. The two equal identifiers are the App Store's
  // and the local one, printed before they are compared. "kill by taskkill" comes last, so the
  // launcher step runs after the classification even when a lookup took place.
  EXPECT_EQ(linesFrom(h.ts.console.lines(), "Blockworld"),
            (std::vector<std::string>{
                "Blockworld", "knownApps ", "osascript -e id of app \"Blockworld\"",
                "com.example.blockworld", request.url, "1", "found", "com.example.blockworld",
                "com.example.blockworld", "correct app found", "appCategory Games",
                "newAppsList ;Blockworld:Games", "kill by taskkill"}));

  // Emptied so that the lines compared below belong to the second pass only. The command and
  // request logs are not emptied, so their counts cover both passes.
  h.ts.console.clear();
  gameGuard(h.w);
  EXPECT_EQ(appStoreRequests().size(), 1u) << "one lookup for two passes";
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 777"), 1);
  EXPECT_TRUE(h.ts.console.printed("Blockworld is a game"));
  EXPECT_FALSE(h.ts.console.printed("Blockworld is a not game"));
  // No osascript line and no URL: the category comes from the stored entry alone.
  EXPECT_EQ(linesFrom(h.ts.console.lines(), "Blockworld"),
            (std::vector<std::string>{"Blockworld", "knownApps ;Blockworld:Games", "Games",
                                      "Blockworld is a game", "kill by taskkill"}));
}

// A known game in front whose process number the desktop cannot tell is still named a game;
// there is only nothing to end.
// The application in front with a bundle identifier and a signature: what the child's Mac shows.
struct Front {
  std::string name;
  int pid;
  std::string bundleId;
  std::string team;  // empty: ad hoc
  std::string path;  // empty: /Applications/NAME.app
};

// Sets up the application with its signature naming the same identifier as the bundle. Tests in
// which the two disagree call the desktop's setters directly. The signature is filed under the
// path, so both calls must use the same one.
void putInFront(Harness& h, const Front& f) {
  // An empty path stands for the usual place: Blockworld becomes /Applications/Blockworld.app.
  const std::string path = f.path.empty() ? "/Applications/" + f.name + ".app" : f.path;
  h.ts.desktop.setFrontmost(f.name, f.pid, path, f.bundleId);
  h.ts.desktop.setCodeSigning(path, tg::CodeSigningIdentity{f.bundleId, f.team});
}

// The part of the lookup URL that the faked HTTP service matches on. The identifier is inserted
// without encoding, which suits the plain dotted identifiers used here.
std::string lookupFragment(const std::string& bundleId) {
  return "/lookup?bundleId=" + bundleId;
}

// The same two passes as for a name, but with a bundle identifier and a team: the question goes to
// /lookup with the identifier instead of /search with the name, and the result is stored under the
// identity.
TEST_F(GameGuard, AnIdentityIsLookedUpByItsBundleIdentifierOnceAndEndedNextTime) {
  putInFront(h, {"Blockworld", 777, "com.example.blockworld", "ABCDE12345", ""});
  h.ts.http.answer(lookupFragment("com.example.blockworld"), gameAnswer("com.example.blockworld"));
  gameGuard(h.w);
  const std::string mark(tg::daemon::kIdentitiesFollow);
  // The list was unset before, so it starts with the mark, and no entry for the name Blockworld is
  // added.
  EXPECT_EQ(knownApps(), mark + ";com.example.blockworld/ABCDE12345:Games");
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 777"), 0) << "newly classified, not yet ended";
  ASSERT_EQ(appStoreRequests().size(), 1u);
  const auto request = appStoreRequests()[0];
  EXPECT_EQ(request.url, "https://appstore.test/lookup?bundleId=com.example.blockworld");
  EXPECT_EQ(request.body, R"({"":""})");
  EXPECT_EQ(h.ts.commands.countContaining("osascript"), 0) << "the identity needs no name";
  EXPECT_EQ(
      linesFrom(h.ts.console.lines(), "Blockworld"),
      (std::vector<std::string>{
          "Blockworld", "knownApps ", "identity com.example.blockworld/ABCDE12345", request.url,
          "1", "found", "com.example.blockworld", "com.example.blockworld", "correct app found",
          "appCategory Games", "newAppsList " + mark + ";com.example.blockworld/ABCDE12345:Games",
          "kill by taskkill"}));

  h.ts.console.clear();
  gameGuard(h.w);
  EXPECT_EQ(appStoreRequests().size(), 1u) << "one lookup for two passes";
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 777"), 1);
  EXPECT_TRUE(h.ts.console.printed("Blockworld is a game"));
  // The signature was read once for the application, however many passes found it in front.
  EXPECT_EQ(h.ts.desktop.signaturesAsked().size(), 1u);
}

// The child's moves against the cache, with games the identity table does not know: each
// application is what its identity says.
TEST_F(GameGuard, RenamedCopiesAndLookAlikesAreJudgedByTheirIdentity) {
  // One application brought to the front. The steps of a case share a Harness, so a later step
  // meets the list that the earlier ones left behind.
  struct Step {
    Front front;
    bool ended;  // on the pass after its lookup
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the second case the applet is not found by its identifier, and the search for "Sky Dash"
  // returns com.example.skydash, which is not com.kid.dash. The applet is therefore remembered as
  // notListed under com.kid.dash/-, and the real game that follows has its own key, its own lookup
  // and its own end.
  const std::vector<Case> cases = {
      // A copy of a game under another name on disk and in front.
      {"a renamed game",
       {{{"Homework", 501, "com.innersloth.amongus", "TEAMAMONG1",
          "/Users/sam/Applications/Homework.app"},
         true}}},
      // The child's own applet under a game's name first: remembered under its own identity, it
      // hides nothing; the game is looked up when it comes to the front.
      {"an applet named like a game, then the game",
       {{{"Sky Dash", 502, "com.kid.dash", "", "/Users/sam/Applications/Sky Dash.app"}, false},
        {{"Sky Dash", 503, "com.example.skydash", "SKYDASHTM1", ""}, true}}},
      // A game that calls itself after an application that is no game.
      {"a game named like a tool",
       {{{"Notes", 504, "com.example.skydash", "SKYDASHTM1", "/Users/sam/Applications/Notes.app"},
         true}}},
  };
  const std::set<std::string> games = {"com.innersloth.amongus", "com.example.skydash"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    // The App Store lists the games under their bundle identifiers and nothing else; a search by
    // the applet's name finds the game, whose bundle identifier is not the applet's.
    for (const auto& game : games) fresh.ts.http.answer(lookupFragment(game), gameAnswer(game));
    // These two catch-all answers also fit the URLs of the narrower fragments registered before
    // them. The test relies on the narrower ones winning; otherwise no game would be found.
    fresh.ts.http.answer("/lookup?", fixture("itunes-empty-resultcount0.json"));
    fresh.ts.http.answer("/search?term=Sky", gameAnswer("com.example.skydash"));
    fresh.ts.http.answer("/search?", fixture("itunes-empty-resultcount0.json"));
    for (const Step& step : c.steps) {
      putInFront(fresh, step.front);
      // The first pass looks the application up and stores the result; the second acts on it. With
      // a single pass nothing here would be ended yet.
      gameGuard(fresh.w);
      gameGuard(fresh.w);
      const std::string kill = "sudo kill -9 " + std::to_string(step.front.pid);
      EXPECT_EQ(fresh.ts.commands.count(kill), step.ended ? 1 : 0) << step.front.bundleId;
      EXPECT_EQ(fresh.ts.console.printed(step.front.name + " is a game"), step.ended);
      const std::string team = step.front.team.empty() ? "-" : step.front.team;
      // Searches for the key up to the colon and leaves the category open, so the check holds for
      // games and other applications alike: each must be remembered under its own identity.
      EXPECT_NE(fresh.ts.defaults.text("knownApps")
                    .value_or("")
                    .find(";" + step.front.bundleId + "/" + team + ":"),
                std::string::npos);
    }
    // With an identity known, the name is never turned into an identifier through osascript, in
    // any step of the case.
    EXPECT_EQ(fresh.ts.commands.countContaining("osascript -e id of app"), 0);
  }
}

// A copy of a game whose Info.plist claims another application's identifier keeps its team's
// signature, which names the game: it is looked up, remembered and ended as the game.
TEST_F(GameGuard, ACopyIsKnownByTheIdentifierItsTeamSignatureNames) {
  h.w.policy.mainSwitchGaming = true;
  const std::string path = "/Users/sam/Applications/Notes.app";
  // The bundle claims com.apple.Notes while the signature set below names another identifier
  // together with a team. The stored key must be built from the signature's identifier.
  h.ts.desktop.setFrontmost("Notes", 505, path, "com.apple.Notes");
  h.ts.desktop.setCodeSigning(path,
                              tg::CodeSigningIdentity{"com.innersloth.amongus", "TEAMAMONG1"});
  h.ts.http.answer(lookupFragment("com.innersloth.amongus"), gameAnswer("com.innersloth.amongus"));
  gameGuard(h.w);
  gameGuard(h.w);
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 505"), 1);
  EXPECT_EQ(knownApps(), std::string(tg::daemon::kIdentitiesFollow) +
                             ";com.innersloth.amongus/TEAMAMONG1:Games");
  // Checks every request, not just the first: the claimed identifier must not be asked about at
  // all, or its harmless answer could settle the case.
  for (const auto& request : appStoreRequests())
    EXPECT_EQ(request.url.find("com.apple.Notes"), std::string::npos) << request.url;
}

// Launchers and games of the identity table end whatever they are called, without a lookup;
// a copy of one is still it.
TEST_F(GameGuard, KnownLaunchersAndGamesEndByTheirIdentity) {
  struct Case {
    const char* name;
    Front front;
    bool ended;
  };
  // A row of the table can match by team or by bundle identifier alone. The copy with a changed
  // identifier is caught through the team, the one signed ad hoc through its identifier, and
  // letter case does not matter. The last row shows that an identifier must match in full: one
  // more letter at the end makes it another application.
  const std::vector<Case> cases = {
      {"Roblox", {"Roblox", 701, "com.roblox.RobloxPlayer", "2CFABCH843", ""}, true},
      {"a copy of Roblox named Notes2",
       {"Notes2", 702, "com.roblox.RobloxPlayer", "2CFABCH843",
        "/Users/sam/Applications/Notes2.app"},
       true},
      {"a copy with its bundle identifier changed, still signed by Roblox's team",
       {"Notes2", 703, "com.kid.notes2", "2CFABCH843", "/Users/sam/Applications/Notes2.app"},
       true},
      {"a bundle identifier in other letter cases",
       {"Launcher", 704, "COM.valvesoftware.Steam", "", ""},
       true},
      {"a launcher known by its bundle identifier only, re-signed ad hoc",
       {"Homework", 705, "com.epicgames.EpicGamesLauncher", "", "/Users/sam/Homework.app"},
       true},
      {"another developer's application", {"Notes", 706, "com.apple.Notes", "", ""}, false},
      {"an identifier that only begins like a launcher's",
       {"Steamy", 707, "com.valvesoftware.steamy", "OTHERTEAM1", ""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    // The App Store would answer that nothing is listed, so an end seen below must come from the
    // identity table.
    fresh.ts.http.answer("appstore.test", fixture("itunes-empty-resultcount0.json"));
    putInFront(fresh, c.front);
    // One pass is enough, unlike in the lookup tests: an identity from the table is ended the
    // first time it is seen in front.
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.commands.count("sudo kill -9 " + std::to_string(c.front.pid)),
              c.ended ? 1 : 0);
    EXPECT_EQ(fresh.ts.console.printed(c.front.name + " is a game"), c.ended);
    EXPECT_EQ(fresh.ts.http.requests().empty(), c.ended) << "a known identity needs no lookup";
    // The launcher list runs as before.
    EXPECT_EQ(fresh.ts.commands.countContaining("pgrep -f"), 21);
  }
}

// Keeps the table usable when rows are added: each row needs a bundle identifier or a team to
// match on, and a stated source.
TEST(KnownGameIdentities, EveryRowNamesAnIdentityAndItsSource) {
  std::set<std::string> bundleIds;
  for (const auto& known : tg::daemon::kKnownGameIdentities) {
    SCOPED_TRACE(std::string(known.name));
    EXPECT_FALSE(known.bundleId.empty() && known.teamId.empty());
    EXPECT_FALSE(known.source.empty());
    if (!known.bundleId.empty()) {
      // An identifier that could not be written as a list key would be no valid identity elsewhere
      // in the guard, so the table may not hold one.
      EXPECT_TRUE(tg::daemon::isKeyableBundleId(known.bundleId));
      // insert reports false in its second member when the value is already in the set, which
      // exposes a repeated row. Rows with a team only are passed over.
      EXPECT_TRUE(bundleIds.insert(std::string(known.bundleId)).second) << "listed twice";
    }
    if (!known.teamId.empty()) {
      // Team identifiers are ten characters, capital letters and digits only. A slip such as a
      // small letter would make a row that matches no signature, and nothing else would show it.
      EXPECT_EQ(known.teamId.size(), 10u);
      EXPECT_EQ(known.teamId.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                std::string_view::npos);
    }
  }
  // Nothing of the table stands for a browser or Minecraft Education.
  for (const std::string_view browser : tg::daemon::kBrowserBundleIds) {
    // The team is left empty, so this asks about the bundle identifier alone. A row matching a
    // browser would end it whenever games are blocked, without a lookup.
    EXPECT_EQ(tg::daemon::knownGameIdentityOf({std::string(browser), ""}), nullptr);
  }
  EXPECT_EQ(
      tg::daemon::knownGameIdentityOf({std::string(tg::daemon::kMinecraftEducationBundleId), ""}),
      nullptr);
}

TEST_F(GameGuard, OldNameEntriesServeOnlyApplicationsWithoutAnIdentity) {
  // An old entry of a poisoned name: the game with an identity is looked up all the same.
  h.ts.defaults.put("knownApps", ";Sky Dash:notListed;Java:Games");
  putInFront(h, {"Sky Dash", 610, "com.example.skydash", "SKYDASHTM1", ""});
  h.ts.http.answer(lookupFragment("com.example.skydash"), gameAnswer("com.example.skydash"));
  gameGuard(h.w);
  gameGuard(h.w);
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 610"), 1);
  EXPECT_EQ(appStoreRequests().size(), 1u);

  // An application without a bundle identifier is still read by its old entry.
  h.ts.desktop.setFrontmost("Java", 611, "/usr/bin/java", "");
  gameGuard(h.w);
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 611"), 1);
  EXPECT_TRUE(h.ts.console.printed("Java is a game"));
  EXPECT_EQ(appStoreRequests().size(), 1u);
}

// Only a settled result is stored. When the lookup says the identifier is not listed, a search by
// name follows, and both have to answer before notListed may be remembered.
TEST_F(GameGuard, AnIdentityTheAppStoreDoesNotSettleIsAskedAgain) {
  struct Case {
    const char* name;
    std::optional<std::string> lookup, search;  // absent: unreachable
    std::optional<std::string> category;        // what is remembered
    // The count tells how the passes went. Two is either one failed lookup per pass, or a lookup
    // and a search in the first pass and nothing in the second. Four is a lookup and a search in
    // both passes, since the unreachable search left nothing settled.
    std::size_t requests;                       // in two passes
  };
  const std::vector<Case> cases = {
      {"unreachable", std::nullopt, std::nullopt, std::nullopt, 2},
      {"the lookup's answer cannot be cut", policyAnswer().dump(), std::nullopt, std::nullopt, 2},
      {"not listed by bundle identifier, the search unreachable",
       fixture("itunes-empty-resultcount0.json"), std::nullopt, std::nullopt, 4},
      {"not listed by either", fixture("itunes-empty-resultcount0.json"),
       fixture("itunes-empty-resultcount0.json"), "notListed", 2},
      // The search finds the application by its name and its bundle identifier: an iPad
      // application that the lookup did not list.
      {"found by the search", fixture("itunes-empty-resultcount0.json"),
       gameAnswer("com.example.blockworld"), "Games", 2},
      {"the search finds another application", fixture("itunes-empty-resultcount0.json"),
       gameAnswer("com.example.other"), "notListed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    putInFront(fresh, {"Blockworld", 777, "com.example.blockworld", "", ""});
    // With no answer registered the request fails, which stands for an App Store that cannot be
    // reached.
    if (c.lookup) fresh.ts.http.answer("/lookup?", *c.lookup);
    if (c.search) fresh.ts.http.answer("/search?", *c.search);
    gameGuard(fresh.w);
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.http.requestsTo("appstore.test").size(), c.requests);
    EXPECT_EQ(tg::daemon::knownCategoryOfIdentity(fresh.ts.defaults.text("knownApps").value_or(""),
                                                  {"com.example.blockworld", ""}),
              c.category);
  }
}

TEST_F(GameGuard, TheSignatureIsReadOncePerApplicationInFront) {
  // Both identities are already in the list, so no lookup is needed and the signature reads are
  // the only questions left to count.
  h.ts.defaults.put("knownApps", std::string(tg::daemon::kIdentitiesFollow) +
                                     ";com.apple.Notes/-:notListed;com.example.blockworld/-:Games");
  putInFront(h, {"Notes", 300, "com.apple.Notes", "", ""});
  for (int i = 0; i < 3; ++i) gameGuard(h.w);
  EXPECT_EQ(h.ts.desktop.signaturesAsked(), (std::vector<std::string>{"/Applications/Notes.app"}));
  // Each change of the application in front costs one reading: Notes as 300, Blockworld as 301,
  // and Notes again as 302 after its restart. That makes three readings over five passes.
  putInFront(h, {"Blockworld", 301, "com.example.blockworld", "", ""});
  gameGuard(h.w);
  putInFront(h, {"Notes", 302, "com.apple.Notes", "", ""});  // started again
  gameGuard(h.w);
  EXPECT_EQ(h.ts.desktop.signaturesAsked().size(), 3u);
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 301"), 1);
  EXPECT_TRUE(h.ts.http.requests().empty());
}

// Stored as it stands, "com.x;y:Games" would break into two entries, the second giving "y" a
// category. The guard therefore neither asks about such an identifier nor writes anything, and
// goes on to the launcher step.
TEST_F(GameGuard, ABundleIdentifierTheListCannotKeyIsLeftAlone) {
  putInFront(h, {"Odd", 320, "com.x;y:Games", "", ""});
  gameGuard(h.w);
  EXPECT_TRUE(h.ts.http.requests().empty());
  EXPECT_EQ(knownApps(), "<unset>");
  EXPECT_TRUE(h.ts.console.printed("kill by taskkill"));
}

// Process number 0 means that no number is known. It must not reach the command, because "kill -9
// 0" signals the whole process group of the caller instead of one application.
TEST_F(GameGuard, AKnownGameWithoutAProcessNumberIsStillAGame) {
  h.w.policy.mainSwitchGaming = true;
  h.ts.desktop.setFrontmost("Blockworld", 0);
  h.ts.defaults.put("knownApps", ";Blockworld:Games");
  gameGuard(h.w);
  EXPECT_TRUE(h.ts.console.printed("Blockworld is a game"));
  EXPECT_FALSE(h.ts.console.printed("Blockworld is a not game"));
  EXPECT_EQ(h.ts.commands.count("sudo kill -9 0"), 0);
}

// Each of these answers settles the question, so the first pass stores notListed and the second
// sends no request. That includes a count that is no number, since anything other than the
// expected count of one is taken as no match.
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
    // A list that already has an entry shows that the new one is appended and the old one is kept.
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

// The counterpart of the test above: these answers leave the category open. Storing notListed here
// would excuse a game for good after one bad answer, so the list stays unset and each pass asks
// once, two requests in all.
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

// Without a usable name there is nothing to ask or to store, yet the launcher step must still run.
TEST_F(GameGuard, NoFrontmostApplicationOrANameTheListCannotHoldSkipsTheClassification) {
  struct Case {
    const char* name;
    std::optional<tg::FrontmostApplication> front;
  };
  // The last name shows why a semicolon is refused: stored, "Roblox:notListed;x" would put an
  // entry into the list that reads as notListed for a different application.
  const std::vector<Case> cases = {
      {"none in front", std::nullopt},
      {"no name", tg::FrontmostApplication{777, "", "", ""}},
      {"a separator in the name", tg::FrontmostApplication{777, "Roblox:notListed;x", "", ""}},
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

// Entries are read whole: a name that is only part of other entries is not known, and is looked
// up like any other.
TEST_F(GameGuard, ANameOnlyInsideOtherEntriesIsLookedUp) {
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
    fresh.ts.commands.answer("osascript -e id of app \"Block\"", "com.example.block\n");
    fresh.ts.defaults.put("knownApps", c.list);
    fresh.ts.http.answer("appstore.test", gameAnswer("com.example.block"));
    // The first pass must miss in the given list, ask once and append an entry for Block behind
    // what was there. The second pass finds that entry, ends the process and leaves the request
    // count at one.
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.http.requests().size(), 1u);
    EXPECT_EQ(fresh.ts.defaults.text("knownApps"), c.list + ";Block:Games");
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.commands.count("sudo kill -9 779"), 1);
    EXPECT_EQ(fresh.ts.http.requests().size(), 1u);
  }
}

// The name holds quotes, a shell command and a final backslash. In the AppleScript literal each
// quote gets a backslash and each backslash is doubled, so the last one cannot swallow the closing
// quote.
TEST_F(GameGuard, TheNameReachesOsascriptAsOneArgumentInAnEscapedLiteral) {
  const std::string name = "Evil\" & (do shell script \"touch /tmp/x\") & \"\\";
  h.ts.desktop.setFrontmost(name, 778);
  gameGuard(h.w);
  std::vector<FakeCommands::Call> programs;
  for (const auto& call : h.ts.commands.calls()) {
    // A Program call carries an argument vector and passes through no shell; a Shell call is one
    // text that a shell takes apart. The name may appear only in the first kind.
    if (call.kind == FakeCommands::Kind::Program) programs.push_back(call);
  }
  // Stops the test here if the count is wrong, since the next check reads the first element.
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
    // What the bundle claims about itself, kept separate from the signature in the next field so
    // that rows can let the two disagree.
    std::string bundleId;  // of the application in front
    std::optional<tg::CodeSigningIdentity> signing;
    bool killed;
    // The start of the console output for the title check; what the rest of the pass prints is not
    // compared in full.
    std::vector<std::string> lines;
  };
  // A title naming the game ends the application unless its identity excuses it. A browser is
  // excused for a search page but not for a page with the game itself, and the education edition
  // for its own title. Both need a signature that bears the claim out: the same identifier signed
  // ad hoc, or with no signature, excuses nothing. An empty title and a script error end nothing.
  const std::vector<Case> cases = {
      {"the game",
       FakeCommands::ok("Minecraft 1.20.4"),
       "",
       std::nullopt,
       true,
       {"kill by window title", "success", "Minecraft 1.20.4", "ITS MINECRAFT"}},
      // The words that once spared a window spare nothing in the name of a world.
      {"a world named with Search",
       FakeCommands::ok("Minecraft 1.20.1 - Search & Rescue world"),
       "",
       std::nullopt,
       true,
       {"kill by window title", "success", "Minecraft 1.20.1 - Search & Rescue world",
        "ITS MINECRAFT"}},
      {"a world named with Education",
       FakeCommands::ok("Minecraft 1.20.1 - Education world"),
       "net.minecraft.launcher",
       tg::CodeSigningIdentity{"net.minecraft.launcher", "MOJANGTM01"},
       true,
       {"kill by window title", "success", "Minecraft 1.20.1 - Education world", "ITS MINECRAFT"}},
      {"the education edition",
       FakeCommands::ok("Minecraft Education"),
       "com.microsoft.minecraftpe",
       tg::CodeSigningIdentity{"com.microsoft.minecraftpe", "UBF8T346G9"},
       false,
       {"kill by window title", "success", "Minecraft Education"}},
      {"a browser's search page",
       FakeCommands::ok("minecraft seeds - Google Search"),
       "com.google.Chrome",
       tg::CodeSigningIdentity{"com.google.Chrome", "EQHXZ8M8AV"},
       false,
       {"kill by window title", "success", "minecraft seeds - Google Search"}},
      {"Safari's search page",
       FakeCommands::ok("Search Minecraft - Safari"),
       "com.apple.Safari",
       tg::CodeSigningIdentity{"com.apple.Safari", "", true},
       false,
       {"kill by window title", "success", "Search Minecraft - Safari"}},
      {"a browser playing Minecraft",
       FakeCommands::ok("Minecraft Classic"),
       "com.apple.Safari",
       tg::CodeSigningIdentity{"com.apple.Safari", "", true},
       true,
       {"kill by window title", "success", "Minecraft Classic", "ITS MINECRAFT"}},
      // A bundle identifier spares only where the signature vouches for it: a copy of the
      // game whose Info.plist claims a browser, or one signed ad hoc under the browser's or
      // Minecraft Education's identifier, is still the game.
      {"a game claiming a browser in its Info.plist",
       FakeCommands::ok("Minecraft Search - Chrome"),
       "com.google.Chrome",
       tg::CodeSigningIdentity{"net.minecraft.launcher", "MOJANGTM01"},
       true,
       {"kill by window title", "success", "Minecraft Search - Chrome", "ITS MINECRAFT"}},
      {"a copy signed ad hoc as a browser",
       FakeCommands::ok("Minecraft Search - Chrome"),
       "com.google.Chrome",
       tg::CodeSigningIdentity{"com.google.Chrome", ""},
       true,
       {"kill by window title", "success", "Minecraft Search - Chrome", "ITS MINECRAFT"}},
      {"a copy signed ad hoc as the education edition",
       FakeCommands::ok("Minecraft Education"),
       "com.microsoft.minecraftpe",
       tg::CodeSigningIdentity{"com.microsoft.minecraftpe", ""},
       true,
       {"kill by window title", "success", "Minecraft Education", "ITS MINECRAFT"}},
      {"an unsigned copy named as a browser",
       FakeCommands::ok("Minecraft Search - Safari"),
       "com.apple.Safari",
       tg::CodeSigningIdentity{},
       true,
       {"kill by window title", "success", "Minecraft Search - Safari", "ITS MINECRAFT"}},
      {"no title",
       FakeCommands::ok(""),
       "",
       std::nullopt,
       false,
       {"kill by window title", "success", "failed"}},
      {"no window",
       FakeCommands::runtimeError("Can’t get window 1. Invalid index."),
       "",
       std::nullopt,
       false,
       {"kill by window title", "Error: Can’t get window 1. Invalid index."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.w.policy.mainSwitchGaming = true;
    fresh.ts.desktop.setFrontmost("Java", 4321, "/Applications/Java.app", c.bundleId);
    fresh.ts.desktop.setCodeSigning("/Applications/Java.app", c.signing);
    // Java is entered as notListed by name. In the rows without a bundle identifier the
    // classification therefore has no reason to end it, and a kill counted below can only come
    // from the window title.
    fresh.ts.defaults.put("knownApps", ";Java:notListed" +
                                           std::string(tg::daemon::kIdentitiesFollow) + ";" +
                                           c.bundleId + "/-:notListed");
    fresh.ts.commands.answerScript(std::string(tg::scripts::kFrontWindowTitle), c.title);
    gameGuard(fresh.w);
    EXPECT_EQ(fresh.ts.commands.count("sudo kill -9 4321"), c.killed ? 1 : 0);
    const auto lines = fresh.ts.console.lines();
    // The iterator range below needs at least this many lines, so a shorter output has to stop the
    // test first.
    ASSERT_GE(lines.size(), c.lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    // The classification runs after the title check whatever its outcome.
    EXPECT_EQ(lines[c.lines.size()], "Java");
  }
}

TEST_F(GameGuard, LaunchersAndCategoriesAreEndedInOrder) {
  // With the application in front already settled, the classification adds no kill of its own, and
  // the shell commands below are those of the launchers and categories alone.
  h.ts.defaults.put("knownApps", ";Blockworld:notListed");
  h.w.policy.mainSwitchSocialMedia = true;
  h.w.policy.mainSwitchYoutube = true;
  gameGuard(h.w);
  std::vector<std::string> shells;
  // Keeps the shell commands only. Program calls and scripts are logged in the same list and would
  // shift the positions checked below.
  for (const auto& call : h.ts.commands.calls()) {
    if (call.kind == FakeCommands::Kind::Shell) shells.push_back(call.text);
  }
  // Twenty-one launcher commands plus three for the categories. It is an ASSERT because the checks
  // below index into the list.
  ASSERT_EQ(shells.size(), 24u);
  // Fixed texts at chosen positions, down to the two trailing spaces. The loop further down builds
  // its expectation with launcherKillCommand itself, so it checks the order but would not notice a
  // change in the command's wording.
  EXPECT_EQ(shells[0], "sudo kill -9 $(pgrep -f 'steam')  ");
  EXPECT_EQ(shells[2], "sudo kill -9 $(pgrep -f 'Epic Games|EpicGamesLauncher')  ");
  EXPECT_EQ(shells[8], "sudo kill -9 $(pgrep -f 'lunarclient|Lunar Client')  ");
  EXPECT_EQ(shells[19], "sudo kill -9 $(pgrep -f 'launcher')  ");
  EXPECT_EQ(shells[20], "sudo kill -9 $(pgrep -f 'BlueStacks')  ");
  for (std::size_t i = 0; i < kLauncherPatterns.size(); ++i) {
    EXPECT_EQ(shells[i], launcherKillCommand(kLauncherPatterns[i]));
  }
  // The categories come after all launchers, social media before video.
  EXPECT_EQ(std::vector<std::string>(shells.begin() + 21, shells.end()),
            (std::vector<std::string>{"sudo killall -9 Discord", "sudo killall -9 Twitter",
                                      "sudo killall -9 Twitch"}));
}

// With games allowed, the title check, the classification and the launcher step all stay out,
// which the empty console proves. The pass still counts as run, even in the row where nothing is
// blocked.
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
    // The gaming switch is not set here and is off in a new Harness, as the last row shows by
    // running no command.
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
  // Two failed tests and then a successful one. The guard runs once after each failure, giving two
  // commands and two waits of five seconds, and not again after the network is found.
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
  // Commands and console lines are logged separately, so their order cannot be compared directly.
  // The handler prints a marker at the moment the guard's command runs, which places it among the
  // lines; returning nothing leaves the answer to the fake's usual handling.
  h.ts.commands.setHandler(
      [&h](const FakeCommands::Call& call) -> std::optional<FakeCommands::ShellAnswer> {
        if (call.text == "sudo killall -9 Discord") h.ts.console.print("<Discord>");
        return std::nullopt;
      });
  tg::daemon::runPass(h.w);
  const auto lines = linesFrom(h.ts.console.lines(), "about to taskkill");
  ASSERT_GE(lines.size(), 3u);
  // The marker directly follows the taskkill line, so nothing is printed between that line and the
  // guard's first command.
  EXPECT_EQ(lines[1], "<Discord>");
  // The browser tab guard follows the game guard; the last-input line comes after both.
  EXPECT_NE(std::find(lines.begin() + 2, lines.end(), "lastUserInput: 0"), lines.end());
  EXPECT_TRUE(h.w.loop.gameGuardRan);
}

}  // namespace
}  // namespace tg::daemon::testing
