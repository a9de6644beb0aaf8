// What the parent page reads beyond the policy: the last seven days of use, the installation's
// health and the social logins waiting for approval.
#include <gtest/gtest.h>

#include <map>

#include "common/endpoints.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

using json = nlohmann::json;

const std::string kPolicy(tg::endpoints::kPCMonitorInfo);

class ParentApiTest : public EachStoreTest {
 protected:
  // Runs SQL text without parameters on the service's own database.
  void exec(const char* sql) {
    if (f.kind == StoreKind::Postgres) {
      const ConnectionLease lease = f.database->acquire();
      lease.connection().exec(sql);
      return;
    }
    SqliteDb other(f.dbFile.string());
    other.exec(sql);
  }
  // The rows of the device's parent-page history in all three of its tables.
  std::optional<std::int64_t> historyRows(std::int64_t deviceId) {
    return f.query(
        "SELECT (SELECT COUNT(*) FROM health_changes WHERE device_id = ?1) + "
        "(SELECT COUNT(*) FROM usage_days WHERE device_id = ?1) + "
        "(SELECT COUNT(*) FROM usage_breaks WHERE device_id = ?1)",
        [](Statement& row) { return row.integer(0); }, deviceId);
  }
  json device(const Parent& parent, std::int64_t dbID) {
    const json answer =
        ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(dbID), parent.token));
    EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
    return answer.value("data", json::object());
  }
  // Wardend's usage report with the child's input at this moment, or none.
  void report(const Parent& parent, std::int64_t dbID, bool used,
              std::optional<std::int64_t> permissionStatus = std::nullopt) {
    json body{{"userId", parent.userId}, {"dbID", dbID}};
    if (used) body["lastUsed"] = f.clock.now();
    if (permissionStatus) body["permissionStatus"] = *permissionStatus;
    ASSERT_EQ(f.post(kPolicy, body).status, 200);
  }
  // Continuous use for the given seconds, reported every 10 seconds.
  void use(const Parent& parent, std::int64_t dbID, std::int64_t seconds) {
    report(parent, dbID, true);
    for (std::int64_t done = 0; done < seconds; done += 10) {
      f.clock.advance(10);
      report(parent, dbID, true);
    }
  }
};

TEST_P(ParentApiTest, UsageDaysAreTheLastSevenLocalDaysWithToday) {
  const Parent anna = f.registerParent("anna@example.org");
  // Berlin is UTC+1 in March: kStartTime (09:00 UTC) is 10:00 on Monday, 4 March, there.
  const std::int64_t dbID = f.addDevice(anna, "MAC-1", "Ben", "Europe/Berlin");
  const std::int64_t monday = kStartTime - 10 * 3600;  // Monday's midnight in Berlin
  for (int day = 0; day < 9; ++day) {
    f.clock.set(monday + day * 86400 + 12 * 3600);
    use(anna, dbID, (day + 1) * 60);
  }
  // Late in the evening of the ninth day (Tuesday, 12 March), a little more use.
  f.clock.set(monday + 8 * 86400 + 23 * 3600 + 50 * 60);
  use(anna, dbID, 120);

  const json days = device(anna, dbID)["usageDays"];
  ASSERT_EQ(days.size(), 7u) << days.dump();
  const char* expected[] = {"20240306", "20240307", "20240308", "20240309",
                            "20240310", "20240311", "20240312"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(days[i]["day"], expected[i]) << i;
    const std::int64_t minutes = static_cast<std::int64_t>(i) + 3;
    EXPECT_EQ(days[i]["usedSeconds"], i == 6 ? minutes * 60 + 120 : minutes * 60) << i;
  }

  // After midnight today starts at 0, and the day before keeps its total.
  f.clock.advance(15 * 60);
  const json next = device(anna, dbID)["usageDays"];
  ASSERT_EQ(next.size(), 7u) << next.dump();
  EXPECT_EQ(next[5]["day"], "20240312");
  EXPECT_EQ(next[5]["usedSeconds"], 9 * 60 + 120);
  EXPECT_EQ(next[6]["day"], "20240313");
  EXPECT_EQ(next[6]["usedSeconds"], 0);

  // Weeks later only the last month is kept.
  for (int day = 10; day < 50; ++day) {
    f.clock.set(monday + day * 86400 + 12 * 3600);
    use(anna, dbID, 10);
  }
  const auto kept = f.query("SELECT COUNT(*), MIN(day) FROM usage_days", [](Statement& row) {
    return std::make_pair(row.integer(0), row.text(1));
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first, 32);  // today and the 31 days before
  EXPECT_EQ(kept->second, "20240322");

  // A day without a report is missing from the list, not counted as another day's use.
  const Parent bert = f.registerParent("bert@example.org");
  const std::int64_t idle = f.addDevice(bert, "MAC-2");
  const json fresh = device(bert, idle)["usageDays"];
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["usedSeconds"], 0);
}

TEST_P(ParentApiTest, HealthTellsWhatWasMissingSinceWhenAndWhenItWasRepaired) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  const json none{{"missing", 0},
                  {"missingSince", nullptr},
                  {"repaired", nullptr},
                  {"repairedMissing", nullptr}};
  EXPECT_EQ(device(anna, dbID)["health"], none);
  report(anna, dbID, false, 0);
  EXPECT_EQ(device(anna, dbID)["health"], none);

  const std::int64_t lost = f.clock.now();
  report(anna, dbID, false, 2);  // a block list is gone
  EXPECT_EQ(device(anna, dbID)["health"], (json{{"missing", 2},
                                                {"missingSince", lost},
                                                {"repaired", nullptr},
                                                {"repairedMissing", nullptr}}));

  f.clock.advance(11);
  const std::int64_t repaired = f.clock.now();
  report(anna, dbID, false, 0);
  f.clock.advance(11);
  report(anna, dbID, true);  // reports without the status change nothing
  EXPECT_EQ(device(anna, dbID)["health"], (json{{"missing", 0},
                                                {"missingSince", nullptr},
                                                {"repaired", repaired},
                                                {"repairedMissing", 2}}));

  // Wardkeep's report of a missing daemon comes as a policy request.
  f.clock.advance(60);
  ASSERT_EQ(
      f.post(kPolicy, {{"uuid", "MAC-1"}, {"deviceType", "MacOs"}, {"permissionStatus", 4}}).status,
      200);
  EXPECT_EQ(device(anna, dbID)["health"]["missing"], 4);
  EXPECT_EQ(device(anna, dbID)["health"]["missingSince"], f.clock.now());
  EXPECT_EQ(device(anna, dbID)["permissionStatus"], 4);

  // A Mac whose components come and go on every pass keeps only its latest changes.
  for (int i = 0; i < 40; ++i) {
    f.clock.advance(11);
    report(anna, dbID, false, i % 2 == 0 ? 0 : 1);
  }
  const auto kept =
      f.query("SELECT COUNT(*) FROM health_changes", [](Statement& row) { return row.integer(0); });
  EXPECT_EQ(kept, 10);
  EXPECT_EQ(device(anna, dbID)["health"]["repaired"], nullptr);
  EXPECT_EQ(device(anna, dbID)["health"]["missing"], 1);

  // Removing the Mac removes its history with it.
  ASSERT_EQ(f.api("DELETE", "/api/devices/" + std::to_string(dbID), anna.token).status, 200);
  EXPECT_EQ(historyRows(dbID), 0);
}

TEST_P(ParentApiTest, TodaysBreaksAreListedForTheTimeline) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  ASSERT_EQ(f.api("POST", "/api/devices/" + std::to_string(dbID) + "/policy", anna.token,
                  {{"break_after", 1}, {"mandatoryBreakDuration", 2}})
                .status,
            200);
  use(anna, dbID, 60);  // a minute of use: the break begins at the last input
  const std::int64_t first = f.clock.now();
  // The break ended at first + 2 minutes; counting starts again there, so input a minute after
  // its end completes the next minute of use.
  f.clock.advance(3 * 60);
  const std::int64_t second = f.clock.now();
  report(anna, dbID, true);
  f.clock.advance(10);
  report(anna, dbID, true);  // a report during the break records nothing new

  const json breaks = device(anna, dbID)["breaks"];
  EXPECT_EQ(breaks,
            (json{{{"start", first}, {"minutes", 2}}, {{"start", second}, {"minutes", 2}}}));
  EXPECT_EQ(device(anna, dbID)["usage"]["breakStart"], second);

  // A day later they are gone from the list.
  f.clock.advance(86400);
  report(anna, dbID, false);
  EXPECT_EQ(device(anna, dbID)["breaks"], json::array());

  // Removing the Mac removes its breaks, day totals and health with it, and leaves another
  // family's Mac alone.
  const Parent bert = f.registerParent("bert@example.org");
  const std::int64_t other = f.addDevice(bert, "MAC-B");
  report(bert, other, true, 2);
  const auto kept = historyRows(other);
  ASSERT_TRUE(kept);
  ASSERT_GE(*kept, 1);
  report(anna, dbID, false, 1);
  ASSERT_GE(historyRows(dbID), 4);  // two breaks, the day totals, a health change
  ASSERT_EQ(f.api("DELETE", "/api/devices/" + std::to_string(dbID), anna.token).status, 200);
  EXPECT_EQ(historyRows(dbID), 0);
  EXPECT_EQ(historyRows(other), kept);
}

TEST_P(ParentApiTest, SocialLoginsNameTheAccountsOwnMacAndSayWhetherTheyAreOpen) {
  const Parent anna = f.registerParent("anna@example.org");
  const Parent bert = f.registerParent("bert@example.org");
  f.addDevice(anna, "MAC-1", "Ben");
  f.addDevice(bert, "MAC-B", "Dora");
  const auto ask = [&](const std::string& uuid) {
    return ServiceFixture::body(
               f.post(std::string(tg::endpoints::kPcSocialLoginAuth),
                      {{"email", "anna@example.org"}, {"uuid", uuid}, {"role", "C"}}))
        .value("status", "");
  };
  EXPECT_EQ(ask("MAC-1"), "success");
  EXPECT_EQ(ask("MAC-NEW"), "success");
  EXPECT_EQ(ask("MAC-B"), "failure");  // another family's Mac is refused, not named

  const auto list = [&] {
    std::map<std::string, json> byUuid;
    const json answer = ServiceFixture::body(f.api("GET", "/api/social-logins", anna.token));
    for (const json& s : answer["data"]) byUuid[s.value("uuid", "")] = s;
    return byUuid;
  };
  auto logins = list();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins["MAC-1"]["deviceName"], "Mac of Ben");
  EXPECT_EQ(logins["MAC-NEW"]["deviceName"], nullptr);
  EXPECT_EQ(logins["MAC-1"]["open"], true);
  EXPECT_TRUE(ServiceFixture::body(f.api("GET", "/api/social-logins", bert.token))["data"].empty());

  f.clock.advance(f.options.socialLoginWindow);
  logins = list();
  EXPECT_EQ(logins["MAC-1"]["open"], false);
  EXPECT_EQ(logins["MAC-NEW"]["open"], false);
}

TEST_P(ParentApiTest, ADatabaseOfTheReleaseBeforeGetsTheHistoryTablesAtStart) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  // The database as the release before left it: migrations 1 and 2 only.
  exec(
      "DROP TABLE usage_days; DROP TABLE usage_breaks; DROP TABLE health_changes; "
      "DROP TABLE service_keys; DROP TABLE device_keys; DROP TABLE seen_signatures; "
      "DROP TABLE refusals; DROP TABLE device_weeks; DELETE FROM schema_migrations WHERE version > "
      "2");
  // Refused requests as a release in between kept them, one row each: they become counts.
  exec(
      "CREATE TABLE refused_requests (id BIGINT PRIMARY KEY, device_id BIGINT NOT NULL, "
      "at BIGINT NOT NULL, kind TEXT NOT NULL)");
  exec(("INSERT INTO refused_requests (id, device_id, at, kind) VALUES (1, " +
        std::to_string(dbID) + ", 100, 'forged'), (2, " + std::to_string(dbID) +
        ", 200, 'forged'), (3, " + std::to_string(dbID) + ", 150, 'unsigned')")
           .c_str());
  f.restart();

  const auto versions =
      f.query("SELECT COUNT(*), MAX(version) FROM schema_migrations",
              [](Statement& row) { return std::make_pair(row.integer(0), row.integer(1)); });
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->first, 12);  // every migration up to the latest
  EXPECT_EQ(versions->second, 13);
  report(anna, dbID, true, 2);
  const json data = device(anna, dbID);
  EXPECT_EQ(data["usageDays"].size(), 1u) << data.dump();
  EXPECT_EQ(data["health"]["missing"], 2);
  EXPECT_EQ(data["health"]["missingSince"], f.clock.now());
  EXPECT_EQ(historyRows(dbID), 2);  // the day total and the health change
  EXPECT_EQ(data["proof"]["keyBound"], false);
  EXPECT_EQ(data["proof"]["refused"],
            json::parse(R"([{"kind":"forged","count":2,"since":100,"at":200},
                            {"kind":"unsigned","count":1,"since":150,"at":150}])"));
}

INSTANTIATE_TEST_SUITE_P(Stores, ParentApiTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

}  // namespace
}  // namespace tg::service::testing
