#include "common/usage_rules.h"

#include <algorithm>

#include "common/time_zone.h"

namespace tg {

namespace {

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
  if (state.breakStart &&
      (!breaksConfigured(rules) || now >= *state.breakStart + rules.mandatoryBreakDuration * 60)) {
    // Counting starts again where the break ended: input during the break is not use.
    const std::int64_t breakEnd =
        std::min(now, *state.breakStart + rules.mandatoryBreakDuration * 60);
    state.lastUsed = std::max(state.lastUsed.value_or(breakEnd), breakEnd);
    state.breakStart.reset();
    state.stretchSeconds = 0;
  }
}

Verdict verdictOf(const UsageState& state, const UsageRules& rules, std::int64_t now) {
  Verdict verdict;
  verdict.lastUsed = state.lastUsed.value_or(0);
  if (!rules.monitorActive) return verdict;
  if (state.breakStart && now < *state.breakStart + rules.mandatoryBreakDuration * 60) {
    verdict.mandatoryBreakAllowed = false;
    verdict.lastUsed = *state.breakStart;
  }
  if (rules.dailyAllowanceMinutes && state.dayUsedSeconds >= *rules.dailyAllowanceMinutes * 60) {
    verdict.cumulativeAllowed = false;
  }
  verdict.allowed = verdict.mandatoryBreakAllowed && verdict.cumulativeAllowed;
  return verdict;
}

}  // namespace

std::string localDay(std::int64_t unixTime, const std::string& zone) {
  return formatInZone(unixTime, zone, "%Y%m%d");
}

Verdict applyUsageReport(UsageState& state, const UsageRules& rules,
                         std::optional<std::int64_t> lastUsed, std::int64_t now) {
  settle(state, rules, now);
  if (lastUsed && *lastUsed > now - kOldestMomentSeconds) {
    // A moment from the future counts as now; one not after the last counted moment was
    // counted already; one older than a day is ignored.
    const std::int64_t moment = std::min(*lastUsed, now);
    if (!state.lastUsed || moment > *state.lastUsed) {
      const bool counting = rules.monitorActive && !state.breakStart && state.lastUsed;
      if (counting) {
        const std::int64_t gap = moment - *state.lastUsed;
        if (gap <= kContinuousGapSeconds) {
          state.dayUsedSeconds += gap;
          state.stretchSeconds += gap;
        } else if (rules.mandatoryBreakDuration > 0 && gap >= rules.mandatoryBreakDuration * 60) {
          // A pause as long as a mandatory break counts as one.
          state.stretchSeconds = 0;
        }
      }
      state.lastUsed = moment;
    }
  }
  if (rules.monitorActive && breaksConfigured(rules) && !state.breakStart &&
      state.stretchSeconds >= *rules.breakAfterMinutes * 60) {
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
