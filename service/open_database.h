// The one place that knows both stores: tgservice's main opens the database its option names.
#pragma once

#include <memory>
#include <string>

#include "service/database.h"

namespace tg::service {

// Opens the database the option names: a PostgreSQL URL ("postgresql://..." or
// "postgres://...") with a pool of poolSize connections, else an SQLite file. Connects to
// PostgreSQL lazily (the first acquire). Throws StoreError when an SQLite file cannot be opened.
[[nodiscard]] std::unique_ptr<Database> openDatabase(const std::string& where, int poolSize);

}  // namespace tg::service
