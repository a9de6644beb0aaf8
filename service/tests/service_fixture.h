// A Service over a real store on a virtual clock: an SQLite file in a temporary folder, or a new
// database of the test process's throwaway PostgreSQL cluster.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/service.h"
#include "service/service_clock.h"
#include "service/sqlite_db.h"

namespace tg::service::testing {

inline constexpr std::int64_t kStartTime = 1709542800;  // 2024-03-04 09:00:00 UTC, a Monday

enum class StoreKind { Sqlite, Postgres };

// "Sqlite" or "Postgres", for the names of parameterised tests.
std::string storeName(const ::testing::TestParamInfo<StoreKind>& info);
void PrintTo(StoreKind kind, std::ostream* out);

struct Parent {
  std::int64_t userId = 0;
  std::string token;
};

class ServiceFixture {
 public:
  explicit ServiceFixture(ServiceOptions options = {}, StoreKind kind = StoreKind::Sqlite);
  ~ServiceFixture();

  // False when the store cannot be had here (no PostgreSQL); skipReason says why.
  [[nodiscard]] bool ready() const { return service != nullptr; }

  // Closes and opens the database and the service again (a restart).
  void restart();

  // POSTs the JSON body to the path and returns the reply.
  Reply post(const std::string& path, const nlohmann::json& body);
  Reply postText(const std::string& path, const std::string& body);
  // A parent API call with the token as bearer.
  Reply api(const std::string& method, const std::string& path, const std::string& token,
            const nlohmann::json& body = nullptr);
  // The reply's body as JSON (null when it is not JSON).
  static nlohmann::json body(const Reply& reply);

  // Registers an account and returns its user ID and access token.
  Parent registerParent(const std::string& email, const std::string& password = "secret pw",
                        const std::string& firstName = "Anna");
  // Registers the device for the parent; returns its dbID.
  std::int64_t addDevice(const Parent& parent, const std::string& uuid,
                         const std::string& child = "Ben", const std::string& zone = "Etc/UTC");

  // One row of a query on the service's own database, as `read` makes it; ?1 is the device
  // when one is given.
  template <typename Read>
  auto query(const char* sql, Read read, std::int64_t deviceId = 0) {
    if (kind == StoreKind::Postgres) {
      const ConnectionLease lease = database->acquire();
      Statement& statement = lease.connection().prepare(sql);
      if (deviceId != 0) statement.bind(1, deviceId);
      return statement.first(read);
    }
    SqliteDb other(dbFile.string());
    Statement& statement = other.prepare(sql);
    if (deviceId != 0) statement.bind(1, deviceId);
    return statement.first(read);
  }

  ManualClock clock{kStartTime};
  StoreKind kind;
  std::filesystem::path folder;
  std::filesystem::path dbFile;  // SQLite
  std::string dbUrl;             // PostgreSQL
  std::string skipReason;
  ServiceOptions options;
  std::unique_ptr<Database> database;
  std::unique_ptr<Service> service;
};

// A suite whose every test runs on SQLite and on PostgreSQL (instantiated with storeName).
class EachStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (!f.ready()) GTEST_SKIP() << f.skipReason;
  }
  ServiceFixture f{{}, GetParam()};
};

}  // namespace tg::service::testing
