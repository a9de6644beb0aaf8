/*
 * Runs endOfFreeTimeDialog and extensionPeriod on a simulated device and checks what they leave
 * behind. A test first scripts the child, the parent and the service on a FreeTimeDevice, then
 * calls the dialog, which runs through to its end on the fake clock, and only then reads the
 * message file, the console, the toggles and the times of the extension requests. Setup therefore
 * has to come before the call. Times are counted from kSwitchTime, written T below: requests in
 * the loop stop at T + 80, and the final check follows once Pleabox has ended.
 */
#include "daemon/extension_dialog.h"

#include <algorithm>

#include "free_time_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::DialogEnd;
using tg::daemon::DialogVariant;
using tg::daemon::endOfFreeTimeDialog;
using tg::daemon::extensionPeriod;

// Compares doubles for equality, which holds because the pauses are whole seconds: {100, 100, 100}
// counted for 100 gives 3.
int countOf(const std::vector<double>& sleeps, double length) {
  return static_cast<int>(std::count(sleeps.begin(), sleeps.end(), length));
}

// The extension period is recognised only by its three pauses of 100 seconds. When those pauses
// change, this must change with them, or the tests that expect no period would pass without
// proving anything.
bool hadExtensionPeriod(const FreeTimeDevice& d) {
  return countOf(d.h.ts.clock.sleeps(), 100) == 3;
}

// No childAsks() here, so the request loop sends nothing and the one scripted answer goes to the
// final check.
TEST(ExtensionDialog, ChildClosesPleaboxWithoutAsking) {
  struct Case {
    const char* name;
    std::string finalAnswer;
    // autoAllowed goes into the policy, extension is the outcome expected. The two RQ rows differ
    // only in autoAllowed, which shows that it alone decides an open request.
    bool autoAllowed, extension;
  };
  const std::vector<Case> cases = {
      {"the service refuses", "RE", false, false},
      {"an AL the service still holds grants", "AL", false, true},
      {"RQ with automatic granting grants", "RQ", true, true},
      {"RQ without automatic granting", "RQ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeTimeDevice d;
    auto& h = d.h;
    h.w.policy.dbID = 42;
    h.w.policy.extensionAutoAllowed = c.autoAllowed;
    d.extensionAnswers = {extensionAnswer(c.finalAnswer)};
    EXPECT_EQ(endOfFreeTimeDialog(h.w, DialogVariant::Timer), DialogEnd::PassEnd);
    EXPECT_EQ(d.messageFile(), "gameover\n42");
    // ASSERT, not EXPECT, because the next lines index the first request.
    ASSERT_EQ(d.extensionRequests().size(), 1u) << "no request, only the final check";
    EXPECT_EQ(d.extensionRequests()[0].json(), (json{{"dbID", 42}, {"type", "extension"}}));
    // The final check comes 8 seconds after start + 80.
    EXPECT_EQ(d.extensionRequestTimes[0], kSwitchTime + 88);
    // The policy keeps the service's own answer. An RQ granted automatically stays RQ and is not
    // rewritten to AL.
    EXPECT_EQ(h.w.policy.extensionRequest, c.finalAnswer);
    EXPECT_EQ(hadExtensionPeriod(d), c.extension);
    EXPECT_TRUE(h.ts.console.printed("Pleabox is Not running"));
    EXPECT_FALSE(h.ts.console.printed("manually switched off"));
    // Monitoring is asked back on exactly once whether or not an extension was granted.
    EXPECT_EQ(d.toggles().size(), 1u);
  }
}

TEST(ExtensionDialog, ParentAllowsInTime) {
  for (const DialogVariant variant : {DialogVariant::Timer, DialogVariant::SwitchedBack}) {
    SCOPED_TRACE(variant == DialogVariant::Timer ? "timer" : "switched back");
    FreeTimeDevice d;
    auto& h = d.h;
    d.childAsks();
    d.monitorOn = variant == DialogVariant::SwitchedBack;
    // Three answers serve four requests: the tests rely on the last one being repeated, so the
    // final check gets AL as well.
    d.extensionAnswers = {extensionAnswer("RQ"), extensionAnswer("RQ"), extensionAnswer("AL")};
    EXPECT_EQ(endOfFreeTimeDialog(h.w, variant), DialogEnd::PassEnd);
    EXPECT_TRUE(h.ts.console.printed("file found"));
    EXPECT_FALSE(h.ts.sandbox.exists(tg::paths::kYes)) << "the answer is taken once";
    EXPECT_TRUE(h.ts.console.printed("no response yet"));
    EXPECT_TRUE(h.ts.console.printed("gaming allowed"));
    EXPECT_EQ(d.messageFile(), "allowed");
    // One kill and two starts: the open box is ended and started again once the answer is in, when
    // the message file reads "allowed".
    EXPECT_EQ(d.pleaboxKills(), 1);
    EXPECT_EQ(d.pleaboxStarts(), 2);
    EXPECT_FALSE(h.w.loop.extensionWanted);
    EXPECT_EQ(h.w.loop.extensionAnswer, "AL");
    // Two requests 8 seconds apart, the third allowed, then the final check.
    ASSERT_EQ(d.extensionRequestTimes.size(), 4u);
    // Indexes 0 to 2 are the loop's requests, index 3 the final check. The early grant does not
    // bring that check forward; it still comes at T + 88.
    EXPECT_EQ(d.extensionRequestTimes[1] - d.extensionRequestTimes[0], 8);
    EXPECT_EQ(d.extensionRequestTimes[3], kSwitchTime + 88);
    EXPECT_TRUE(hadExtensionPeriod(d));
    // Monitoring back on: asked for by the timer, followed from the service when switched back.
    EXPECT_EQ(d.toggles().size(), variant == DialogVariant::Timer ? 1u : 0u);
    EXPECT_EQ(h.ts.console.printed("manually switched off"),
              variant == DialogVariant::SwitchedBack);
  }
}

// The switched-back check is a usage report like any other: one that cannot reach the service is
// counted on the Mac and kept for the service.
TEST(ExtensionDialog, ASwitchedBackReportThatCannotBeDeliveredIsCountedOnTheMac) {
  FreeTimeDevice d;
  d.monitorOn = true;
  d.h.w.policy.PCStatus = true;  // the report that switched monitoring back on
  // Only the report fails here. Switching off the desktop's reachability is another case, which
  // ends the daemon in NoNetworkBeforeTheFinalCheckEndsTheDaemon.
  d.reportsFail = true;
  (void)endOfFreeTimeDialog(d.h.w, DialogVariant::SwitchedBack);
  EXPECT_TRUE(d.h.ts.console.printed("the service cannot be reached"));
  EXPECT_TRUE(d.h.w.loop.offline);
  ASSERT_EQ(d.h.w.offlineMoments.size(), 1u);
  // Only an upper bound, since the dialog may run on after the report that failed.
  EXPECT_LE(d.h.w.offlineMoments[0], d.serverNow());
}

TEST(ExtensionDialog, ParentRefuses) {
  FreeTimeDevice d;
  d.childAsks();
  // The same RE answers both the loop, which yields "denied", and the final check, which withholds
  // the extension period.
  d.extensionAnswers = {extensionAnswer("RE")};
  EXPECT_EQ(endOfFreeTimeDialog(d.h.w, DialogVariant::Timer), DialogEnd::PassEnd);
  EXPECT_TRUE(d.h.ts.console.printed("Gaming Denied"));
  EXPECT_EQ(d.messageFile(), "denied");
  EXPECT_FALSE(hadExtensionPeriod(d));
}

TEST(ExtensionDialog, NobodyDecides) {
  for (const bool autoAllowed : {false, true}) {
    SCOPED_TRACE(autoAllowed ? "automatic granting" : "no automatic granting");
    FreeTimeDevice d;
    d.childAsks();
    d.h.w.policy.extensionAutoAllowed = autoAllowed;
    // Each request gets RQ, so only the time limit ends the loop, and autoAllowed then picks
    // between "allowed" and "timeout".
    d.extensionAnswers = {extensionAnswer("RQ")};
    EXPECT_EQ(endOfFreeTimeDialog(d.h.w, DialogVariant::Timer), DialogEnd::PassEnd);
    EXPECT_EQ(d.messageFile(), autoAllowed ? "allowed" : "timeout");
    EXPECT_EQ(d.h.ts.console.printed("gaming allowed"), autoAllowed);
    EXPECT_EQ(hadExtensionPeriod(d), autoAllowed);
    // Requests until start + 80, none after it but the final check.
    ASSERT_GE(d.extensionRequestTimes.size(), 2u);
    // The last entry is the final check, so the loop's last request is the one before it. The size
    // check above keeps this unsigned subtraction from wrapping.
    const auto lastInLoop = d.extensionRequestTimes[d.extensionRequestTimes.size() - 2];
    EXPECT_LE(lastInLoop, kSwitchTime + 80);
    // Proves that the loop used its whole time. With 8 seconds between requests, a last one at T +
    // 76 passes, as 76 <= 80 < 84; one at T + 72 would fail, as 80 > 80 is false.
    EXPECT_GT(lastInLoop + 8, kSwitchTime + 80);
  }
}

TEST(ExtensionDialog, SuccessWithoutExtensionRequest) {
  FreeTimeDevice d;
  d.childAsks();
  d.h.w.policy.extensionAutoAllowed = true;
  // A stored refusal to start from: the RQ expected in loop.extensionAnswer shows that the loop
  // does not fall back on this value when the field is absent.
  d.h.w.policy.extensionRequest = "RE";
  d.extensionAnswers = {json{{"status", "success"}}};
  EXPECT_EQ(endOfFreeTimeDialog(d.h.w, DialogVariant::Timer), DialogEnd::PassEnd);
  // In the request loop it counts as no decision yet ...
  EXPECT_TRUE(d.h.ts.console.printed("no response yet"));
  EXPECT_EQ(d.h.w.loop.extensionAnswer, "RQ");
  // ... and at the final check as a refusal, automatic granting or not.
  EXPECT_FALSE(hadExtensionPeriod(d));
  EXPECT_EQ(d.h.w.policy.extensionRequest, "RE");
}

TEST(ExtensionDialog, AnUnknownAnswerPausesOneSecondBeforeTheNextRequest) {
  FreeTimeDevice d;
  d.childAsks();
  d.extensionAnswers = {extensionAnswer("XX")};
  EXPECT_EQ(endOfFreeTimeDialog(d.h.w, DialogVariant::Timer), DialogEnd::PassEnd);
  const auto& times = d.extensionRequestTimes;
  ASSERT_GE(times.size(), 3u);
  // The bound i + 1 < size leaves out the last gap, which leads to the final check and is longer.
  // With 5 times, i runs from 1 to 3 and index 4 is not looked at.
  for (std::size_t i = 1; i + 1 < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 1);
  EXPECT_LE(times.size(), 80u) << "bounded by the limit";
  EXPECT_FALSE(hadExtensionPeriod(d));
}

// Only a device the service no longer knows ends the daemon at the final check; a failure for
// another reason (a refused proof, say) is a refusal and the daemon goes on enforcing.
TEST(ExtensionDialog, OnlyNotRegisteredAtTheFinalCheckEndsTheDaemon) {
  FreeTimeDevice d;
  d.extensionAnswers = {
      json{{"status", "failure"}, {"PCMonitorInfo", {{"errorMessage", "not registered"}}}}};
  // The exit is an exception, so nothing after the final check runs, and no toggle is sent.
  EXPECT_THROW((void)endOfFreeTimeDialog(d.h.w, DialogVariant::Timer), DaemonExit);
  EXPECT_TRUE(d.h.ts.console.printed("not registered"));
  EXPECT_TRUE(d.toggles().empty());

  // A second device, so that its toggles and console lines are counted from nothing.
  FreeTimeDevice refused;
  refused.extensionAnswers = {
      json{{"status", "failure"},
           {"PCMonitorInfo", {{"errorMessage", "request not signed by this Mac"}}}}};
  EXPECT_EQ(endOfFreeTimeDialog(refused.h.w, DialogVariant::Timer), DialogEnd::PassEnd);
  EXPECT_TRUE(refused.h.ts.console.printed("request not signed by this Mac"));
  EXPECT_EQ(refused.toggles().size(), 1u) << "monitoring is asked back on";
}

// A failure without a reason ends nothing: it is a refusal, and monitoring is asked back on.
TEST(ExtensionDialog, FailureWithoutAReasonAtTheFinalCheckIsARefusal) {
  for (const json& failure :
       {json{{"status", "failure"}}, json{{"status", "failure"}, {"PCMonitorInfo", json::object()}},
        json{{"status", "failure"}, {"PCMonitorInfo", {{"errorMessage", ""}}}}}) {
    SCOPED_TRACE(failure.dump());
    FreeTimeDevice d;
    // With automatic granting on, an answer taken for RQ would bring an extension period. Its
    // absence shows that each of these failures counts as a refusal.
    d.h.w.policy.extensionAutoAllowed = true;
    d.extensionAnswers = {failure};
    // Only lines printed from here on are searched, so that setup output cannot affect the search
    // for an empty one, which an empty reason printed as it is would produce.
    const std::size_t linesBefore = d.h.ts.console.lines().size();
    EXPECT_EQ(endOfFreeTimeDialog(d.h.w, DialogVariant::Timer), DialogEnd::PassEnd);
    EXPECT_FALSE(hadExtensionPeriod(d));
    EXPECT_EQ(d.toggles().size(), 1u) << "monitoring is asked back on";
    EXPECT_TRUE(d.h.ts.console.printed("changing toggle monitor on server"));
    const auto& lines = d.h.ts.console.lines();
    EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end(),
                         std::string()),
              0)
        << "no empty line";
  }
}

TEST(ExtensionDialog, PleaboxThatDoesNotEndIsEndedAfterTheDeadline) {
  FreeTimeDevice d;
  auto& h = d.h;
  // Pleabox runs until it is ended.
  h.ts.commands.answerScript(tg::scripts::isPleaboxRunning(),
                             tg::testing::FakeCommands::ok("Running"));
  // The kill changes the scripted answer, so the next look sees Pleabox ended. Returning nullopt
  // leaves a call to the scripted answers, which the look at Pleabox depends on.
  h.ts.commands.setHandler([&h](const tg::testing::FakeCommands::Call& call)
                               -> std::optional<tg::testing::FakeCommands::ShellAnswer> {
    if (call.text == "sudo killall -9 Pleabox") {
      h.ts.commands.answerScript(tg::scripts::isPleaboxRunning(),
                                 tg::testing::FakeCommands::ok("Not running"));
    }
    return std::nullopt;
  });
  EXPECT_EQ(endOfFreeTimeDialog(h.w, DialogVariant::Timer), DialogEnd::PassEnd);
  EXPECT_EQ(d.pleaboxKills(), 1);
  EXPECT_TRUE(h.ts.console.printed("Pleabox is Running"));
  // Ended at the first look past start + 90 (T + 91), seen ended a second later, then 8 s.
  EXPECT_EQ(d.extensionRequestTimes.back(), kSwitchTime + 100);
}

TEST(ExtensionDialog, NoNetworkBeforeTheFinalCheckEndsTheDaemon) {
  FreeTimeDevice d;
  d.h.ts.desktop.setReachable(false);
  // Thrown before any request is sent, unlike the "not registered" case, where the service's
  // answer ends the daemon.
  EXPECT_THROW((void)endOfFreeTimeDialog(d.h.w, DialogVariant::Timer), DaemonExit);
  EXPECT_TRUE(d.h.ts.console.printed("no internet"));
  EXPECT_TRUE(d.extensionRequests().empty());
}

TEST(ExtensionPeriod, FourTabGuardRunsAHundredSecondsApartWithTheHeartbeat) {
  FreeTimeDevice d;
  // Starts as false, so that the true found afterwards must have been written by the period
  // itself.
  d.h.ts.defaults.put("taskChecker", false);
  extensionPeriod(d.h.w);
  EXPECT_EQ(d.h.ts.clock.sleeps(), (std::vector<double>{100, 100, 100}));
  EXPECT_EQ(d.h.ts.defaults.boolean("taskChecker"), true);
}

}  // namespace
}  // namespace tg::daemon::testing
