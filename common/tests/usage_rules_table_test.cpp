// The usage rules that the service applies to the reports it receives and Wardend applies on
// the Mac while the service cannot be reached: one table of use patterns and the verdicts they
// lead to.
#include "common/usage_rules.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tg
