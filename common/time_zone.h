// Times of day and days in a named IANA time zone.
#pragma once

#include <cstdint>
#include <string>

namespace tg {

inline constexpr const char* kDefaultTimeZone = "Etc/UTC";

// True when the identifier names a zone of the system's time-zone database.
[[nodiscard]] bool isKnownTimeZone(const std::string& zone);

// Formats the instant (seconds since 1970 UTC) in the zone with a strftime-style pattern
// ("%H:%M:%S", "%Y%m%d", "%I:%M %p"). A zone that names nothing counts as Etc/UTC.
[[nodiscard]] std::string formatInZone(std::int64_t unixTime, const std::string& zone,
                                       const char* pattern);

// "HH:mm:ss", 24-hour clock, of the instant in the zone.
[[nodiscard]] std::string formatTimeOfDay(std::int64_t unixTime, const std::string& zone);

// The instant at which the local day containing unixTime began in the zone (its midnight, or the
// first instant of the day where the clock skips midnight).
[[nodiscard]] std::int64_t startOfDay(std::int64_t unixTime, const std::string& zone);

// The time-zone identifier this machine runs in (from TZ or /etc/localtime), "Etc/UTC" when
// unknown. Programs ask their Clock (SystemClock reads it here), so tests can steer it.
[[nodiscard]] std::string systemTimeZoneName();

}  // namespace tg
