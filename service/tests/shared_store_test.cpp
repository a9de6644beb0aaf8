// Two service instances on one PostgreSQL database, as behind a load balancer: whatever they
// race over is decided by the database, so the result equals that of one instance.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "common/endpoints.h"
#include "common/request_signature.h"
#include "common/testing/device_keys.h"
#include "service/pg_db.h"
#include "service/secrets.h"
#include "service/service.h"
#include "service/testing/throwaway_postgres.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

namespace tep = tg::endpoints;
using json = nlohmann::json;

const std::string kPolicy(tep::kPCMonitorInfo);

json body(const Reply& reply) {
  return json::parse(reply.body, nullptr, false);
}

// Runs n calls at once, call i with instance i % 2, and returns the replies in call order.
std::vector<Reply> race(int n, const std::function<Reply(int)>& call) {
  std::vector<Reply> replies(static_cast<std::size_t>(n));
  std::latch ready(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      replies[static_cast<std::size_t>(i)] = call(i);
    });
  }
  for (auto& thread : threads) thread.join();
  return replies;
}

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initSecrets());
    ThrowawayPostgres& cluster = ThrowawayPostgres::shared();
    if (!cluster.running()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.reason();
    url = cluster.createDatabase();
    ASSERT_FALSE(url.empty());
    options.loginLimits = LoginLimits{3, 50, 600};
    for (int i = 0; i < 2; ++i) {
      databases[i] = std::make_unique<PgDatabase>(url, 4);
      instances[i] = std::make_unique<Service>(*databases[i], clock, options);
    }
  }

  Service& instance(int i) { return *instances[i % 2]; }
  Reply post(int i, const std::string& path, const json& request) {
    return instance(i).handle("POST", path, request.dump(), "");
  }
  Reply api(int i, const std::string& method, const std::string& path, const std::string& token,
            const json& request = nullptr) {
    return instance(i).handle(method, path, request.is_null() ? "" : request.dump(),
                              "Bearer " + token);
  }

  Parent registerParent(const std::string& email) {
    const json answer = body(post(0, std::string(tep::kRegister),
                                  {{"firstname", "Anna"},
                                   {"lastname", "Meier"},
                                   {"email", email},
                                   {"password", "secret pw"}}));
    return Parent{answer["data"].value("userId", std::int64_t{0}),
                  answer["data"].value("accessToken", "")};
  }
  std::int64_t addDevice(const Parent& parent, const std::string& uuid) {
    const json answer = body(post(1, std::string(tep::kUpdateDeviceInfo),
                                  {{"userId", parent.userId},
                                   {"uuid", uuid},
                                   {"accessToken", parent.token},
                                   {"childName", "Ben"},
                                   {"deviceName", "Mac"},
                                   {"timezone", "Etc/UTC"}}));
    return answer["data"].value("dbID", std::int64_t{0});
  }
  json usageReport(const Parent& parent, std::int64_t dbID, std::int64_t lastUsed) {
    return {{"userId", parent.userId}, {"dbID", dbID}, {"lastUsed", lastUsed}};
  }

  ManualClock clock{kStartTime};
  ServiceOptions options;
  std::string url;
  std::unique_ptr<PgDatabase> databases[2];
  std::unique_ptr<Service> instances[2];
};

TEST_F(SharedStoreTest, RacingUsageReportsCountEachMomentOnceAndCarryAChangeOnce) {
  const Parent anna = registerParent("anna@example.org");
  const std::int64_t dbID = addDevice(anna, "MAC-1");
  ASSERT_EQ(post(0, kPolicy, usageReport(anna, dbID, kStartTime)).status, 200);
  clock.advance(10);
  ASSERT_EQ(api(1, "POST", "/api/devices/" + std::to_string(dbID) + "/policy", anna.token,
                {{"mainswitch_gaming", true}})
                .status,
            200);

  // The same report arrives eight times at once on both instances (a Mac retrying).
  const auto replies =
      race(8, [&](int i) { return post(i, kPolicy, usageReport(anna, dbID, kStartTime + 10)); });
  int carried = 0;
  for (const Reply& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json data = body(reply)["PCMonitorInfo"][0]["data"][0];
    if (data.value("parameter_modified", false)) ++carried;
  }
  EXPECT_EQ(carried, 1);  // the change is delivered exactly once
  const json usage =
      body(api(0, "GET", "/api/devices/" + std::to_string(dbID) + "/usage", anna.token));
  EXPECT_EQ(usage["data"]["usedSeconds"], 10);  // as after one report on one instance
}

// A Mac's report within its session races with a signed request of the same Mac on the other
// instance (the watchdog's report, say): the store makes one of them run again, and a report that
// runs again is still the Mac's one request, never a replay of it.
TEST_F(SharedStoreTest, AReportInASessionThatRunsAgainAfterAConflictIsServed) {
  const Parent anna = registerParent("anna@example.org");
  auto key = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(key);
  ProofHeaders bind;
  bind.deviceKey = key->publicKeyHex();
  const json registration{{"userId", anna.userId},     {"uuid", "MAC-1"},
                          {"accessToken", anna.token}, {"childName", "Ben"},
                          {"deviceName", "Mac"},       {"timezone", "Etc/UTC"}};
  const std::int64_t dbID = body(instance(0).handle("POST", std::string(tep::kUpdateDeviceInfo),
                                                    registration.dump(), "", "", bind))["data"]
                                .value("dbID", std::int64_t{0});
  const auto signedBy = [&](const std::string& request, bool ask) {
    ProofHeaders proof;
    proof.time = std::to_string(clock.unscaledNow());
    proof.signature = key->sign("POST", kPolicy, clock.unscaledNow(), request);
    if (ask) proof.session = std::string(kSessionRequest);
    return proof;
  };
  const std::string opener = usageReport(anna, dbID, kStartTime).dump();
  const Reply opened = instance(0).handle("POST", kPolicy, opener, "", "", signedBy(opener, true));
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::optional<ProofSession> session = key->joinSession(opened.header("X-TG-Session-Offer"));
  ASSERT_TRUE(session);

  for (int round = 1; round <= 20; ++round) {
    clock.advance(1);
    const std::string report = usageReport(anna, dbID, clock.now()).dump();
    const std::string health = json{{"uuid", "MAC-1"}, {"permissionStatus", round % 2}}.dump();
    ProofHeaders inSession;
    inSession.time = std::to_string(clock.unscaledNow());
    inSession.session = session->name + " " + std::to_string(round);
    inSession.sessionProof = sessionProof(*session, static_cast<std::uint64_t>(round), "POST",
                                          kPolicy, clock.unscaledNow(), report);
    const ProofHeaders signedHealth = signedBy(health, false);
    const auto replies = race(2, [&](int i) {
      return i == 0 ? instance(0).handle("POST", kPolicy, report, "", "", inSession)
                    : instance(1).handle("POST", kPolicy, health, "", "", signedHealth);
    });
    for (const Reply& reply : replies) ASSERT_EQ(reply.status, 200) << round << " " << reply.body;
  }
}

TEST_F(SharedStoreTest, RacingExtensionRequestsOpenOneAndRacingDecisionsDecideOnce) {
  const Parent anna = registerParent("anna@example.org");
  const std::int64_t dbID = addDevice(anna, "MAC-1");
  const auto asks = race(8, [&](int i) {
    return post(i, std::string(tep::kExtensionRequest), {{"dbID", dbID}, {"type", "extension"}});
  });
  for (const Reply& reply : asks) {
    EXPECT_EQ(body(reply)["data"]["extension_request"], "RQ") << reply.body;
  }
  const json open = body(api(0, "GET", "/api/extensions", anna.token))["data"];
  ASSERT_EQ(open.size(), 1u) << open.dump();

  const std::string decide = "/api/extensions/" + std::to_string(open[0]["id"].get<std::int64_t>());
  const auto decisions = race(2, [&](int i) {
    return api(i, "POST", decide, anna.token, {{"decision", i == 0 ? "AL" : "RE"}});
  });
  EXPECT_EQ(decisions[0].status + decisions[1].status, 200 + 409)
      << decisions[0].body << decisions[1].body;
}

TEST_F(SharedStoreTest, ASocialLoginApprovalLetsOneOfRacingLoginsThrough) {
  const Parent anna = registerParent("anna@example.org");
  ASSERT_EQ(post(0, std::string(tep::kPcSocialLoginAuth),
                 {{"email", "anna@example.org"}, {"uuid", "MAC-2"}, {"role", "C"}})
                .status,
            200);
  const json pending = body(api(1, "GET", "/api/social-logins", anna.token))["data"];
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_EQ(
      api(1, "POST", "/api/social-logins/" + std::to_string(pending[0]["id"].get<std::int64_t>()),
          anna.token, {{"decision", "AL"}})
          .status,
      200);
  const auto logins = race(8, [&](int i) {
    return post(i, std::string(tep::kSocialReg),
                {{"user_id", anna.userId}, {"uuid", "MAC-2"}, {"role", "C"}});
  });
  int through = 0;
  for (const Reply& reply : logins) through += reply.status == 200 ? 1 : 0;
  EXPECT_EQ(through, 1);
}

TEST_F(SharedStoreTest, MacsRegisteredToOneAccountAtOnceAreAllRegistered) {
  // Every registration changes the account's rows, so most of them conflict at first; each
  // runs again after a random pause until it goes through.
  options.maxDevices = 100;
  for (int i = 0; i < 2; ++i)
    instances[i] = std::make_unique<Service>(*databases[i], clock, options);
  const Parent anna = registerParent("anna@example.org");
  for (int round = 0; round < 3; ++round) {
    const auto replies = race(8, [&](int i) {
      return post(i, std::string(tep::kUpdateDeviceInfo),
                  {{"userId", anna.userId},
                   {"uuid", "MAC-" + std::to_string(round) + "-" + std::to_string(i)},
                   {"accessToken", anna.token},
                   {"childName", "Kid " + std::to_string(i)},
                   {"deviceName", "Mac"},
                   {"timezone", "Etc/UTC"}});
    });
    for (const Reply& reply : replies) EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_EQ(body(api(0, "GET", "/api/devices", anna.token))["data"].size(), 24u);
}

// Setup applications of several families register Macs at once, again and again (a Mac is
// registered anew at every setup): none of them is answered 503 for the others.
TEST_F(SharedStoreTest, SetupClientsOfManyFamiliesRegisteringAtOnceAllGetThrough) {
  constexpr int kClients = 8;
  constexpr int kRegistrations = 40;
  std::vector<Parent> parents;
  for (int i = 0; i < kClients; ++i) {
    parents.push_back(registerParent("parent" + std::to_string(i) + "@example.org"));
  }
  std::atomic<int> refused{0};
  const std::uint64_t conflictsBefore = instances[0]->conflicts() + instances[1]->conflicts();
  race(kClients, [&](int i) {
    const Parent& parent = parents[static_cast<std::size_t>(i)];
    for (int n = 0; n < kRegistrations; ++n) {
      const Reply reply = post(i + n, std::string(tep::kUpdateDeviceInfo),
                               {{"userId", parent.userId},
                                {"uuid", "MAC-" + std::to_string(i) + "-" + std::to_string(n % 5)},
                                {"accessToken", parent.token},
                                {"childName", "Kid " + std::to_string(n % 2)},
                                {"deviceName", "Mac"},
                                {"timezone", "Etc/UTC"}});
      if (reply.status != 200) {
        ++refused;
        ADD_FAILURE() << reply.status << " " << reply.body;
      }
    }
    return Reply{};
  });
  EXPECT_EQ(refused.load(), 0);
  const std::uint64_t conflicts =
      instances[0]->conflicts() + instances[1]->conflicts() - conflictsBefore;
  EXPECT_EQ(conflicts, 0u);
  for (const Parent& parent : parents) {
    EXPECT_EQ(body(api(0, "GET", "/api/devices", parent.token))["data"].size(), 5u);
  }
}

// Several families' setups register the same Mac at once: one gets it, the others are told it
// is not theirs.
TEST_F(SharedStoreTest, OneMacRegisteredByManyFamiliesAtOnceIsOnlyOnes) {
  std::vector<Parent> parents;
  for (int i = 0; i < 8; ++i) {
    parents.push_back(registerParent("family" + std::to_string(i) + "@example.org"));
  }
  const auto replies = race(8, [&](int i) {
    const Parent& parent = parents[static_cast<std::size_t>(i)];
    return post(i, std::string(tep::kUpdateDeviceInfo),
                {{"userId", parent.userId},
                 {"uuid", "THE-MAC"},
                 {"accessToken", parent.token},
                 {"childName", "Kid"},
                 {"deviceName", "Mac"},
                 {"timezone", "Etc/UTC"}});
  });
  int registered = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 200) {
      ++registered;
    } else {
      EXPECT_EQ(reply.status, 403) << reply.body;
      EXPECT_EQ(body(reply).value("errorMessage", ""), "not allowed");
    }
  }
  EXPECT_EQ(registered, 1);
}

// Registrations from one address at once count once each against its allowance, also those
// that run again after a conflict.
TEST_F(SharedStoreTest, RacingRegistrationsFromOneAddressCountOnceEach) {
  const auto replies = race(8, [&](int i) {
    return instance(i).handle("POST", std::string(tep::kRegister),
                              json{{"firstname", "Anna"},
                                   {"lastname", "Meier"},
                                   {"email", "racer" + std::to_string(i) + "@example.org"},
                                   {"password", "secret pw"}}
                                  .dump(),
                              "", "192.0.2.7");
  });
  int registered = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 200) ++registered;
    EXPECT_TRUE(reply.status == 200 || reply.status == 429) << reply.status << " " << reply.body;
  }
  EXPECT_EQ(registered, options.registrationsPerAddress);
}

TEST_F(SharedStoreTest, LoginLimitsAndTokenExpiryHoldOnEveryInstance) {
  const Parent anna = registerParent("anna@example.org");
  const auto login = [&](int i, const std::string& password) {
    return instance(i).handle("POST", "/api/login",
                              json{{"email", "anna@example.org"}, {"password", password}}.dump(),
                              "", "10.0.0.1");
  };
  EXPECT_EQ(login(0, "wrong").status, 401);
  EXPECT_EQ(login(1, "wrong").status, 401);
  EXPECT_EQ(login(0, "wrong").status, 401);
  EXPECT_EQ(login(1, "secret pw").status, 429);  // three failures, counted on both

  EXPECT_EQ(api(1, "GET", "/api/account", anna.token).status, 200);
  clock.advance(options.tokenLifetime);
  EXPECT_EQ(api(1, "GET", "/api/account", anna.token).status, 401);
  EXPECT_EQ(api(0, "GET", "/api/account", anna.token).status, 401);
}

TEST_F(SharedStoreTest, ThePoolOptionBoundsTheConnectionsOfAnInstance) {
  PgDatabase small(url, 2);
  Service service(small, clock, options);
  const Parent anna = registerParent("anna@example.org");
  race(16, [&](int) { return service.handle("GET", "/api/devices", "", "Bearer " + anna.token); });
  // Every request was answered by one of at most two connections of this instance.
  PgConnection watcher(url);
  const auto connections =
      watcher
          .prepare(
              "SELECT COUNT(*) FROM pg_stat_activity WHERE "
              "application_name = 'tgservice' AND datname = current_database() "
              "AND pid <> pg_backend_pid()")
          .first([](Statement& s) { return s.integer(0); });
  // The two instances of the fixture hold one each, the small pool at most two more.
  ASSERT_TRUE(connections.has_value());
  EXPECT_LE(*connections, 2 + 2);
  EXPECT_GE(*connections, 3);
}

// ------------------------------------------------------------------ changes sent without waiting

TEST(PostgresPipeline, QueuedChangesCountWithTheTransactionAndTheirFailureEndsIt) {
  ThrowawayPostgres& cluster = ThrowawayPostgres::shared();
  if (!cluster.running()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.reason();
  const std::string url = cluster.createDatabase();
  ASSERT_FALSE(url.empty());
  PgConnection db(url);
  db.exec("CREATE TABLE t (id BIGINT PRIMARY KEY, v BIGINT NOT NULL)");
  const auto insert = [&](std::int64_t id, std::int64_t v) {
    db.prepare("INSERT INTO t (id, v) VALUES (?1, ?2)").bind(1, id).bind(2, v).queue();
  };
  const auto add = [&](std::int64_t id, std::int64_t by) {
    db.prepare("UPDATE t SET v = v + ?2 WHERE id = ?1").bind(1, id).bind(2, by).queue();
  };
  const auto total = [&] {
    return db.prepare("SELECT COUNT(*), COALESCE(SUM(v), 0) FROM t").first([](Statement& s) {
      return std::pair{s.integer(0), s.integer(1)};
    });
  };
  using Totals = std::optional<std::pair<std::int64_t, std::int64_t>>;

  {
    Transaction transaction(db);
    insert(1, 10);
    insert(2, 20);
    EXPECT_EQ(total(), (Totals{{2, 30}}));  // a read sees the changes sent before it
    add(1, 1);
    transaction.commit();
  }
  EXPECT_EQ(total(), (Totals{{2, 31}}));

  // A change that fails (a duplicate key) among others: the failure shows at the next read,
  // and none of the transaction's changes stays.
  {
    Transaction transaction(db);
    add(2, 5);
    insert(1, 99);
    add(1, 5);
    EXPECT_THROW(total(), StoreError);
  }
  EXPECT_EQ(total(), (Totals{{2, 31}}));
  EXPECT_TRUE(db.usable());

  // ... or at COMMIT, when no read follows it.
  {
    Transaction transaction(db);
    add(2, 5);
    insert(2, 1);
    EXPECT_THROW(transaction.commit(), StoreError);
  }
  EXPECT_EQ(total(), (Totals{{2, 31}}));
  EXPECT_TRUE(db.usable());

  // A transaction left without COMMIT keeps nothing of what it sent, even when what it sent last
  // failed unseen.
  {
    Transaction transaction(db);
    insert(3, 1);
  }
  EXPECT_EQ(total(), (Totals{{2, 31}}));
  {
    Transaction transaction(db);
    insert(3, 1);
    insert(1, 1);
  }
  EXPECT_TRUE(db.usable());
  EXPECT_EQ(total(), (Totals{{2, 31}}));

  // A statement prepared for the first time in the middle of a transaction takes its place in
  // order between changes sent before and after it.
  {
    Transaction transaction(db);
    insert(3, 3);
    db.prepare("DELETE FROM t WHERE id = ?1").bind(1, std::int64_t{1}).queue();
    add(3, 1);
    transaction.commit();
  }
  EXPECT_EQ(total(), (Totals{{2, 24}}));
  EXPECT_TRUE(db.usable());
}

// ------------------------------------------------------------------ a database that goes away

TEST(DatabaseOutage, RequestsAre503WhileItIsGoneAndServedWhenItIsBack) {
  ASSERT_TRUE(initSecrets());
  ThrowawayPostgres cluster;  // its own: this test stops it
  if (!cluster.running()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.reason();
  const std::string url = cluster.createDatabase();
  ManualClock clock{kStartTime};
  PgDatabase database(url, 2);
  Service service(database, clock, {});
  const auto devices = [&] { return service.handle("GET", "/api/devices", "", "Bearer x"); };
  EXPECT_EQ(devices().status, 401);

  ASSERT_TRUE(cluster.stop());
  const Reply gone = devices();
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.header("Retry-After"), "5");
  EXPECT_EQ(body(gone).value("errorMessage", ""), "storage unavailable");

  ASSERT_TRUE(cluster.start());
  EXPECT_EQ(devices().status, 401);  // answered again, with nothing restarted
}

TEST(DatabaseOutage, StartUpWaitsForTheDatabaseABoundedNumberOfTimes) {
  ASSERT_TRUE(initSecrets());
  ThrowawayPostgres cluster;
  if (!cluster.running()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.reason();
  const std::string url = cluster.createDatabase();
  ASSERT_TRUE(cluster.stop());
  ManualClock clock{kStartTime};
  PgDatabase database(url, 2);
  std::unique_ptr<Service> service;
  const auto start = [&] {
    service = std::make_unique<Service>(database, clock, ServiceOptions{});
  };

  // The database stays away: three tries, two pauses, then the failure.
  int pauses = 0;
  EXPECT_THROW(retryWhileUnavailable(3, start, [&](const std::string&) { ++pauses; }),
               StoreUnavailable);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(service, nullptr);

  // It comes back during the second pause.
  pauses = 0;
  retryWhileUnavailable(5, start, [&](const std::string& message) {
    EXPECT_FALSE(message.empty());
    if (++pauses == 2) {
      ASSERT_TRUE(cluster.start());
    }
  });
  EXPECT_EQ(pauses, 2);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->handle("GET", "/api/devices", "", "Bearer x").status, 401);
}

}  // namespace
}  // namespace tg::service::testing
