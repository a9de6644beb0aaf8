// The day rules of the family's week, shared by the service and Wardend: which allowance,
// screen-off window and school hours apply at an instant in a zone.
#include "common/week_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tg {
namespace {

using nlohmann::json;

// Weekdays count from Monday as 0, which is what weekdayOf returns and how week.days is indexed.
constexpr int kFriday = 4;
constexpr int kSaturday = 5;

// Passing std::nullopt or {} leaves that setting absent. The times are minutes after midnight:
// 1260 is 21:00, and 420 is 07:00.
DayValues values(std::optional<std::int64_t> allowance, std::optional<std::int64_t> offStart,
                 std::optional<std::int64_t> offStop, std::optional<std::int64_t> schoolStart,
                 std::optional<std::int64_t> schoolStop) {
  return DayValues{allowance, offStart, offStop, schoolStart, schoolStop};
}

// Every day an hour, bed from 21:00 to 07:00, school from 08:00 to 13:00; Friday an hour and a
// half with bed at 23:00; Saturday three hours, bed at 23:30 until 09:00 and no school; the
// Christmas holidays; half an hour more on Friday 18 December.
const DayValues kEveryDay = values(60, 1260, 420, 480, 780);

// Only Friday and Saturday get values of their own. The other entries stay absent, so dayRulesAt
// takes the every-day values for them.
Week familyWeek() {
  Week week;
  week.days[kFriday] = values(90, 1380, 420, 480, 780);
  week.days[kSaturday] = values(180, 1410, 540, std::nullopt, std::nullopt);
  week.holidays = {{"20261221", "20270106"}};
  week.bonusDay = "20261218";
  week.bonusMinutes = 30;
  // dayRulesAt does not read this setting; it is here so that the JSON round trip below has a
  // value to carry.
  week.schoolDevice = true;
  return week;
}

// An instant and zone with the rules expected there. The bonus has no field of its own: a row
// shows it through the allowance in values.
struct DayCase {
  const char* name;
  std::int64_t instant;
  const char* zone;
  const char* day;
  int weekday;
  DayValues values;
  bool holiday;
};

// Most rows stand on one side of a boundary. 1797634799 is 23:59:59 on Friday in Berlin; one
// second later Berlin has Saturday, while Los Angeles, nine hours behind, is at 15:00 on Friday.
// The expected 120 minutes are Friday's own 90 plus the bonus of 30, and the bonus ends with the
// local day, not with the UTC day.
TEST(WeekRules, DayRulesAtInstantsInZones) {
  const std::vector<DayCase> cases = {
      {"Friday's last second in Berlin, with the bonus", 1797634799, "Europe/Berlin", "20261218",
       kFriday, values(120, 1380, 420, 480, 780), false},
      {"Saturday's first second in Berlin: the new day, no bonus", 1797634800, "Europe/Berlin",
       "20261219", kSaturday, values(180, 1410, 540, std::nullopt, std::nullopt), false},
      {"the same instant is still Friday afternoon in Los Angeles", 1797634800,
       "America/Los_Angeles", "20261218", kFriday, values(120, 1380, 420, 480, 780), false},
      {"Los Angeles turns to Saturday at its own midnight", 1797667200, "America/Los_Angeles",
       "20261219", kSaturday, values(180, 1410, 540, std::nullopt, std::nullopt), false},
      {"an unknown zone counts as UTC", 1797634800, "Mars/Olympus", "20261218", kFriday,
       values(120, 1380, 420, 480, 780), false},
      {"the night summer time begins: Sunday 00:30 in Berlin", 1774740600, "Europe/Berlin",
       "20260329", 6, kEveryDay, false},
      {"the day after summer time begins: Monday 00:30 at UTC+2", 1774823400, "Europe/Berlin",
       "20260330", 0, kEveryDay, false},
      {"the day summer time ends: Sunday 23:30 at UTC+1 is still Sunday", 1792967400,
       "Europe/Berlin", "20261025", 6, kEveryDay, false},
      {"the last second before the holidays", 1797807599, "Europe/Berlin", "20261220", 6, kEveryDay,
       false},
      {"the holidays' first day: no school hours", 1797807600, "Europe/Berlin", "20261221", 0,
       values(60, 1260, 420, std::nullopt, std::nullopt), true},
      {"the holidays' last day, its last second", 1799276399, "Europe/Berlin", "20270106", 2,
       values(60, 1260, 420, std::nullopt, std::nullopt), true},
      {"the day after the holidays: school again", 1799276400, "Europe/Berlin", "20270107", 3,
       kEveryDay, false},
  };
  const Week week = familyWeek();
  for (const DayCase& c : cases) {
    // The expectations below do not stop the loop, so the trace tells which row a failure belongs
    // to.
    SCOPED_TRACE(c.name);
    const DayRules rules = dayRulesAt(kEveryDay, week, c.instant, c.zone);
    EXPECT_EQ(rules.day, c.day);
    EXPECT_EQ(rules.weekday, c.weekday);
    EXPECT_EQ(rules.values, c.values);
    EXPECT_EQ(rules.schoolHoliday, c.holiday);
  }
}

TEST(WeekRules, BonusAddsOnlyToASetAllowanceOnItsDay) {
  Week week;
  week.bonusDay = "20261218";
  week.bonusMinutes = 45;
  // The allowance is 60 and the bonus 45, so 105 shows that the bonus is added once.
  EXPECT_EQ(dayRulesAt(values(60, {}, {}, {}, {}), week, 1797634799, "Europe/Berlin")
                .values.dailyAllowance,
            105);
  // An absent allowance means no limit. The bonus must not turn it into a limit of 45 minutes, yet
  // it is still reported in bonusMinutes.
  const DayRules unlimited = dayRulesAt(DayValues{}, week, 1797634799, "Europe/Berlin");
  EXPECT_FALSE(unlimited.values.dailyAllowance.has_value());
  EXPECT_EQ(unlimited.bonusMinutes, 45);
  // A huge allowance does not overflow with the bonus.
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  // The sum stays at the largest value; a wrapped one would be negative and leave no time at all.
  EXPECT_EQ(dayRulesAt(values(most, {}, {}, {}, {}), week, 1797634799, "Europe/Berlin")
                .values.dailyAllowance,
            most);
}

TEST(WeekRules, WeekTextRoundTripsAndBadFormsAreRefused) {
  const Week week = familyWeek();
  // Going through dump and parse checks the text form that is sent, not just the json object in
  // memory.
  const std::optional<Week> back = weekFromJSON(json::parse(weekJSON(week).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, week);
  // Missing sections are no error: they leave the defaults, and those count as no settings at all.
  EXPECT_EQ(weekFromJSON(json::object()), Week{});
  EXPECT_FALSE(hasWeekSettings(Week{}));
  EXPECT_TRUE(hasWeekSettings(week));

  // Each text has one thing wrong: a wrong container, an unknown day name, a number given as text
  // or with a fraction, a holiday that ends before it begins, a day not in the calendar or one
  // digit short, or a bonus out of range. One such part refuses the whole week.
  const std::vector<const char*> bad = {
      R"([])",
      R"({"days": []})",
      R"({"days": {"someday": {}}})",
      R"({"days": {"monday": {"daily_allowance": "60"}}})",
      R"({"days": {"monday": {"daily_allowance": 1.5}}})",
      R"({"holidays": {"20261221": 20261222}})",
      R"({"holidays": {"20261221": "20261220"}})",
      R"({"holidays": {"20260230": "20260301"}})",
      R"({"holidays": {"2026122": "20261230"}})",
      R"({"bonus": {"day": "20261218", "minutes": -15}})",
      R"({"bonus": {"day": "20261218", "minutes": 100000}})",
      R"({"bonus": {"day": "yesterday", "minutes": 15}})",
      R"({"is_school_device": 1})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(weekFromJSON(json::parse(text)).has_value());
  }
  json many = {{"holidays", json::object()}};
  // The loop includes kMostHolidays itself, so it makes one entry more than the limit. With i at 0
  // the day is 0101, at 27 it is 0128 and at 28 it is 0201; the months stay valid up to i = 335.
  for (std::size_t i = 0; i <= kMostHolidays; ++i) {
    // Valid days, 28 to a month.
    const std::size_t monthDay = (1 + i / 28) * 100 + 1 + i % 28;
    many["holidays"]["2026" + std::string(monthDay < 1000 ? "0" : "") + std::to_string(monthDay)] =
        "20261231";
  }
  // The days are distinct and valid and none comes after 20261231, so only their number can cause
  // the refusal.
  EXPECT_FALSE(weekFromJSON(many).has_value());
  // Macs of earlier releases drop square brackets before they read an answer.
  EXPECT_EQ(weekJSON(week).dump().find_first_of("[]"), std::string::npos);
}

// The cases cover a leap day in a leap year and in a common year, a thirteenth month, a letter
// among eight characters, and the last day of a year.
TEST(WeekRules, DayTexts) {
  EXPECT_TRUE(isDayText("20240229"));
  EXPECT_FALSE(isDayText("20230229"));
  EXPECT_FALSE(isDayText("20261301"));
  EXPECT_FALSE(isDayText("2026121a"));
  EXPECT_TRUE(isDayText("20261231"));
}

}  // namespace
}  // namespace tg
