#include "service/database.h"

#include "service/pg_db.h"
#include "service/sqlite_db.h"

namespace tg::service {

Transaction::~Transaction() {
  if (done_) return;
  try {
    connection_.rollback();
  } catch (const StoreError&) {
    // Nothing more can be done; the database rolls back on its own when the connection ends.
  } catch (const StoreUnavailable&) {
  } catch (const StoreConflict&) {
  }
}

bool isPostgresUrl(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Database> openDatabase(const std::string& where, int poolSize) {
  if (isPostgresUrl(where)) return std::make_unique<PgDatabase>(where, poolSize);
  return std::make_unique<SqliteDatabase>(where);
}

void retryWhileUnavailable(int attempts, const std::function<void()>& attempt,
                           const std::function<void(const std::string& message)>& pause) {
  for (int tried = 1;; ++tried) {
    try {
      attempt();
      return;
    } catch (const StoreUnavailable& unavailable) {
      if (tried >= attempts) throw;
      pause(unavailable.message);
    }
  }
}

}  // namespace tg::service
