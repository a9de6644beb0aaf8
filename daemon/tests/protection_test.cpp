// The Mac's protection: the tools' answers read strictly (anything unexpected is unknown, never
// protected), measured at start-up and every few minutes, reported when it changes.
#include "daemon/protection.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/firefox_policy.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

namespace fs = std::filesystem;

// The output forms of the Mac's tools, as fixtures.
std::string fixture(const std::string& name) {
  // A name with no file behind it reads as the empty string, which both parsers below answer with
  // Unknown. Binary mode hands over the tool's bytes unchanged.
  std::ifstream in(fs::path(TEST_DATA_DIR) / "protection" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kProtectionURL = "/wp-content/plugins/tgdb/macProtection.php";

// Protected needs two things at once: output that has the tool's form through to its end, and our
// identifier in the list. A well-formed list without it is Open, and output that cannot be read in
// full, or no output at all, is Unknown.
TEST(Protection, TheProfilesToolsAnswers) {
  struct Case {
    std::optional<std::string> output;
    Guard guard;
  };
  // The identifier is compared whole, not as a prefix: the entry ending in ".x" comes with a valid
  // count line and still gives Open. One stray line after the good fixture is enough to turn
  // Protected into Unknown.
  const std::vector<Case> cases = {
      {fixture("profiles-list-ours.txt"), Guard::Protected},
      {fixture("profiles-list-other.txt"), Guard::Open},
      {fixture("profiles-list-none.txt"), Guard::Open},
      {fixture("profiles-list-not-root.txt"), Guard::Unknown},
      // Our identifier among text the tool never prints is not taken for the profile.
      {"profileIdentifier: com.quorvel.tallyguard.protection\n", Guard::Unknown},
      {fixture("profiles-list-ours.txt") + "something else\n", Guard::Unknown},
      // A list cut short before its count line.
      {"_computerlevel[1] attribute: profileIdentifier: com.quorvel.tallyguard.protection\n",
       Guard::Unknown},
      {"_computerlevel[1] attribute: profileIdentifier: com.quorvel.tallyguard.protection.x\n"
       "There are 1 configuration profiles installed\n",
       Guard::Open},
      {"", Guard::Unknown},
      {std::nullopt, Guard::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profileGuard(c.output), c.guard) << c.output.value_or("(failed)");
  }
}

// The sense is the reverse of the profile check: being a member of the admin group is what leaves
// the Mac Open, and a plain "not a member" is Protected. The answer counts only if it names the
// user asked about, so an empty user name gives Unknown even with a good answer.
TEST(Protection, TheDseditgroupAnswers) {
  struct Case {
    std::optional<std::string> output;
    std::string user;
    Guard guard;
  };
  const std::vector<Case> cases = {
      {fixture("dseditgroup-admin.txt"), "sam", Guard::Open},
      {fixture("dseditgroup-standard.txt"), "sam", Guard::Protected},
      {fixture("dseditgroup-no-group.txt"), "sam", Guard::Unknown},
      // An answer about another user, or two answers, tell nothing of this one.
      {fixture("dseditgroup-standard.txt"), "alex", Guard::Unknown},
      {fixture("dseditgroup-standard.txt") + fixture("dseditgroup-admin.txt"), "sam",
       Guard::Unknown},
      {"", "sam", Guard::Unknown},
      {std::nullopt, "sam", Guard::Unknown},
      {fixture("dseditgroup-standard.txt"), "", Guard::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(standardAccountGuard(c.output, c.user), c.guard) << c.output.value_or("(failed)");
  }
}

// The console user is taken from the owner of /dev/console inside the sandbox. Changing a file's
// owner needs root, so the owner cases run only then; the last one also relies on the machine's
// accounts naming uid 65534 "nobody".
TEST(Protection, NobodyAtTheConsoleIsNoUserToAskAbout) {
  tg::testing::TestSystem ts;
  EXPECT_EQ(consoleUser(ts.sandbox.layout()), std::nullopt) << "no /dev/console";
  ts.sandbox.write("/dev/console", "");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(ts.sandbox.path("/dev/console").c_str(), 0, 0), 0);
    EXPECT_EQ(consoleUser(ts.sandbox.layout()), std::nullopt) << "root at the login window";
    ASSERT_EQ(::chown(ts.sandbox.path("/dev/console").c_str(), 65534, 65534), 0);
    EXPECT_EQ(consoleUser(ts.sandbox.layout()), "nobody");
  }
}

class ProtectionCheck : public ::testing::Test {
 protected:
  // Starts from a Mac whose profile, Firefox policy and accessibility are in order and whose
  // service accepts reports, so that a test changes just the one thing it is about. No console
  // owner or dseditgroup answer is set up here, and the expected report has standardAccount as
  // unknown.
  ProtectionCheck() {
    h.w.policy.userID = 11;
    h.w.policy.dbID = 7;
    h.ts.clock.setUptime(100);
    fs::create_directories(h.ts.sandbox.path(paths::kPreferencesFolder));
    // A console of its own keeps whatever the policy writer prints out of the harness's console.
    tg::testing::FakeConsole quiet;
    EXPECT_TRUE(writeFirefoxPolicy(quiet, h.ts.sandbox.path(paths::kFirefoxPolicy)));
    h.ts.commands.answer("profiles list", fixture("profiles-list-ours.txt"));
    h.ts.desktop.setAccessibilityTrusted(true);
    h.ts.http.answer(kProtectionURL, R"({"status":"success"})");
  }
  std::vector<json> reports() const {
    std::vector<json> all;
    for (const auto& r : h.ts.http.requestsTo(kProtectionURL)) all.push_back(r.json());
    return all;
  }
  // The profiles tool is asked once per measurement, so this count tells measuring apart from
  // reporting.
  int profileChecks() const {
    const auto ran = h.ts.commands.ran();
    return static_cast<int>(std::count(ran.begin(), ran.end(), "profiles list"));
  }
  Harness h;
};

TEST_F(ProtectionCheck, MeasuredAtStartAndEveryFiveMinutesReportedOnlyWhenItChanges) {
  // The first check measures at once, with no interval to wait for. After that the limit is
  // inclusive: one second short of kProtectionCheckSeconds does nothing, the full interval
  // measures again.
  checkProtection(h.w);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0], (json{{"userId", 11},
                                {"dbID", 7},
                                {"firefoxPolicy", "protected"},
                                {"browserProfile", "protected"},
                                {"standardAccount", "unknown"},
                                {"accessibility", "protected"}}));
  // Passes within the five minutes neither measure nor report.
  h.ts.clock.advance(kProtectionCheckSeconds - 1);
  checkProtection(h.w);
  EXPECT_EQ(profileChecks(), 1);
  // Measured again, unchanged: nothing is sent.
  h.ts.clock.advance(1);
  checkProtection(h.w);
  EXPECT_EQ(profileChecks(), 2);
  EXPECT_EQ(reports().size(), 1u);
  // The profile removed and the Firefox policy opened to everyone: reported at the next check.
  h.ts.commands.answer("profiles list", fixture("profiles-list-none.txt"));
  ::chmod(h.ts.sandbox.path(paths::kFirefoxPolicy).c_str(), 0666);
  h.ts.clock.advance(kProtectionCheckSeconds);
  checkProtection(h.w);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1]["browserProfile"], "open");
  EXPECT_EQ(reports()[1]["firefoxPolicy"], "open");
}

TEST_F(ProtectionCheck, AReportTheServiceDidNotTakeIsSentAgainAfterThePause) {
  // The refused report is tried again on its own, without a new measurement. At 10 seconds it is
  // still held back, at 70 it goes out, and at 130 there is nothing left to send.
  h.ts.http.failOnce(kProtectionURL);
  checkProtection(h.w);
  EXPECT_EQ(h.ts.http.requestsTo(kProtectionURL).size(), 1u);
  h.ts.clock.advance(10);
  checkProtection(h.w);
  EXPECT_EQ(h.ts.http.requestsTo(kProtectionURL).size(), 1u) << "within the pause";
  h.ts.clock.advance(60);
  checkProtection(h.w);
  EXPECT_EQ(h.ts.http.requestsTo(kProtectionURL).size(), 2u);
  h.ts.clock.advance(60);
  checkProtection(h.w);
  EXPECT_EQ(h.ts.http.requestsTo(kProtectionURL).size(), 2u) << "taken: nothing more to say";
}

TEST_F(ProtectionCheck, NothingIsSentBeforeTheServiceKnowsTheMac) {
  // A dbID of 0 holds back the report but not the measurement. The result is kept, so the second
  // check sends it without running the profiles tool again.
  h.w.policy.dbID = 0;
  checkProtection(h.w);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(profileChecks(), 1);
  h.w.policy.dbID = 7;
  checkProtection(h.w);
  EXPECT_EQ(reports().size(), 1u) << "the measurement is reported once the Mac is known";
  EXPECT_EQ(profileChecks(), 1);
}

}  // namespace
}  // namespace tg::daemon::testing
