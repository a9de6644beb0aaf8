// The store's database in one SQLite file: one connection, prepared statements with bound
// parameters only. The connection is lent to one request at a time (SqliteDatabase).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/database.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tg::service {

class SqliteStatement final : public Statement {
 public:
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~SqliteStatement() override;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  using Statement::bind;
  Statement& bind(int index, std::int64_t value) override;
  Statement& bind(int index, double value) override;
  Statement& bind(int index, std::string_view value) override;
  Statement& bindBlob(int index, std::string_view bytes) override;
  Statement& bindNull(int index) override;
  bool step() override;
  int run() override;
  std::int64_t integer(int column) const override;
  double real(int column) const override;
  std::string text(int column) const override;
  bool isNull(int column) const override;
  void reset() override;

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db() const;
};

class SqliteDb final : public Connection {
 public:
  // Opens (creating when absent) the database file in WAL mode. Throws StoreError.
  explicit SqliteDb(const std::string& path);
  ~SqliteDb() override;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  Dialect dialect() const override { return Dialect::Sqlite; }
  void exec(const char* sql) override;
  Statement& prepare(const char* sql) override;
  void begin(Isolation isolation) override;
  void commit() override;
  void rollback() override;
  bool usable() override { return true; }
  // Resets every cached statement so that no read stays open (lets commits and WAL
  // checkpoints go ahead).
  void resetAll();

  // Calls onCommit after each commit with the pages the write-ahead log then holds.
  void watchLog(std::function<void(int pages)> onCommit);
  // Copies the whole write-ahead log into the database and empties the log's file, waiting for
  // writers and readers on other connections as for any lock. False when they held on, or
  // another connection was copying the log at that moment.
  bool truncateLog();
  // The bytes one page takes in the write-ahead log.
  [[nodiscard]] std::int64_t logPageBytes();

 private:
  static int onLogCommit(void* self, sqlite3* db, const char* name, int pages);

  sqlite3* db_ = nullptr;
  std::function<void(int)> onCommit_;
  std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> cache_;
};

// The bytes of write-ahead log past which it is emptied into the database.
inline constexpr std::int64_t kLogLimit = 16 * 1024 * 1024;

// The one SQLite connection, lent to one caller at a time: its mutex serialises all work on the
// file within the process.
class SqliteDatabase final : public Database {
 public:
  // Uses a connection the caller keeps.
  explicit SqliteDatabase(SqliteDb& db) : db_(db) {}
  // Opens the file and keeps the connection. Throws StoreError. The write-ahead log's file stays
  // within logLimit bytes and one change's: past the limit, the next request empties the log
  // before it runs.
  explicit SqliteDatabase(const std::string& path, std::int64_t logLimit = kLogLimit);

  ~SqliteDatabase() override;

  ConnectionLease acquire() override;

 private:
  // Copies the write-ahead log into the database file on a connection and thread of its own,
  // so that the copy and its flush to disk never hold up a request waiting for the store.
  void checkpoint(const std::string& path);

  // Empties the log on the store's connection (its lease held), or when a reader elsewhere
  // holds on, leaves it for when the log has grown by another limit.
  void emptyLog();

  std::unique_ptr<SqliteDb> owned_;
  SqliteDb& db_;
  std::mutex mutex_;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWake_;
  bool stopping_ = false;
  bool wake_ = false;  // under checkpointMutex_: the log has passed half its limit
  std::thread checkpointer_;
  // Held while a checkpoint copies the log: the checkpoint thread's and the store's own never
  // run at once (SQLite would refuse the second at once rather than wait for the first).
  std::mutex copying_;
  std::int64_t logLimit_ = kLogLimit;
  // Under mutex_: the limit in pages of the log (0: none), the pages in the log after the last
  // commit, and the pages at which the next request empties the log.
  int limitPages_ = 0;
  int logPages_ = 0;
  int emptyAt_ = 0;
};

}  // namespace tg::service
