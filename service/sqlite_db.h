// The store's database in one SQLite file: one connection, prepared statements with bound
// parameters only. The connection is lent to one request at a time (SqliteDatabase).
#pragma once

#include <condition_variable>
#include <cstdint>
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
  void begin() override;
  void commit() override;
  void rollback() override;
  bool usable() override { return true; }
  // Resets every cached statement so that no read stays open (lets commits and WAL
  // checkpoints go ahead).
  void resetAll();

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> cache_;
};

// The one SQLite connection, lent to one caller at a time: its mutex serialises all work on the
// file within the process.
class SqliteDatabase final : public Database {
 public:
  // Uses a connection the caller keeps.
  explicit SqliteDatabase(SqliteDb& db) : db_(db) {}
  // Opens the file and keeps the connection. Throws StoreError.
  explicit SqliteDatabase(const std::string& path);

  ~SqliteDatabase() override;

  ConnectionLease acquire() override;

 private:
  // Copies the write-ahead log into the database file on a connection and thread of its own,
  // so that the copy and its flush to disk never hold up a request waiting for the store.
  void checkpoint(const std::string& path);

  std::unique_ptr<SqliteDb> owned_;
  SqliteDb& db_;
  std::mutex mutex_;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWake_;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace tg::service
