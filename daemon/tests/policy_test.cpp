#include "daemon/policy.h"

#include <functional>
#include <memory>
#include <optional>

#include "daemon/startup.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::applyPolicyChanges;
using tg::daemon::boolText;
using tg::daemon::decimalText;
using tg::daemon::PolicyState;
using tg::daemon::pollPolicy;
using tg::daemon::ServiceAnswer;
using tg::daemon::startupRequest;

// A state in which every member differs from every default and from policyData(), so that
// a member an operation leaves alone is told apart from one it writes.
PolicyState oddState() {
  PolicyState p;
  p.dbID = 901;
  p.userID = 902;
  p.childID = 903;
  p.PCStatus = false;
  p.deviceActive = false;
  p.parameterModified = false;
  p.mainSwitchGaming = p.mainSwitchYoutube = p.mainSwitchSocialMedia = true;
  p.mainSwitchGamingNew = p.mainSwitchYoutubeNew = p.mainSwitchSocialMediaNew = true;
  p.screenOffStart = 5;
  p.screenOffStop = 6;
  p.mandatoryBreakDuration = 7;
  p.mainSwitchTimer = 8;
  p.mainSwitchOnOff = 9;
  p.extensionRequest = "XX";
  p.extensionAutoAllowed = true;
  p.isSchoolDevice = true;
  p.schoolHourStart = 10;
  p.schoolHourStop = 11;
  p.mainSwitchAutoOnTime = 12;
  p.mainSwitchAutoOffTime = 13;
  p.latestVersion = 9.5;
  p.timezone = "Asia/Tokyo";
  p.pcStatusText = "odd";
  p.vstStatusText = "odd";
  p.allowed = p.cumulativeAllowed = p.mandatoryBreakAllowed = false;
  p.lastUsed = 14;
  p.screenTimeValidated = false;
  return p;
}
constexpr std::int64_t kOddClock = 424242;

// What an operation does with a state variable when the answer lacks its member.
struct Expect {
  enum Kind { Value, Required, Kept } kind;
  std::string value;
};
Expect is(std::string value) {
  return {Expect::Value, std::move(value)};
}
const Expect kRequired{Expect::Required, {}};
const Expect kKept{Expect::Kept, {}};

struct DefaultCase {
  const char* key;       // the member left out of the answer
  const char* variable;  // the state variable looked at
  std::function<std::string(const Wardend&)> read;
  Expect startup, poll, changes;
};

std::string number(std::int64_t v) {
  return std::to_string(v);
}

const std::vector<DefaultCase>& defaultCases() {
  using W = const Wardend&;
  static const std::vector<DefaultCase> cases = {
      {"id", "dbID", [](W w) { return number(w.policy.dbID); }, kRequired, kRequired, kKept},
      {"user_id", "userID", [](W w) { return number(w.policy.userID); }, kRequired, kRequired,
       kKept},
      {"child_id", "childID", [](W w) { return number(w.policy.childID); }, is("0"), kKept, kKept},
      {"monitor_active", "PCStatus", [](W w) { return boolText(w.policy.PCStatus); }, kRequired,
       kRequired, kRequired},
      {"device_active", "deviceActive", [](W w) { return boolText(w.policy.deviceActive); },
       kRequired, kRequired, is("true")},
      {"parameter_modified", "parameterModified",
       [](W w) { return boolText(w.policy.parameterModified); }, kKept, kKept, kRequired},
      {"mainswitch_gaming", "mainSwitchGaming",
       [](W w) { return boolText(w.policy.mainSwitchGaming); }, is("false"), kKept, kKept},
      {"mainswitch_gaming", "mainSwitchGamingNew",
       [](W w) { return boolText(w.policy.mainSwitchGamingNew); }, kKept, is("false"), is("false")},
      {"mainswitch_youtube", "mainSwitchYoutube",
       [](W w) { return boolText(w.policy.mainSwitchYoutube); }, is("false"), kKept, kKept},
      {"mainswitch_youtube", "mainSwitchYoutubeNew",
       [](W w) { return boolText(w.policy.mainSwitchYoutubeNew); }, kKept, is("false"),
       is("false")},
      {"mainswitch_socialmedia", "mainSwitchSocialMedia",
       [](W w) { return boolText(w.policy.mainSwitchSocialMedia); }, is("false"), kKept, kKept},
      {"mainswitch_socialmedia", "mainSwitchSocialMediaNew",
       [](W w) { return boolText(w.policy.mainSwitchSocialMediaNew); }, kKept, is("false"),
       is("false")},
      {"screen_off_start", "screenOffStart", [](W w) { return number(w.policy.screenOffStart); },
       is("-1440"), is("-1440"), is("-1440")},
      {"screen_off_stop", "screenOffStop", [](W w) { return number(w.policy.screenOffStop); },
       is("0"), is("0"), is("0")},
      {"mandatoryBreakDuration", "mandatoryBreakDuration",
       [](W w) { return number(w.policy.mandatoryBreakDuration); }, is("0"), is("0"), is("0")},
      {"mainswitch_timer", "mainSwitchTimer", [](W w) { return number(w.policy.mainSwitchTimer); },
       is("-86400"), is("-86400"), is("-86400")},
      {"mainSwitchOnOff", "mainSwitchOnOff", [](W w) { return number(w.policy.mainSwitchOnOff); },
       kRequired, kRequired, kRequired},
      {"extension_request", "extensionRequest", [](W w) { return w.policy.extensionRequest; },
       kRequired, kRequired, kKept},
      {"extensionAutoAllowed", "extensionAutoAllowed",
       [](W w) { return boolText(w.policy.extensionAutoAllowed); }, is("false"), is("false"),
       is("false")},
      {"is_school_device", "isSchoolDevice", [](W w) { return boolText(w.policy.isSchoolDevice); },
       is("false"), is("false"), is("false")},
      {"school_hour_start", "schoolHourStart", [](W w) { return number(w.policy.schoolHourStart); },
       is("-1440"), is("-1440"), is("-1440")},
      {"school_hour_stop", "schoolHourStop", [](W w) { return number(w.policy.schoolHourStop); },
       is("-1440"), is("-1440"), is("-1440")},
      {"mainSwitchAutoOnTime", "mainSwitchAutoOnTime",
       [](W w) { return number(w.policy.mainSwitchAutoOnTime); }, is("-1440"), is("-1440"),
       is("-1440")},
      {"mainSwitchAutoOffTime", "mainSwitchAutoOffTime",
       [](W w) { return number(w.policy.mainSwitchAutoOffTime); }, is("-1440"), kKept, is("-1440")},
      {"latest_version", "latestVersion", [](W w) { return decimalText(w.policy.latestVersion); },
       kRequired, kKept, kKept},
      {"timezone", "timezone", [](W w) { return w.policy.timezone; }, is(""), kKept, kKept},
      {"serverTime", "server clock", [](W w) { return number(w.serverClock.load()); }, kRequired,
       kRequired, kRequired},
  };
  return cases;
}

enum class Operation { Startup, Poll, Changes };

// Runs the operation on an answer without the case's member, starting from oddState().
void checkDefault(const DefaultCase& c, Operation op) {
  SCOPED_TRACE(std::string(c.key) + " -> " + c.variable);
  auto h = std::make_unique<Harness>();
  Wardend& w = h->w;
  w.policy = oddState();
  w.serverClock = kOddClock;
  const PolicyState before = w.policy;
  const std::string kept = c.read(w);
  const json answer = policyAnswer(without(policyData(), c.key));
  h->answerPolicy(answer);

  Expect expect = op == Operation::Startup ? c.startup : op == Operation::Poll ? c.poll : c.changes;
  switch (op) {
    case Operation::Startup:
      if (expect.kind == Expect::Required) {
        EXPECT_THROW(startupRequest(w), DaemonExit);
        return;
      }
      startupRequest(w);
      break;
    case Operation::Poll:
      pollPolicy(w);
      break;
    case Operation::Changes:
      EXPECT_EQ(applyPolicyChanges(w, answer.dump()),
                expect.kind == Expect::Required ? ServiceAnswer::None : ServiceAnswer::Taken);
      break;
  }
  switch (expect.kind) {
    case Expect::Required:
      EXPECT_EQ(w.policy, before) << "an answer without a required member changes nothing";
      EXPECT_EQ(w.serverClock.load(), kOddClock);
      break;
    case Expect::Kept:
      EXPECT_EQ(c.read(w), kept);
      break;
    case Expect::Value:
      EXPECT_EQ(c.read(w), expect.value);
      break;
  }
}

TEST(PolicyDefaults, StartupRequestFillsEachMemberOrItsDefault) {
  for (const DefaultCase& c : defaultCases()) checkDefault(c, Operation::Startup);
}

TEST(PolicyDefaults, PollPolicyFillsEachMemberOrItsDefault) {
  for (const DefaultCase& c : defaultCases()) checkDefault(c, Operation::Poll);
}

TEST(PolicyDefaults, ApplyPolicyChangesFillsEachMemberOrItsDefault) {
  for (const DefaultCase& c : defaultCases()) checkDefault(c, Operation::Changes);
}

TEST(PolicyDefaults, CompleteAnswerStoresEveryMemberTimerInSeconds) {
  Harness h;
  h.answerPolicy(policyAnswer());
  startupRequest(h.w);
  const PolicyState& p = h.w.policy;
  EXPECT_EQ(p.dbID, 7);
  EXPECT_EQ(p.userID, 11);
  EXPECT_EQ(p.childID, 13);
  EXPECT_TRUE(p.mainSwitchGaming && p.mainSwitchYoutube && p.mainSwitchSocialMedia);
  EXPECT_EQ(p.mainSwitchTimer, 1800);
  EXPECT_EQ(p.screenOffStart, 1320);
  EXPECT_EQ(p.schoolHourStop, 870);
  EXPECT_EQ(p.mainSwitchAutoOffTime, 1080);
  EXPECT_EQ(p.timezone, "Europe/Berlin");
  EXPECT_EQ(p.pcStatusText, "success");
  EXPECT_EQ(h.w.serverClock.load(), 1765800000);

  Harness poll;
  json data = policyData();
  data["mainswitch_timer"] = 45;
  poll.answerPolicy(policyAnswer(data));
  pollPolicy(poll.w);
  EXPECT_EQ(poll.w.policy.mainSwitchTimer, 2700);
  EXPECT_EQ(poll.ts.defaults.integer("serverUnixTime"), 1765800000);
}

TEST(PollPolicy, SendsTheDeviceIdentityWithPermissionStatusZero) {
  Harness h;
  h.w.loop.permissionStatus = 5;
  h.answerPolicy(policyAnswer());
  pollPolicy(h.w);
  ASSERT_EQ(h.policyRequests().size(), 1u);
  EXPECT_EQ(h.policyRequests()[0].json(),
            (json{{"uuid", "ABCD-1234"}, {"deviceType", "MacOs"}, {"permissionStatus", 0}}));
  EXPECT_EQ(h.w.deviceUUID, "ABCD-1234");
  EXPECT_TRUE(h.ts.console.printed("ABCD-1234"));
}

// "not registered" ends the daemon, whose next start removes the installation; any other answer
// that is not a success keeps the policy and counts as no answer.
TEST(PollPolicy, OnlyNotRegisteredEndsTheDaemon) {
  Harness removed;
  removed.answerPolicy(
      json{{"PCMonitorInfo", {{"status", "failure"}, {"errorMessage", "not registered"}}}});
  EXPECT_THROW(pollPolicy(removed.w), DaemonExit);
  for (const json& answer : {policyAnswer(policyData(), "failure"), json{{"status", "success"}},
                             policyAnswer(policyData(), "pending")}) {
    Harness h;
    h.w.policy = oddState();
    h.answerPolicy(answer);
    pollPolicy(h.w);
    EXPECT_EQ(h.w.policy, oddState()) << answer.dump();
    EXPECT_TRUE(h.w.loop.offline) << answer.dump();
  }
}

TEST(PollPolicy, UndecodableAnswerOrTransportFailureKeepsThePolicy) {
  Harness h;
  h.w.policy = oddState();
  h.ts.http.answerOnce(kPolicyURL, "{\"PCMonitorInfo\": {\"status\": 5}}");
  pollPolicy(h.w);
  EXPECT_EQ(h.w.policy, oddState());

  // A transport failure keeps the policy held, and the service counts as not reachable.
  h.ts.http.answerOnce(kPolicyURL, policyAnswer().dump());
  pollPolicy(h.w);
  h.w.policy.dbID = 1;
  h.ts.http.failOnce(kPolicyURL);
  pollPolicy(h.w);
  EXPECT_EQ(h.w.policy.dbID, 1);
  EXPECT_TRUE(h.w.loop.offline);
}

TEST(PollPolicy, OneElementArraysAreReadAsTheObject) {
  Harness h;
  json data = policyData();
  data["id"] = 77;
  h.ts.http.answer(
      kPolicyURL,
      json{{"PCMonitorInfo", json::array({{{"status", "success"}, {"data", data}}})}}.dump());
  pollPolicy(h.w);
  EXPECT_EQ(h.w.policy.dbID, 77);
}

class ApplyPolicyChanges : public ::testing::Test {
 protected:
  Harness h;
  Wardend& w = h.w;
};

TEST_F(ApplyPolicyChanges, ParameterModifiedFalseChangesNoScheduleValue) {
  w.policy = oddState();
  w.policy.deviceActive = true;
  json data = policyData();
  data["monitor_active"] = true;
  data["device_active"] = false;  // only read along with the changes
  ASSERT_EQ(applyPolicyChanges(w, reportAnswer(false, nullptr, data).dump()), ServiceAnswer::Taken);

  PolicyState expected = oddState();
  expected.deviceActive = true;
  expected.PCStatus = true;
  expected.parameterModified = false;
  expected.mainSwitchOnOff = 1765790000;
  expected.pcStatusText = "success";
  expected.allowed = expected.cumulativeAllowed = expected.mandatoryBreakAllowed = true;
  expected.screenTimeValidated = false;
  EXPECT_EQ(w.policy, expected);
  EXPECT_EQ(w.serverClock.load(), 1765800000);
  EXPECT_EQ(h.ts.defaults.integer("serverUnixTime"), 1765800000);
  EXPECT_EQ(h.ts.console.lines().back(), "no validateScreenTime found");
  EXPECT_FALSE(h.ts.console.printed("inside parameter modified, following are the changes:"));
}

TEST_F(ApplyPolicyChanges, ParameterModifiedTruePrintsEveryChange) {
  ASSERT_EQ(applyPolicyChanges(w, reportAnswer(true).dump()), ServiceAnswer::Taken);
  const std::vector<std::string> expected = {
      "PCStatus: true",
      "parameterModified: true",
      "inside parameter modified, following are the changes:",
      "mainSwitchGamingNew: true",
      "mainSwitchYoutubeNew: true",
      "mainSwitchSocialMediaNew: true",
      "screenOffStart: 1320",
      "screenoffStop: 420",
      "isSchoolDevice: true",
      "mainSwitchAutoOnTime: 900",
      "mainSwitchTimer: 1800",
      "deviceActive: true",
      "no validateScreenTime found"};
  EXPECT_EQ(linesFrom(h.ts.console.lines(), "PCStatus: true"), expected);
  EXPECT_FALSE(w.policy.mainSwitchGaming) << "the applied switches are the loop's to change";
  EXPECT_TRUE(w.policy.mainSwitchGamingNew);
}

TEST_F(ApplyPolicyChanges, DeviceActiveAbsentCountsAsTrue) {
  ASSERT_EQ(applyPolicyChanges(
                w, reportAnswer(true, nullptr, without(policyData(), "device_active")).dump()),
            ServiceAnswer::Taken);
  EXPECT_TRUE(w.policy.deviceActive);
  EXPECT_TRUE(h.ts.clock.sleeps().empty());
}

TEST_F(ApplyPolicyChanges, InactiveDeviceSleepsThenEndsTheDaemon) {
  json data = policyData();
  data["device_active"] = false;
  EXPECT_THROW((void)applyPolicyChanges(w, reportAnswer(true, nullptr, data).dump()), DaemonExit);
  EXPECT_TRUE(h.ts.console.printed("device inactive - go to sleep"));
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{99'999'999});

  // An inactive state stored earlier has the same effect.
  Harness again;
  again.w.policy.deviceActive = false;
  EXPECT_THROW((void)applyPolicyChanges(again.w, reportAnswer(false).dump()), DaemonExit);
}

TEST_F(ApplyPolicyChanges, NoVerdictAllowsAndMarksTheScreenTimeUnvalidated) {
  w.policy.allowed = w.policy.cumulativeAllowed = w.policy.mandatoryBreakAllowed = false;
  ASSERT_EQ(applyPolicyChanges(w, reportAnswer(false).dump()), ServiceAnswer::Taken);
  EXPECT_TRUE(w.policy.allowed && w.policy.cumulativeAllowed && w.policy.mandatoryBreakAllowed);
  EXPECT_FALSE(w.policy.screenTimeValidated);
}

TEST_F(ApplyPolicyChanges, SuccessfulVerdictIsStoredLastUsedAbsentAsZero) {
  json v = verdict(false, true, false);
  ASSERT_EQ(applyPolicyChanges(w, reportAnswer(false, v).dump()), ServiceAnswer::Taken);
  EXPECT_FALSE(w.policy.allowed);
  EXPECT_TRUE(w.policy.cumulativeAllowed);
  EXPECT_FALSE(w.policy.mandatoryBreakAllowed);
  EXPECT_EQ(w.policy.lastUsed, 1765799990);
  EXPECT_TRUE(w.policy.screenTimeValidated);
  EXPECT_EQ(w.policy.vstStatusText, "success");
  EXPECT_TRUE(h.ts.console.printed("found validateScreenTime"));

  v["data"].erase("lastUsed");
  ASSERT_EQ(applyPolicyChanges(w, reportAnswer(false, v).dump()), ServiceAnswer::Taken);
  EXPECT_EQ(w.policy.lastUsed, 0);
}

TEST_F(ApplyPolicyChanges, FailedVerdictKeepsTheVerdictState) {
  w.policy.allowed = false;
  w.policy.lastUsed = 55;
  w.policy.screenTimeValidated = false;
  const json failed = {{"status", "failure"}, {"errorMessage", "no usage yet"}};
  ASSERT_EQ(applyPolicyChanges(w, reportAnswer(false, failed).dump()), ServiceAnswer::Taken);
  EXPECT_FALSE(w.policy.allowed);
  EXPECT_EQ(w.policy.lastUsed, 55);
  EXPECT_FALSE(w.policy.screenTimeValidated);
  EXPECT_EQ(w.policy.vstStatusText, "failure");
  const std::vector<std::string> tail = {"found validateScreenTime", "failure", "no usage yet"};
  EXPECT_EQ(linesFrom(h.ts.console.lines(), "found validateScreenTime"), tail);

  ASSERT_EQ(applyPolicyChanges(w, reportAnswer(false, json{{"status", "failure"}}).dump()),
            ServiceAnswer::Taken);
  EXPECT_EQ(h.ts.console.lines().back(), "absent");
}

TEST_F(ApplyPolicyChanges, RefusedReportReturnsFalseAndChangesNothing) {
  w.policy = oddState();
  w.serverClock = kOddClock;
  const json refused = {
      {"PCMonitorInfo", {{"status", "failure"}, {"errorMessage", "not registered"}}}};
  EXPECT_EQ(applyPolicyChanges(w, refused.dump()), ServiceAnswer::NotRegistered);
  PolicyState expected = oddState();
  expected.pcStatusText = "failure";
  EXPECT_EQ(w.policy, expected);
  EXPECT_EQ(w.serverClock.load(), kOddClock);
  EXPECT_FALSE(h.ts.defaults.has("serverUnixTime"));
}

// Anything but a decodable success or "not registered" is no answer at all: a refusal for another
// reason (a proof the service did not take, a busy service) does not end the daemon either.
TEST_F(ApplyPolicyChanges, UnusableAnswersChangeNothingAndAreNoAnswer) {
  const json verdictWithoutMembers = {{"status", "success"}, {"data", {{"allowed", true}}}};
  const std::vector<std::string> answers = {
      "",
      "<html>502 Bad Gateway</html>",
      "server busy",
      policyAnswer(without(policyData(), "serverTime")).dump(),
      json{{"PCMonitorInfo", {{"status", "success"}}}}.dump(),
      reportAnswer(false, verdictWithoutMembers).dump(),
      policyAnswer(policyData(), "pending").dump(),
      json{{"PCMonitorInfo",
            {{"status", "failure"}, {"errorMessage", "request not signed by this Mac"}}}}
          .dump(),
      json{{"PCMonitorInfo", {{"status", "failure"}}}}.dump(),
  };
  for (const std::string& answer : answers) {
    Harness fresh;
    fresh.w.policy = oddState();
    EXPECT_EQ(applyPolicyChanges(fresh.w, answer), ServiceAnswer::None) << answer;
    EXPECT_EQ(fresh.w.policy, oddState()) << answer;
    EXPECT_FALSE(fresh.ts.defaults.has("serverUnixTime")) << answer;
  }
}

}  // namespace
}  // namespace tg::daemon::testing
