// The store's database on a PostgreSQL server, through libpq: a pool of connections shared by
// every request of this instance, while other instances use the same database beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/database.h"

struct pg_conn;
struct pg_result;

namespace tg::service {

class PgConnection;

class PgStatement final : public Statement {
 public:
  // sql with "?N" parameters; name: the server-side name of the prepared statement.
  PgStatement(PgConnection& connection, std::string sql, std::string name);
  ~PgStatement() override;
  PgStatement(const PgStatement&) = delete;
  PgStatement& operator=(const PgStatement&) = delete;

  using Statement::bind;
  Statement& bind(int index, std::int64_t value) override;
  Statement& bind(int index, double value) override;
  Statement& bind(int index, std::string_view value) override;
  Statement& bindBlob(int index, std::string_view bytes) override;
  Statement& bindNull(int index) override;
  bool step() override;
  int run() override;
  void queue() override;
  std::int64_t integer(int column) const override;
  double real(int column) const override;
  std::string text(int column) const override;
  bool isNull(int column) const override;
  void reset() override;

 private:
  // The bound values as libpq takes them (pointers into values_).
  struct Parameters {
    std::vector<const char*> values;
    std::vector<int> lengths;
  };
  void set(int index, std::optional<std::string> value, int format);
  [[nodiscard]] Parameters parameters() const;
  void prepareOnce();
  // Sends the statement with its values without waiting for the answer.
  void send();
  void execute();

  PgConnection& connection_;
  std::string sql_;
  std::string name_;
  bool prepared_ = false;
  std::vector<std::optional<std::string>> values_;
  std::vector<int> formats_;
  pg_result* result_ = nullptr;
  int row_ = -1;
};

class PgConnection final : public Connection {
 public:
  // Connects; throws StoreUnavailable when the server cannot be reached.
  explicit PgConnection(const std::string& url);
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Dialect dialect() const override { return Dialect::Postgres; }
  void exec(const char* sql) override;
  Statement& prepare(const char* sql) override;
  void begin(Isolation isolation) override;
  void commit() override;
  void rollback() override;
  bool usable() override;

  pg_conn* handle() const { return conn_; }
  // Throws the error the result or the connection carries unless the result has the expected
  // status; frees the result when it throws.
  void check(pg_result* result, int expected, const char* what);

  // A transaction's commands go out in libpq's pipeline mode: BEGIN and queued changes are
  // sent with the next command whose answer is needed, or with COMMIT.
  [[nodiscard]] bool pipelined() const { return pipelined_; }
  // A command was sent in the pipeline whose answer is read at the next sync.
  void sentWithoutWaiting() { ++awaited_; }
  // Sends a sync and reads every answer up to it. The answer of the last command sent is
  // returned when keepLast (the caller frees it); the first failure among them is thrown once
  // all are read.
  pg_result* sync(bool keepLast);
  // Reads what is outstanding and leaves pipeline mode (the transaction stays open), for
  // commands that cannot go in a pipeline.
  void leavePipeline();
  void enterPipeline();

 private:
  void sendCommand(const char* sql);

  pg_conn* conn_ = nullptr;
  bool pipelined_ = false;
  bool outOfStep_ = false;
  int awaited_ = 0;
  std::map<std::string, std::unique_ptr<PgStatement>, std::less<>> cache_;
};

// Up to poolSize connections, made when needed; a lost one is dropped and made anew by a later
// request, so that the service recovers by itself when the server is back.
class PgDatabase final : public Database {
 public:
  PgDatabase(std::string url, int poolSize);
  ~PgDatabase() override;

  ConnectionLease acquire() override;

 private:
  void giveBack(Connection& connection);

  const std::string url_;
  const int poolSize_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  int lent_ = 0;
};

}  // namespace tg::service
