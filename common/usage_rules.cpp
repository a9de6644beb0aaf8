#include "common/usage_rules.h"

#include <algorithm>

#include "common/saturating.h"
#include "common/time_zone.h"

namespace tg {

namespace {

// The end of the running break: its start and the break's length.
std::int64_t breakEndOf(const UsageState& state, const UsageRules& rules) {
  return clampedSum(*state.breakStart, minutesToSeconds(rules.mandatoryBreakDuration));
}

// The instants whose local day has a four-digit year in every zone (no zone is a day away from
// UTC), 0001-01-02 to 9999-12-30 UTC: the calendar arithmetic of days is made for them.
constexpr std::int64_t kEarliestDayTime = -62'135'596'800 + 86'400;
constexpr std::int64_t kLatestDayTime = 253'402'300'799 - 86'400;

bool breaksConfigured(const UsageRules& rules) {
  return rules.mandatoryBreakDuration > 0 && rules.breakAfterMinutes &&
         *rules.breakAfterMinutes > 0;
}

// Rolls the day total over at the device's midnight and ends a break whose time is up (or
// whose setting the parent has removed).
void settle(UsageState& state, const UsageRules& rules, std::int64_t now) {
  const std::string today = localDay(now, rules.timezone);
  if (state.day != today) {
    state.day = today;
    state.dayUsedSeconds = 0;
  }
  if (state.breakStart && (!breaksConfigured(rules) || now >= breakEndOf(state, rules))) {
    // Counting starts again where the break ended: input during the break is not use.
    const std::int64_t breakEnd = std::min(now, breakEndOf(state, rules));
    state.lastUsed = std::max(state.lastUsed.value_or(breakEnd), breakEnd);
    state.breakStart.reset();
    state.stretchSeconds = 0;
  }
}

Verdict verdictOf(const UsageState& state, const UsageRules& rules, std::int64_t now) {
  Verdict verdict;
  verdict.lastUsed = state.lastUsed.value_or(0);
  if (!rules.monitorActive) return verdict;
  if (state.breakStart && now < breakEndOf(state, rules)) {
    verdict.mandatoryBreakAllowed = false;
    verdict.lastUsed = *state.breakStart;
  }
  if (rules.dailyAllowanceMinutes &&
      state.dayUsedSeconds >= minutesToSeconds(*rules.dailyAllowanceMinutes)) {
    verdict.cumulativeAllowed = false;
  }
  verdict.allowed = verdict.mandatoryBreakAllowed && verdict.cumulativeAllowed;
  return verdict;
}

}  // namespace

std::string localDay(std::int64_t unixTime, const std::string& zone) {
  return formatInZone(std::clamp(unixTime, kEarliestDayTime, kLatestDayTime), zone, "%Y%m%d");
}

Verdict applyUsageReport(UsageState& state, const UsageRules& rules,
                         std::optional<std::int64_t> lastUsed, std::int64_t now) {
  settle(state, rules, now);
  if (lastUsed && *lastUsed > clampedDifference(now, kOldestMomentSeconds)) {
    // A moment from the future counts as now; one not after the last counted moment was
    // counted already; one older than a day is ignored.
    const std::int64_t moment = std::min(*lastUsed, now);
    if (!state.lastUsed || moment > *state.lastUsed) {
      const bool counting = rules.monitorActive && !state.breakStart && state.lastUsed;
      if (counting) {
        const std::int64_t gap = clampedDifference(moment, *state.lastUsed);
        if (gap <= kContinuousGapSeconds) {
          state.dayUsedSeconds = clampedSum(state.dayUsedSeconds, gap);
          state.stretchSeconds = clampedSum(state.stretchSeconds, gap);
        } else if (rules.mandatoryBreakDuration > 0 &&
                   gap >= minutesToSeconds(rules.mandatoryBreakDuration)) {
          // A pause as long as a mandatory break counts as one.
          state.stretchSeconds = 0;
        }
      }
      state.lastUsed = moment;
    }
  }
  if (rules.monitorActive && breaksConfigured(rules) && !state.breakStart &&
      state.stretchSeconds >= minutesToSeconds(*rules.breakAfterMinutes)) {
    state.breakStart = state.lastUsed.value_or(now);
    settle(state, rules, now);
  }
  return verdictOf(state, rules, now);
}

Verdict currentVerdict(UsageState& state, const UsageRules& rules, std::int64_t now) {
  settle(state, rules, now);
  return verdictOf(state, rules, now);
}

}  // namespace tg
