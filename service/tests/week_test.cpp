// The family's week at the service: each weekday's values reach the Mac on its own local day,
// the verdict counts that day's allowance and the bonus time given for it, school holidays take
// the school hours away, and the parent page sees the week. On both stores.
#include <gtest/gtest.h>

#include "common/endpoints.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

using json = nlohmann::json;

const std::string kPolicy(tg::endpoints::kPCMonitorInfo);

// kStartTime is Monday, 4 March 2024, 10:00 in Berlin (UTC+1); its midnight there:
constexpr std::int64_t kMonday = kStartTime - 10 * 3600;
constexpr std::int64_t kDay = 86400;

class WeekTest : public EachStoreTest {
 protected:
  void SetUp() override {
    EachStoreTest::SetUp();
    if (IsSkipped()) return;
    anna = f.registerParent("anna@example.org");
    dbID = f.addDevice(anna, "MAC-1", "Ben", "Europe/Berlin");
  }
  std::string devicePath(const std::string& what = "") {
    return "/api/devices/" + std::to_string(dbID) + what;
  }
  json call(const std::string& what, const json& request, int status = 200) {
    const Reply reply = f.api("POST", devicePath(what), anna.token, request);
    EXPECT_EQ(reply.status, status) << reply.body;
    return ServiceFixture::body(reply).value("data", json::object());
  }
  // Wardend's usage report, with input at this moment or none: the whole answer.
  json report(bool used = true) {
    json request{{"userId", anna.userId}, {"dbID", dbID}};
    if (used) request["lastUsed"] = f.clock.now();
    const Reply reply = f.post(kPolicy, request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ServiceFixture::body(reply);
  }
  static json policyOf(const json& answer) { return answer["PCMonitorInfo"][0]["data"][0]; }
  static json verdictOf(const json& answer) { return answer["validateScreenTime"][0]["data"][0]; }
  // Continuous use for the given seconds, reported every 10 seconds; the last answer.
  json use(std::int64_t seconds) {
    json answer = report();
    for (std::int64_t done = 0; done < seconds; done += 10) {
      f.clock.advance(10);
      answer = report();
    }
    return answer;
  }

  Parent anna;
  std::int64_t dbID = 0;
};

TEST_P(WeekTest, TheMacGetsItsLocalDaysValuesAndIsToldWhenTheDayTurns) {
  call("/policy", {{"daily_allowance", 60}, {"screen_off_start", 1260}, {"screen_off_stop", 420}});
  // Saturday: three hours and bed at 23:30 until 09:00.
  json days;
  days["saturday"] = {
      {"daily_allowance", 180}, {"screen_off_start", 1410}, {"screen_off_stop", 540}};
  call("/week", {{"days", days}});

  json data = policyOf(report());
  EXPECT_EQ(data["parameter_modified"], true);
  EXPECT_EQ(data["daily_allowance"], 60);
  EXPECT_EQ(data["screen_off_start"], 1260);
  // The week goes along, each day resolved, so that the Mac can follow it offline.
  ASSERT_TRUE(data.contains("week")) << data.dump();
  EXPECT_EQ(data["week"]["days"]["monday"],
            json({{"daily_allowance", 60}, {"screen_off_start", 1260}, {"screen_off_stop", 420}}));
  EXPECT_EQ(data["week"]["days"]["saturday"], days["saturday"]);
  // Macs drop every square bracket of an answer before reading it: the week has none.
  EXPECT_EQ(data["week"].dump().find_first_of("[]"), std::string::npos);
  EXPECT_EQ(policyOf(report())["parameter_modified"], false);

  // Friday, the last seconds before midnight in Berlin: Friday's values.
  f.clock.set(kMonday + 5 * kDay - 5);
  data = policyOf(report());
  EXPECT_EQ(data["parameter_modified"], true);  // a new day since Monday
  EXPECT_EQ(data["daily_allowance"], 60);
  EXPECT_EQ(policyOf(report())["parameter_modified"], false);
  // Saturday has begun in Berlin (still Friday in UTC): the change is flagged, Saturday's values.
  f.clock.advance(10);
  data = policyOf(report());
  EXPECT_EQ(data["parameter_modified"], true);
  EXPECT_EQ(data["daily_allowance"], 180);
  EXPECT_EQ(data["screen_off_start"], 1410);
  EXPECT_EQ(data["screen_off_stop"], 540);
  // The policy request brings the same day's values.
  const json polled = policyOf(ServiceFixture::body(
      f.post(kPolicy, {{"uuid", "MAC-1"}, {"deviceType", "MacOs"}, {"permissionStatus", 0}})));
  EXPECT_EQ(polled["daily_allowance"], 180);
  EXPECT_EQ(polled["screen_off_stop"], 540);
  EXPECT_EQ(policyOf(report())["parameter_modified"], false);

  // Back to the same every day: no week in the answer, the every-day values again.
  call("/week", {{"days", {{"saturday", nullptr}}}});
  data = policyOf(report());
  EXPECT_EQ(data["parameter_modified"], true);
  EXPECT_FALSE(data.contains("week"));
  EXPECT_EQ(data["daily_allowance"], 60);
}

TEST_P(WeekTest, ADeviceWithoutWeekSettingsGetsTheAnswerItAlwaysGot) {
  call("/policy", {{"daily_allowance", 30}, {"is_school_device", true}});
  (void)report();
  f.clock.advance(kDay);
  const json data = policyOf(report());
  EXPECT_FALSE(data.contains("week"));
  EXPECT_EQ(data["parameter_modified"], false);
  EXPECT_EQ(data["daily_allowance"], 30);
  EXPECT_EQ(data["is_school_device"], true);
  EXPECT_FALSE(data.contains("school_hour_start"));
}

TEST_P(WeekTest, TheVerdictCountsTheDaysAllowanceAndTodaysBonus) {
  call("/policy", {{"daily_allowance", 10}});
  json days;
  days["tuesday"] = {{"daily_allowance", 20}};
  call("/week", {{"days", days}});

  // Monday: ten minutes are used up.
  json answer = use(11 * 60);
  EXPECT_EQ(verdictOf(answer)["cumulativeAllowed"], false);
  EXPECT_EQ(verdictOf(answer)["allowed"], false);
  // The parent gives a quarter of an hour: the next report lets the sleeping Mac go on.
  const json view = call("/bonus", {{"minutes", 15}});
  EXPECT_EQ(view["today"]["bonusMinutes"], 15);
  EXPECT_EQ(view["today"]["daily_allowance"], 25);
  answer = report(false);
  EXPECT_EQ(verdictOf(answer)["cumulativeAllowed"], true);
  EXPECT_EQ(policyOf(answer)["daily_allowance"], 25);
  EXPECT_EQ(policyOf(answer)["parameter_modified"], true);
  const json usage =
      ServiceFixture::body(f.api("GET", devicePath("/usage"), anna.token))["data"]["today"];
  EXPECT_EQ(usage["bonusMinutes"], 15);
  EXPECT_EQ(usage["daily_allowance"], 25);
  // Given again the same day, bonus time adds up.
  EXPECT_EQ(call("/bonus", {{"minutes", 30}})["today"]["bonusMinutes"], 45);

  // Tuesday 10:00: the bonus is gone, Tuesday's own twenty minutes count.
  f.clock.set(kStartTime + kDay);
  answer = use(15 * 60);
  EXPECT_EQ(policyOf(answer)["daily_allowance"], 20);
  EXPECT_EQ(verdictOf(answer)["cumulativeAllowed"], true);
  answer = use(6 * 60);
  EXPECT_EQ(verdictOf(answer)["cumulativeAllowed"], false);

  // Bonus time out of range or with other members is refused and changes nothing.
  (void)call("/bonus", {{"minutes", 0}}, 400);
  (void)call("/bonus", {{"minutes", 24 * 60 + 1}}, 400);
  (void)call("/bonus", {{"minutes", 15}, {"day", "20240306"}}, 400);
  EXPECT_EQ(verdictOf(report(false))["cumulativeAllowed"], false);
}

TEST_P(WeekTest, SchoolHolidaysTakeTheSchoolHoursAwayOnTheirDaysOnly) {
  call("/policy",
       {{"is_school_device", true}, {"school_hour_start", 480}, {"school_hour_stop", 780}});
  // Tuesday and Wednesday are holidays.
  call("/week", {{"holidays", {{"20240305", "20240306"}}}});
  json data = policyOf(report());
  EXPECT_EQ(data["is_school_device"], true);
  EXPECT_EQ(data["school_hour_start"], 480);

  f.clock.set(kMonday + kDay);  // Tuesday's midnight in Berlin
  data = policyOf(report());
  EXPECT_EQ(data["parameter_modified"], true);
  EXPECT_EQ(data["is_school_device"], false);
  EXPECT_FALSE(data.contains("school_hour_start"));
  EXPECT_FALSE(data.contains("school_hour_stop"));
  f.clock.set(kMonday + 3 * kDay - 1);  // Wednesday's last second
  EXPECT_EQ(policyOf(report())["is_school_device"], false);
  f.clock.advance(1);  // Thursday
  data = policyOf(report());
  EXPECT_EQ(data["parameter_modified"], true);
  EXPECT_EQ(data["is_school_device"], true);
  EXPECT_EQ(data["school_hour_stop"], 780);

  // The page lists the holidays.
  const json view = ServiceFixture::body(f.api("GET", devicePath(), anna.token))["data"];
  EXPECT_EQ(view["week"]["holidays"], json({{"20240305", "20240306"}}));
}

TEST_P(WeekTest, TheWeekViewShowsEachDaysUseAgainstItsAllowance) {
  call("/policy", {{"daily_allowance", 60}});
  json days;
  days["saturday"] = {{"daily_allowance", 180}};
  days["sunday"] = {{"daily_allowance", nullptr}};  // Sunday without a limit
  call("/week", {{"days", days}});
  (void)use(120);                      // Monday
  f.clock.set(kStartTime + 2 * kDay);  // Wednesday
  (void)use(300);
  (void)call("/bonus", {{"minutes", 30}});

  const json week =
      ServiceFixture::body(f.api("GET", devicePath(), anna.token))["data"]["weekUsage"];
  ASSERT_EQ(week.size(), 7u) << week.dump();
  const char* dates[] = {"20240304", "20240305", "20240306", "20240307",
                         "20240308", "20240309", "20240310"};
  const json used[] = {120, 0, 300, nullptr, nullptr, nullptr, nullptr};
  const json allowance[] = {60, 60, 90, 60, 60, 180, nullptr};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(week[i]["day"], dates[i]);
    EXPECT_EQ(week[i]["weekday"], i);
    EXPECT_EQ(week[i]["usedSeconds"], used[i]);
    EXPECT_EQ(week[i]["daily_allowance"], allowance[i]);
  }
}

TEST_P(WeekTest, BadWeeksAreRefusedAndNothingChanges) {
  const json bad[] = {
      {{"days", json::array({nullptr})}},
      {{"days", {{"caturday", {{"daily_allowance", 60}}}}}},
      {{"days", {{"monday", {{"daily_allowance", 1441}}}}}},
      {{"days", {{"monday", {{"screen_off_start", -1}}}}}},
      {{"holidays", {{"20240310", "20240301"}}}},
      {{"holidays", "20240301"}},
      {{"bonus", {{"day", "20240304"}, {"minutes", 600}}}},
  };
  for (const json& request : bad) {
    SCOPED_TRACE(request.dump());
    (void)call("/week", request, 400);
  }
  const json view = ServiceFixture::body(f.api("GET", devicePath(), anna.token))["data"];
  EXPECT_EQ(view["week"], weekJSON(Week{}));
  // Another family's parent reaches neither the week nor the bonus of this device.
  const Parent bert = f.registerParent("bert@example.org");
  EXPECT_EQ(f.api("POST", devicePath("/bonus"), bert.token, {{"minutes", 15}}).status, 404);
  EXPECT_EQ(f.api("POST", devicePath("/week"), bert.token, {{"holidays", json::object()}}).status,
            404);
}

INSTANTIATE_TEST_SUITE_P(Stores, WeekTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

}  // namespace
}  // namespace tg::service::testing
