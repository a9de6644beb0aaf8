// The seam between tgservice's store and a database: prepared statements with bound parameters
// only, connections that run transactions, and a pool that lends connections out one request at a
// time. SQLite (sqlite_db.h) and PostgreSQL (pg_db.h) implement it; the store's queries are
// written once over it, with "?1".."?N" for parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tg::service {

// A database error that the request cannot get past ("storage error").
struct StoreError {
  std::string message;
};
// The database cannot be reached now: the request is answered 503 and the next one tries again.
struct StoreUnavailable {
  std::string message;
};
// Another transaction changed what this one read: the whole request runs again.
struct StoreConflict {
  std::string message;
};

enum class Dialect { Sqlite, Postgres };

// How a transaction keeps out of others' way. Serializable: it behaves as if it ran alone (on
// PostgreSQL a conflict throws StoreConflict and the request runs again). RowLocks: for a
// change that locks the rows it depends on itself (Store's "for update" reads) and is kept
// unique by constraints; on PostgreSQL it runs read committed, so that the predicate locks of
// its lookups never make it or another conflict. SQLite runs every transaction alone.
enum class Isolation { Serializable, RowLocks };

// One prepared statement, reset and cleared each time it is handed out.
class Statement {
 public:
  virtual ~Statement() = default;

  // Parameters are numbered from 1.
  virtual Statement& bind(int index, std::int64_t value) = 0;
  virtual Statement& bind(int index, double value) = 0;
  virtual Statement& bind(int index, std::string_view value) = 0;
  virtual Statement& bindBlob(int index, std::string_view bytes) = 0;
  Statement& bind(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bindNull(index);
  }
  virtual Statement& bindNull(int index) = 0;

  // Steps once: true while a row is available. A failed step throws.
  virtual bool step() = 0;
  // Runs to completion; returns the number of rows changed.
  virtual int run() = 0;
  // Runs a change whose count is not needed. Inside a PostgreSQL transaction it goes out with
  // the next statement whose answer is needed, or with COMMIT, instead of waiting for its own
  // answer (one round trip fewer); a failure then shows there, still inside the transaction.
  virtual void queue() { run(); }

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

  virtual std::int64_t integer(int column) const = 0;
  std::optional<std::int64_t> optionalInteger(int column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
  }
  virtual double real(int column) const = 0;
  // Text, or the bytes of a blob.
  virtual std::string text(int column) const = 0;
  virtual bool isNull(int column) const = 0;

  virtual void reset() = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  [[nodiscard]] virtual Dialect dialect() const = 0;
  // Runs fixed SQL text without parameters (schema, pragmas); may hold several statements.
  virtual void exec(const char* sql) = 0;
  // The cached prepared statement for the SQL text, reset and with no parameters bound.
  virtual Statement& prepare(const char* sql) = 0;
  // Transactions: SQLite takes the write lock at the start (BEGIN IMMEDIATE); PostgreSQL runs
  // them serializable, so that concurrent requests on several instances behave as if one ran
  // after the other (a conflict throws StoreConflict and the request runs again).
  virtual void begin(Isolation isolation) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // False once the connection is lost; the pool then drops it.
  [[nodiscard]] virtual bool usable() = 0;
};

// A connection lent by a Database; given back when the lease ends.
class ConnectionLease {
 public:
  ConnectionLease(Connection& connection, std::function<void(Connection&)> giveBack)
      : connection_(connection), giveBack_(std::move(giveBack)) {}
  ~ConnectionLease() { giveBack_(connection_); }
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  Connection& connection() const { return connection_; }

 private:
  Connection& connection_;
  std::function<void(Connection&)> giveBack_;
};

// Where the store lives: lends one connection at a time to each caller, waiting while all are
// lent. Throws StoreUnavailable when no connection can be made.
class Database {
 public:
  virtual ~Database() = default;
  [[nodiscard]] virtual ConnectionLease acquire() = 0;
};

// Begins on construction; rolls back in the destructor unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Connection& connection, Isolation isolation = Isolation::Serializable)
      : connection_(connection) {
    connection_.begin(isolation);
  }
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    connection_.commit();
    done_ = true;
  }

 private:
  Connection& connection_;
  bool done_ = false;
};

// Runs attempt until it gets past StoreUnavailable, at most `attempts` times, with pause(message)
// between tries (start-up waiting for the database). Rethrows the last StoreUnavailable.
void retryWhileUnavailable(int attempts, const std::function<void()>& attempt,
                           const std::function<void(const std::string& message)>& pause);

}  // namespace tg::service
