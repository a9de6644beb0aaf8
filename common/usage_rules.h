// The usage and verdict rules: the service applies them to the reports it receives, and Wardend
// applies the same ones on the Mac while the service cannot be reached, so both decide alike.
// Pure functions of the stored state, the device's rules and "now", so they can be checked on a
// virtual clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tg {

// Two reported input moments at most this many seconds apart count as use in between; a
// longer gap means the child was away and counts as nothing.
inline constexpr std::int64_t kContinuousGapSeconds = 60;
// Reported moments older than this are ignored.
inline constexpr std::int64_t kOldestMomentSeconds = 86400;

// What the service (and, while it cannot be reached, the Mac) keeps per device between reports.
struct UsageState {
  std::string day;                         // the device's local day of dayUsedSeconds, yyyymmdd
  std::int64_t dayUsedSeconds = 0;         // use counted on that day
  std::optional<std::int64_t> lastUsed;    // the latest input moment reported
  std::int64_t stretchSeconds = 0;         // use since the last break or long pause
  std::optional<std::int64_t> breakStart;  // when the running mandatory break began
};

// The device's settings that the rules read.
struct UsageRules {
  bool monitorActive = true;                          // false: free time, nothing is limited
  std::optional<std::int64_t> dailyAllowanceMinutes;  // absent: no daily limit
  std::optional<std::int64_t> breakAfterMinutes;      // absent: no mandatory breaks
  std::int64_t mandatoryBreakDuration = 0;            // minutes; 0: no mandatory breaks
  std::string timezone;                               // empty or unknown: Etc/UTC
};

struct Verdict {
  bool allowed = true;
  bool cumulativeAllowed = true;
  bool mandatoryBreakAllowed = true;
  std::int64_t lastUsed = 0;  // the break's start while one runs, else the latest input moment
};

// The local day (yyyymmdd) of the instant in the zone; Etc/UTC for an unknown zone. An instant
// before 0001-01-02 or after 9999-12-30 (UTC) counts as that day's, so that every zone's day has
// a four-digit year.
[[nodiscard]] std::string localDay(std::int64_t unixTime, const std::string& zone);

// Applies one usage report (lastUsed absent: the report carried none) received at now, and
// returns the verdict that answers it.
Verdict applyUsageReport(UsageState& state, const UsageRules& rules,
                         std::optional<std::int64_t> lastUsed, std::int64_t now);

// The verdict at now without a new report (the state still rolls over days and ends breaks).
Verdict currentVerdict(UsageState& state, const UsageRules& rules, std::int64_t now);

}  // namespace tg
