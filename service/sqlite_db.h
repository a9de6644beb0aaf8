// A thin layer over SQLite: one connection, prepared statements with bound parameters only,
// and transactions that roll back unless committed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tgservice {

class SqliteDb;

// One prepared statement, reset and cleared each time it is handed out.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bind(int index, std::optional<std::int64_t> value);
  Statement& bindNull(int index);

  // Steps once: true while a row is available. A failed step throws SqliteError.
  bool step();
  // Runs to completion; returns the number of rows changed.
  int run();

  // The first row as `read` makes it, or absent; all rows likewise. Both reset the statement
  // afterwards, so that no read stays open between requests.
  template <typename Read>
  auto first(Read read) -> std::optional<decltype(read(*this))> {
    std::optional<decltype(read(*this))> row;
    if (step()) row = read(*this);
    reset();
    return row;
  }
  template <typename Read>
  auto all(Read read) -> std::vector<decltype(read(*this))> {
    std::vector<decltype(read(*this))> rows;
    while (step()) rows.push_back(read(*this));
    reset();
    return rows;
  }

  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optionalInteger(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

  void reset();

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db() const;
};

struct SqliteError {
  std::string message;
};

class SqliteDb {
 public:
  // Opens (creating when absent) the database file in WAL mode. Throws SqliteError.
  explicit SqliteDb(const std::string& path);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs fixed SQL text without parameters (schema, pragmas).
  void exec(const char* sql);
  // The cached prepared statement for the SQL text, reset and with no parameters bound.
  Statement& prepare(const char* sql);
  std::int64_t lastInsertId() const;
  // Resets every cached statement so that no read stays open (lets commits and WAL
  // checkpoints go ahead).
  void resetAll();

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

// BEGIN IMMEDIATE on construction; rolls back in the destructor unless commit() ran.
class Transaction {
 public:
  explicit Transaction(SqliteDb& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  SqliteDb& db_;
  bool done_ = false;
};

}  // namespace tgservice
