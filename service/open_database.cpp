/*
 * Picks the store by the name's prefix, compared case-sensitively; whatever is not a PostgreSQL
 * URL is taken as an SQLite path, and poolSize is then ignored.
 */
#include "service/open_database.h"

#include <string_view>

#include "service/pg_db.h"
#include "service/sqlite_db.h"

namespace tg::service {

std::unique_ptr<Database> openDatabase(const std::string& where, int poolSize) {
  const std::string_view name(where);
  if (name.starts_with("postgresql://") || name.starts_with("postgres://")) {
    return std::make_unique<PgDatabase>(where, poolSize);
  }
  return std::make_unique<SqliteDatabase>(where);
}

}  // namespace tg::service
