#include "common/usage_rules.h"

#include <gtest/gtest.h>

#include "service/service_clock.h"

namespace tg::service {
namespace {

constexpr std::int64_t kMonday = 1709510400;  // 2024-03-04 00:00:00 UTC
constexpr std::int64_t kHour = 3600;

// A child using the Mac: one report every `step` seconds whose lastUsed is the report time,
// on a virtual clock.
struct Child {
  ManualClock clock{kMonday + 8 * kHour};
  UsageState state;
  UsageRules rules;

  Verdict report(std::optional<std::int64_t> lastUsed) {
    return applyUsageReport(state, rules, lastUsed, clock.now());
  }
  Verdict useFor(std::int64_t seconds, std::int64_t step = 11) {
    Verdict verdict = report(clock.now());
    for (std::int64_t t = 0; t < seconds; t += step) {
      clock.advance(step);
      verdict = report(clock.now());
    }
    return verdict;
  }
};

TEST(UsageRules, ReportsCloserThanTheGapCountAsUseAndLongerGapsDoNot) {
  Child child;
  child.useFor(10 * 60);
  EXPECT_NEAR(child.state.dayUsedSeconds, 10 * 60, 11);
  const std::int64_t before = child.state.dayUsedSeconds;

  child.clock.advance(kContinuousGapSeconds + 1);  // away for a moment longer than the gap
  child.report(child.clock.now());
  EXPECT_EQ(child.state.dayUsedSeconds, before);

  child.clock.advance(kContinuousGapSeconds);  // a gap of exactly the limit still counts
  child.report(child.clock.now());
  EXPECT_EQ(child.state.dayUsedSeconds, before + kContinuousGapSeconds);
}

TEST(UsageRules, ReportsWithoutLastUsedOldOrRepeatedMomentsAddNothing) {
  Child child;
  child.useFor(60);
  const auto used = child.state.dayUsedSeconds;
  const auto last = *child.state.lastUsed;

  child.clock.advance(20);
  const Verdict verdict = child.report(std::nullopt);  // idle or screen-off report
  EXPECT_EQ(child.state.dayUsedSeconds, used);
  EXPECT_EQ(verdict.lastUsed, last);

  child.report(last - 5);                       // older than the last moment
  child.report(child.clock.now() - 2 * 86400);  // older than a day
  EXPECT_EQ(child.state.dayUsedSeconds, used);
  EXPECT_EQ(*child.state.lastUsed, last);

  // A moment from the future counts as now.
  child.report(child.clock.now() + 1000);
  EXPECT_EQ(*child.state.lastUsed, child.clock.now());
  EXPECT_EQ(child.state.dayUsedSeconds, used + 20);
}

TEST(UsageRules, DailyAllowanceEndsUseUntilTheDevicesMidnight) {
  Child child;
  child.rules.dailyAllowanceMinutes = 30;
  child.rules.timezone = "Asia/Tokyo";  // UTC+9: local midnight is 15:00 UTC
  Verdict verdict = child.useFor(29 * 60);
  EXPECT_TRUE(verdict.allowed);
  EXPECT_TRUE(verdict.cumulativeAllowed);

  verdict = child.useFor(2 * 60);
  EXPECT_FALSE(verdict.allowed);
  EXPECT_FALSE(verdict.cumulativeAllowed);
  EXPECT_TRUE(verdict.mandatoryBreakAllowed);

  // 14:59 UTC is still the same day in Tokyo; 15:00 UTC is the next one.
  child.clock.set(kMonday + 15 * kHour - 60);
  EXPECT_FALSE(currentVerdict(child.state, child.rules, child.clock.now()).cumulativeAllowed);
  child.clock.set(kMonday + 15 * kHour);
  verdict = child.report(child.clock.now());
  EXPECT_TRUE(verdict.allowed);
  EXPECT_EQ(child.state.dayUsedSeconds, 0);
  EXPECT_EQ(child.state.day, "20240305");
}

TEST(UsageRules, UnknownZoneCountsDaysInUTC) {
  EXPECT_EQ(localDay(kMonday - 1, "Not/AZone"), "20240303");
  EXPECT_EQ(localDay(kMonday, ""), "20240304");
  EXPECT_EQ(localDay(kMonday - 1, "Europe/Berlin"), "20240304");
}

TEST(UsageRules, MandatoryBreakAfterTheStretchLastsTheBreakDuration) {
  Child child;
  child.rules.breakAfterMinutes = 30;
  child.rules.mandatoryBreakDuration = 10;
  Verdict verdict = child.useFor(29 * 60);
  EXPECT_TRUE(verdict.mandatoryBreakAllowed);

  verdict = child.useFor(60);
  ASSERT_FALSE(verdict.mandatoryBreakAllowed);
  EXPECT_FALSE(verdict.allowed);
  EXPECT_TRUE(verdict.cumulativeAllowed);
  // The break began at the first report that completed 30 minutes of continuous use.
  const std::int64_t breakStart = verdict.lastUsed;
  EXPECT_GE(breakStart, kMonday + 8 * kHour + 30 * 60);
  EXPECT_LT(breakStart, kMonday + 8 * kHour + 30 * 60 + 11);
  const std::int64_t usedAtBreak = child.state.dayUsedSeconds;

  // During the break the verdict keeps the same start (a restarted Mac takes the break up with
  // the same end), and reports add no use.
  child.clock.set(breakStart + 9 * 60);
  verdict = child.report(child.clock.now());
  EXPECT_FALSE(verdict.mandatoryBreakAllowed);
  EXPECT_EQ(verdict.lastUsed, breakStart);
  EXPECT_EQ(child.state.dayUsedSeconds, usedAtBreak);

  // At lastUsed + duration the break is over and a new stretch begins.
  child.clock.set(breakStart + 10 * 60);
  verdict = child.report(child.clock.now());
  EXPECT_TRUE(verdict.allowed);
  EXPECT_EQ(child.state.stretchSeconds, 0);
  verdict = child.useFor(29 * 60);
  EXPECT_TRUE(verdict.mandatoryBreakAllowed);
}

TEST(UsageRules, APauseAsLongAsABreakStartsANewStretch) {
  Child child;
  child.rules.breakAfterMinutes = 30;
  child.rules.mandatoryBreakDuration = 10;
  child.useFor(20 * 60);

  child.clock.advance(5 * 60);  // a short pause keeps the stretch
  child.useFor(11 * 60);
  EXPECT_FALSE(currentVerdict(child.state, child.rules, child.clock.now()).mandatoryBreakAllowed);

  Child rested;
  rested.rules = child.rules;
  rested.useFor(20 * 60);
  rested.clock.advance(10 * 60);  // a pause of the break's length
  const Verdict verdict = rested.useFor(11 * 60);
  EXPECT_TRUE(verdict.mandatoryBreakAllowed);
  EXPECT_LT(rested.state.stretchSeconds, 12 * 60);
}

TEST(UsageRules, BreaksNeedBothSettings) {
  for (const auto& [after, duration] :
       {std::pair<std::optional<std::int64_t>, std::int64_t>{std::nullopt, 10}, {30, 0}}) {
    Child child;
    child.rules.breakAfterMinutes = after;
    child.rules.mandatoryBreakDuration = duration;
    EXPECT_TRUE(child.useFor(60 * 60).mandatoryBreakAllowed);
  }
}

TEST(UsageRules, RemovingTheBreakSettingEndsARunningBreak) {
  Child child;
  child.rules.breakAfterMinutes = 5;
  child.rules.mandatoryBreakDuration = 10;
  ASSERT_FALSE(child.useFor(6 * 60).mandatoryBreakAllowed);
  child.rules.breakAfterMinutes.reset();
  EXPECT_TRUE(child.report(std::nullopt).allowed);
}

TEST(UsageRules, FreeTimeLimitsNothingAndCountsNothing) {
  Child child;
  child.rules.dailyAllowanceMinutes = 0;
  child.rules.breakAfterMinutes = 1;
  child.rules.mandatoryBreakDuration = 10;
  child.rules.monitorActive = false;
  const Verdict verdict = child.useFor(30 * 60);
  EXPECT_TRUE(verdict.allowed);
  EXPECT_TRUE(verdict.cumulativeAllowed);
  EXPECT_TRUE(verdict.mandatoryBreakAllowed);
  EXPECT_EQ(child.state.dayUsedSeconds, 0);
  EXPECT_EQ(verdict.lastUsed, child.clock.now());

  child.rules.monitorActive = true;  // an allowance of 0 allows nothing once monitoring is on
  EXPECT_FALSE(child.report(std::nullopt).cumulativeAllowed);
}

}  // namespace
}  // namespace tg::service
