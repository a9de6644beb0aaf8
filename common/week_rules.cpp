/*
 * Works out which day rules hold at an instant and converts a Week to and from JSON. dayRulesAt
 * finds the local day, picks that weekday's values or the every-day ones, then takes away school
 * hours in holidays and adds the bonus. weekJSON and weekFromJSON share the key names, the day
 * names and eachValue, so both directions keep the same form. Day texts are compared as plain
 * strings throughout, which is why isDayText checks them on the way in.
 */
#include "common/week_rules.h"

#include <algorithm>

#include "common/saturating.h"
#include "common/time_zone.h"
#include "common/usage_rules.h"

namespace tg {

namespace {

using nlohmann::json;

constexpr const char* kAllowanceKey = "daily_allowance";
constexpr const char* kScreenOffStartKey = "screen_off_start";
constexpr const char* kScreenOffStopKey = "screen_off_stop";
constexpr const char* kSchoolStartKey = "school_hour_start";
constexpr const char* kSchoolStopKey = "school_hour_stop";
// The week goes to Macs that drop every square bracket of an answer before they read it, so its
// form has objects only: the days by name, the holidays by their first day.
constexpr const char* kDayNames[] = {"monday", "tuesday",  "wednesday", "thursday",
                                     "friday", "saturday", "sunday"};

// Pairs each key with its field for both writing and reading, so a new setting needs adding only
// here. The reference is not const because the reader fills the fields in.
template <class Visit>
void eachValue(DayValues& v, Visit&& visit) {
  visit(kAllowanceKey, v.dailyAllowance);
  visit(kScreenOffStartKey, v.screenOffStart);
  visit(kScreenOffStopKey, v.screenOffStop);
  visit(kSchoolStartKey, v.schoolHourStart);
  visit(kSchoolStopKey, v.schoolHourStop);
}

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

// Gives 0 for Monday to 6 for Sunday, the order of kDayNames and week.days.
int weekdayOf(std::int64_t unixTime, const std::string& zone) {
  // localDay holds the instant within the years every zone can name; its weekday is %u there.
  const std::string day = localDay(unixTime, zone);
  const int year = std::stoi(day.substr(0, 4));
  const int month = std::stoi(day.substr(4, 2));
  const int date = std::stoi(day.substr(6, 2));
  // Days since 1970-01-01 (a Thursday) of the civil date.
  const int y = month <= 2 ? year - 1 : year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Months are counted from March, so a leap day falls at the end of the counted year. For 18
  // December 2026 the month counts as 9, and doy is 275 + 17 = 292.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + date - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  // Day 0 was a Thursday, hence the 3. Day 20805 (18 December 2026) gives 20808 % 7 = 4, Friday.
  // The second modulo keeps days before 1970 in range: day -4 gives 6, Sunday.
  return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

bool isDayText(const std::string& day) {
  // This must come first: with eight digits assured, std::stoi below cannot throw.
  if (day.size() != 8 ||
      !std::all_of(day.begin(), day.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int year = std::stoi(day.substr(0, 4));
  const int month = std::stoi(day.substr(4, 2));
  const int date = std::stoi(day.substr(6, 2));
  constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be in range before it indexes kLengths.
  if (year < 1 || month < 1 || month > 12 || date < 1) return false;
  const int length = kLengths[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  return date <= length;
}

bool isSchoolHoliday(const std::vector<Holiday>& holidays, const std::string& day) {
  // yyyymmdd texts order as their days do.
  return std::any_of(holidays.begin(), holidays.end(),
                     [&day](const Holiday& h) { return h.first <= day && day <= h.last; });
}

DayRules dayRulesAt(const DayValues& everyDay, const Week& week, std::int64_t unixTime,
                    const std::string& zone) {
  DayRules rules;
  rules.day = localDay(unixTime, zone);
  rules.weekday = weekdayOf(unixTime, zone);
  // A weekday's own values replace the every-day ones as a whole. A setting absent there stays
  // absent and is not filled from everyDay, which is how Saturday can have no school hours.
  rules.values = week.days[rules.weekday].value_or(everyDay);
  rules.schoolHoliday = isSchoolHoliday(week.holidays, rules.day);
  if (rules.schoolHoliday) {
    rules.values.schoolHourStart.reset();
    rules.values.schoolHourStop.reset();
  }
  // The bonus comes after the day's values are chosen, so it adds to that weekday's allowance: 90
  // + 30 = 120 on the bonus Friday.
  if (week.bonusDay == rules.day && week.bonusMinutes > 0) {
    rules.bonusMinutes = std::min(week.bonusMinutes, kMostBonusMinutes);
    // Without a limit there is nothing to add to.
    if (std::optional<std::int64_t>& allowance = rules.values.dailyAllowance) {
      allowance = clampedSum(*allowance, rules.bonusMinutes);
    }
  }
  return rules;
}

// A day set to empty values counts as a setting, since it replaces the every-day ones.
// schoolDevice and a bonus day without minutes do not count.
bool hasWeekSettings(const Week& week) {
  return std::any_of(week.days.begin(), week.days.end(),
                     [](const auto& day) { return day.has_value(); }) ||
         !week.holidays.empty() || week.bonusMinutes > 0;
}

json weekJSON(const Week& week) {
  json days = json::object();
  for (std::size_t i = 0; i < week.days.size(); ++i) {
    // A copy, because eachValue takes its argument by non-const reference and the week is const.
    std::optional<DayValues> day = week.days[i];
    if (!day) {
      // Null and an empty object differ: null means the every-day values apply, {} means a day
      // with none of the settings.
      days[kDayNames[i]] = nullptr;
      continue;
    }
    json values = json::object();
    eachValue(*day, [&values](const char* key, const std::optional<std::int64_t>& value) {
      if (value) values[key] = *value;
    });
    days[kDayNames[i]] = std::move(values);
  }
  json holidays = json::object();
  for (const Holiday& h : week.holidays) holidays[h.first] = h.last;
  json j{{"days", std::move(days)},
         {"holidays", std::move(holidays)},
         {"bonus", {{"day", week.bonusDay}, {"minutes", week.bonusMinutes}}}};
  if (week.schoolDevice) j["is_school_device"] = *week.schoolDevice;
  return j;
}

// Returns a whole week or nothing, so a caller never gets half of one. Sections that are missing
// or null keep their defaults, and unknown names at the top level are ignored.
std::optional<Week> weekFromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Week week;
  const auto days = j.find("days");
  if (days != j.end() && !days->is_null()) {
    if (!days->is_object()) return std::nullopt;
    for (const auto& item : days->items()) {
      const auto* name = std::find(std::begin(kDayNames), std::end(kDayNames), item.key());
      if (name == std::end(kDayNames)) return std::nullopt;
      const json& day = item.value();
      if (day.is_null()) continue;
      if (!day.is_object()) return std::nullopt;
      DayValues values;
      // A return inside the lambda leaves only that one visit, so the flag carries the failure out
      // to the function.
      bool sound = true;
      eachValue(values, [&](const char* key, std::optional<std::int64_t>& value) {
        const auto found = day.find(key);
        if (found == day.end() || found->is_null()) return;
        if (!found->is_number_integer()) {
          sound = false;
          return;
        }
        value = found->get<std::int64_t>();
      });
      if (!sound) return std::nullopt;
      week.days[static_cast<std::size_t>(name - std::begin(kDayNames))] = values;
    }
  }
  const auto holidays = j.find("holidays");
  if (holidays != j.end() && !holidays->is_null()) {
    // The count is checked before any entry is read or copied.
    if (!holidays->is_object() || holidays->size() > kMostHolidays) return std::nullopt;
    for (const auto& item : holidays->items()) {
      if (!item.value().is_string()) return std::nullopt;
      Holiday holiday{item.key(), item.value().get<std::string>()};
      if (!isDayText(holiday.first) || !isDayText(holiday.last) || holiday.last < holiday.first) {
        return std::nullopt;
      }
      week.holidays.push_back(std::move(holiday));
    }
    std::sort(week.holidays.begin(), week.holidays.end(),
              [](const Holiday& a, const Holiday& b) { return a.first < b.first; });
  }
  const auto schoolDevice = j.find("is_school_device");
  if (schoolDevice != j.end() && !schoolDevice->is_null()) {
    if (!schoolDevice->is_boolean()) return std::nullopt;
    week.schoolDevice = schoolDevice->get<bool>();
  }
  const auto bonus = j.find("bonus");
  if (bonus != j.end() && !bonus->is_null()) {
    if (!bonus->is_object()) return std::nullopt;
    const auto day = bonus->find("day");
    const auto minutes = bonus->find("minutes");
    // Both finds are compared with end() before they are dereferenced, so the order of these tests
    // matters. A bonus needs both its day and its minutes.
    if (day == bonus->end() || minutes == bonus->end() || !day->is_string() ||
        !minutes->is_number_integer()) {
      return std::nullopt;
    }
    week.bonusDay = day->get<std::string>();
    week.bonusMinutes = minutes->get<std::int64_t>();
    // An empty day is accepted, so that a week written without a bonus day can be read back. Any
    // other text must be a real calendar day.
    if ((!week.bonusDay.empty() && !isDayText(week.bonusDay)) || week.bonusMinutes < 0 ||
        week.bonusMinutes > kMostBonusMinutes) {
      return std::nullopt;
    }
  }
  return week;
}

}  // namespace tg
