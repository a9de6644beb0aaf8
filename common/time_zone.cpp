/*
 * Converts instants to local times and days with the date library's zone database. Lookups there
 * throw for unknown names, so each function catches and falls back to UTC or, in isKnownTimeZone,
 * answers false.
 */
#include "common/time_zone.h"

#include <date/tz.h>
#include <chrono>
#include <cstdlib>

namespace tg {

namespace {

// Null means that even the default zone could not be loaded; callers must then do without a zone.
const date::time_zone* zoneOrUTC(const std::string& zone) {
  try {
    return date::locate_zone(zone);
  } catch (const std::exception&) {
    try {
      return date::locate_zone(kDefaultTimeZone);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
}

}  // namespace

bool isKnownTimeZone(const std::string& zone) {
  if (zone.empty()) return false;
  try {
    return date::locate_zone(zone) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

std::string formatInZone(std::int64_t unixTime, const std::string& zone, const char* pattern) {
  const std::chrono::sys_seconds instant{std::chrono::seconds{unixTime}};
  try {
    if (const date::time_zone* tz = zoneOrUTC(zone)) {
      return date::format(pattern, date::make_zoned(tz, instant));
    }
  } catch (const std::exception&) {
  }
  // Reached without a zone or after a failure above; the instant is then formatted as UTC.
  return date::format(pattern, instant);
}

std::string formatTimeOfDay(std::int64_t unixTime, const std::string& zone) {
  return formatInZone(unixTime, zone, "%H:%M:%S");
}

std::int64_t startOfDay(std::int64_t unixTime, const std::string& zone) {
  const std::chrono::sys_seconds instant{std::chrono::seconds{unixTime}};
  const date::time_zone* tz = zoneOrUTC(zone);
  if (tz == nullptr) {
    // floor rounds down before 1970 too: -1 gives day -1, so -86400.
    return std::chrono::floor<date::days>(instant).time_since_epoch().count() * 86400;
  }
  try {
    // Midnight is converted back with its own UTC offset, not the instant's. At noon in Berlin on
    // 29 March 2026 the day began 11 hours earlier, as the clock had skipped one.
    const auto local = tz->to_local(instant);
    const auto midnight = std::chrono::floor<date::days>(local);
    // choose::earliest also settles a midnight that the clock skips or repeats.
    const auto start = tz->to_sys(midnight, date::choose::earliest);
    return std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  } catch (const std::exception&) {
    return std::chrono::floor<date::days>(instant).time_since_epoch().count() * 86400;
  }
}

std::string systemTimeZoneName() {
  if (const char* tzEnv = std::getenv("TZ"); tzEnv != nullptr) {
    // TZ may carry a leading colon, as in ":Europe/Berlin". A value that names no zone is passed
    // over for the system's setting.
    std::string name = tzEnv[0] == ':' ? tzEnv + 1 : tzEnv;
    if (isKnownTimeZone(name)) return name;
  }
  try {
    if (const date::time_zone* tz = date::current_zone()) return std::string(tz->name());
  } catch (const std::exception&) {
  }
  return kDefaultTimeZone;
}

}  // namespace tg
