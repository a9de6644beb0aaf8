/*
 * Puts a Service on a new, empty store and calls it in process, with no HTTP server between. The
 * constructor readies the store and leaves the opening to restart(), so first start and later
 * restarts take one path. post, postText and api all end in Service::handle, and registerParent
 * and addDevice build on post to give tests an account and a Mac. If no PostgreSQL database can be
 * had, service stays null and ready() is false, so callers must check that first.
 */
#include "service/tests/service_fixture.h"

#include <gtest/gtest.h>

#include <random>

#include "common/endpoints.h"
#include "service/pg_db.h"
#include "service/secrets.h"
#include "service/testing/throwaway_postgres.h"

namespace tg::service::testing {

std::string storeName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}

void PrintTo(StoreKind kind, std::ostream* out) {
  *out << (kind == StoreKind::Sqlite ? "SQLite" : "PostgreSQL");
}

// options is kept as a member because restart() hands it to each new Service.
ServiceFixture::ServiceFixture(ServiceOptions serviceOptions, StoreKind storeKind)
    : kind(storeKind), options(std::move(serviceOptions)) {
  // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
  // only recorded here.
  EXPECT_TRUE(initSecrets());
  if (kind == StoreKind::Postgres) {
    ThrowawayPostgres& cluster = ThrowawayPostgres::shared();
    dbUrl = cluster.createDatabase();
    // An empty URL means no database: either the cluster runs but refused one, or there is no
    // cluster and it gives its own reason.
    if (dbUrl.empty()) {
      skipReason = cluster.running() ? "no database could be created in the throwaway cluster"
                                     : "no PostgreSQL cluster: " + cluster.reason();
      return;
    }
    restart();
    return;
  }
  // Two random numbers in the name keep test processes that run at once out of each other's
  // folders.
  std::random_device random;
  folder = std::filesystem::temp_directory_path() /
           ("tgservice-test-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(folder);
  dbFile = folder / "service.db";
  restart();
}

// The service holds a reference to the database, so it goes first; the folder goes once the file
// is closed. The error code keeps a failed removal from throwing out of the destructor.
ServiceFixture::~ServiceFixture() {
  service.reset();
  database.reset();
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

// The virtual clock is left alone, so time goes on across a restart.
void ServiceFixture::restart() {
  service.reset();
  database.reset();
  if (kind == StoreKind::Postgres) {
    database = std::make_unique<PgDatabase>(dbUrl, 4);
    service = std::make_unique<Service>(*database, clock, options);
    return;
  }
  database = std::make_unique<SqliteDatabase>(dbFile.string());
  service = std::make_unique<Service>(*database, clock, options);
}

Reply ServiceFixture::post(const std::string& path, const nlohmann::json& body) {
  return service->handle("POST", path, body.dump(), "");
}

Reply ServiceFixture::postText(const std::string& path, const std::string& body) {
  return service->handle("POST", path, body, "");
}

Reply ServiceFixture::api(const std::string& method, const std::string& path,
                          const std::string& token, const nlohmann::json& body) {
  // A null body is sent as empty text; dump() would make it the four letters "null".
  return service->handle(method, path, body.is_null() ? "" : body.dump(), "Bearer " + token);
}

// With exceptions off, text that is not JSON gives a value for which is_object() is false.
nlohmann::json ServiceFixture::body(const Reply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

Parent ServiceFixture::registerParent(const std::string& email, const std::string& password,
                                      const std::string& firstName) {
  const auto answer = body(post(std::string(tg::endpoints::kRegister), {{"firstname", firstName},
                                                                        {"lastname", "Meier"},
                                                                        {"email", email},
                                                                        {"password", password},
                                                                        {"uuid", "REG-UUID"},
                                                                        {"role", "C"},
                                                                        {"system", "MacOS"}}));
  EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
  Parent parent;
  parent.userId = answer["data"].value("userId", std::int64_t{0});
  parent.token = answer["data"].value("accessToken", "");
  return parent;
}

// Returns 0 when the answer has no data.
std::int64_t ServiceFixture::addDevice(const Parent& parent, const std::string& uuid,
                                       const std::string& child, const std::string& zone) {
  const auto answer =
      body(post(std::string(tg::endpoints::kUpdateDeviceInfo), {{"userId", parent.userId},
                                                                {"uuid", uuid},
                                                                {"accessToken", parent.token},
                                                                {"childName", child},
                                                                {"deviceName", "Mac of " + child},
                                                                {"timezone", zone}}));
  EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
  return answer.contains("data") ? answer["data"].value("dbID", std::int64_t{0}) : 0;
}

}  // namespace tg::service::testing
