// The usage rules that the service applies to the reports it receives and Wardend applies on
// the Mac while the service cannot be reached: one table of use patterns and the verdicts they
// lead to.
#include "common/usage_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tg {
namespace {

constexpr std::int64_t kStart = 1709539200;  // 2024-03-04 08:00:00 UTC

struct Step {
  std::int64_t seconds;  // how long the child uses the Mac, one report every 11 seconds
  std::int64_t pause;    // then how long it is away, without reports
};

struct RulesCase {
  const char* name;
  UsageRules rules;
  std::vector<Step> steps;
  bool allowed;
  bool cumulativeAllowed;
  bool mandatoryBreakAllowed;
  std::int64_t usedSeconds;  // the day's use counted
};

UsageRules rulesWith(std::optional<std::int64_t> allowance, std::optional<std::int64_t> after,
                     std::int64_t duration, bool monitorActive = true) {
  UsageRules rules;
  rules.monitorActive = monitorActive;
  rules.dailyAllowanceMinutes = allowance;
  rules.breakAfterMinutes = after;
  rules.mandatoryBreakDuration = duration;
  rules.timezone = "Etc/UTC";
  return rules;
}

const std::vector<RulesCase>& cases() {
  static const std::vector<RulesCase> table = {
      {"no limits", rulesWith(std::nullopt, std::nullopt, 0), {{3600, 0}}, true, true, true, 3597},
      {"within the allowance",
       rulesWith(30, std::nullopt, 0),
       {{29 * 60, 0}},
       true,
       true,
       true,
       1738},
      {"allowance used up",
       rulesWith(30, std::nullopt, 0),
       {{31 * 60, 0}},
       false,
       false,
       true,
       1859},
      {"a pause longer than the gap counts nothing",
       rulesWith(30, std::nullopt, 0),
       {{20 * 60, 10 * 60}, {9 * 60, 0}},
       true,
       true,
       true,
       1738},
      {"zero allowance", rulesWith(0, std::nullopt, 0), {{11, 0}}, false, false, true, 0},
      {"break due after the stretch",
       rulesWith(std::nullopt, 20, 10),
       {{21 * 60, 0}},
       false,
       true,
       false,
       1210},
      {"a pause as long as a break starts a new stretch",
       rulesWith(std::nullopt, 20, 10),
       {{15 * 60, 10 * 60}, {15 * 60, 0}},
       true,
       true,
       true,
       1782},
      {"break needs its duration",
       rulesWith(std::nullopt, 20, 0),
       {{30 * 60, 0}},
       true,
       true,
       true,
       1793},
      {"free time limits and counts nothing",
       rulesWith(1, 1, 10, false),
       {{30 * 60, 0}},
       true,
       true,
       true,
       0},
  };
  return table;
}

TEST(SharedUsageRules, EachUsePatternGivesItsVerdict) {
  for (const RulesCase& c : cases()) {
    SCOPED_TRACE(c.name);
    UsageState state;
    std::int64_t now = kStart;
    Verdict verdict;
    for (const Step& step : c.steps) {
      for (std::int64_t t = 0; t < step.seconds; t += 11) {
        verdict = applyUsageReport(state, c.rules, now, now);
        now += 11;
      }
      now += step.pause;
    }
    verdict = applyUsageReport(state, c.rules, std::nullopt, now);
    EXPECT_EQ(verdict.allowed, c.allowed);
    EXPECT_EQ(verdict.cumulativeAllowed, c.cumulativeAllowed);
    EXPECT_EQ(verdict.mandatoryBreakAllowed, c.mandatoryBreakAllowed);
    EXPECT_EQ(state.dayUsedSeconds, c.usedSeconds);
  }
}

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

struct Report {
  std::optional<std::int64_t> lastUsed;
  std::int64_t now;
};

// Use from kStart on, one report every 11 seconds, then one report without input.
std::vector<Report> useFor(std::int64_t seconds) {
  std::vector<Report> reports;
  std::int64_t now = kStart;
  for (std::int64_t t = 0; t < seconds; t += 11, now += 11) reports.push_back({now, now});
  reports.push_back({std::nullopt, now});
  return reports;
}

// The service's values (the parent's settings, the kept state, the clock) may hold any whole
// number. None of them overflows the rules' arithmetic: each is held at the nearest value a
// whole number can hold, and the verdict is the one that value means.
TEST(SharedUsageRules, AbsurdValuesAreHeldWithinRangeAndDecideAsTheyMean) {
  struct Case {
    const char* name;
    UsageRules rules;
    UsageState state;
    std::vector<Report> reports;
    bool cumulativeAllowed;
    bool mandatoryBreakAllowed;
    std::int64_t usedSeconds;
  };
  const auto stateWith = [](auto change) {
    UsageState state;
    state.day = "20240304";
    change(state);
    return state;
  };
  const UsageState fresh;
  const Case cases[] = {
      {"the largest allowance", rulesWith(kMost, std::nullopt, 0), fresh, useFor(66), true, true,
       55},
      {"the smallest allowance", rulesWith(kLeast, std::nullopt, 0), fresh, useFor(66), false, true,
       55},
      {"a negative allowance", rulesWith(-1, std::nullopt, 0), fresh, useFor(0), false, true, 0},
      {"a break after the longest stretch", rulesWith(std::nullopt, kMost, 10), fresh,
       useFor(30 * 60), true, true, 1793},
      {"the longest break", rulesWith(std::nullopt, 1, kMost), fresh, useFor(5 * 60), true, false,
       66},
      {"a break of negative length", rulesWith(std::nullopt, 1, kLeast), fresh, useFor(5 * 60),
       true, true, 297},
      {"a break after a negative stretch", rulesWith(std::nullopt, kLeast, 10), fresh,
       useFor(5 * 60), true, true, 297},
      {"a day's use at the largest number", rulesWith(kMost, std::nullopt, 0),
       stateWith([](UsageState& s) {
         s.dayUsedSeconds = kMost;
         s.lastUsed = kStart - 11;
       }),
       useFor(22), false, true, kMost},
      {"a stretch at the largest number", rulesWith(std::nullopt, 20, 10),
       stateWith([](UsageState& s) {
         s.stretchSeconds = kMost;
         s.lastUsed = kStart - 11;
       }),
       useFor(22), true, false, 11},
      {"the earliest last input", rulesWith(30, std::nullopt, 0),
       stateWith([](UsageState& s) { s.lastUsed = kLeast; }), useFor(11), true, true, 0},
      {"a break begun at the largest number", rulesWith(std::nullopt, 20, 10),
       stateWith([](UsageState& s) { s.breakStart = kMost; }), useFor(11), true, false, 0},
      {"a break begun at the smallest number", rulesWith(std::nullopt, 20, 10),
       stateWith([](UsageState& s) { s.breakStart = kLeast; }), useFor(22), true, true, 11},
      {"the clock at the largest number",
       rulesWith(30, 20, 10),
       fresh,
       {{kMost, kMost}, {kLeast, kMost}, {std::nullopt, kMost}},
       true,
       true,
       0},
      {"the clock at the smallest number",
       rulesWith(30, 20, 10),
       fresh,
       {{kLeast, kLeast}, {kMost, kLeast}, {std::nullopt, kLeast}},
       true,
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageState state = c.state;
    Verdict verdict;
    for (const Report& report : c.reports) {
      verdict = applyUsageReport(state, c.rules, report.lastUsed, report.now);
    }
    EXPECT_EQ(verdict.cumulativeAllowed, c.cumulativeAllowed);
    EXPECT_EQ(verdict.mandatoryBreakAllowed, c.mandatoryBreakAllowed);
    EXPECT_EQ(verdict.allowed, c.cumulativeAllowed && c.mandatoryBreakAllowed);
    EXPECT_EQ(state.dayUsedSeconds, c.usedSeconds);
    const Verdict later = currentVerdict(state, c.rules, c.reports.back().now);
    EXPECT_EQ(later.allowed, verdict.allowed);
  }
}

// Instants beyond the four-digit years count as a day near their end, in every zone.
TEST(SharedUsageRules, TheLocalDayOfAnAbsurdInstantHasAFourDigitYear) {
  EXPECT_EQ(localDay(kMost, "Etc/UTC"), "99991230");
  EXPECT_EQ(localDay(kMost, "Pacific/Kiritimati"), "99991231");
  EXPECT_EQ(localDay(kLeast, "Etc/UTC"), "00010102");
  EXPECT_EQ(localDay(kLeast, "America/Los_Angeles"), "00010101");
  EXPECT_EQ(localDay(kStart, "Europe/Berlin"), "20240304");
}

}  // namespace
}  // namespace tg
