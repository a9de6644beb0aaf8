#include "service/pg_db.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tg::service {

namespace {

constexpr Oid kByteaOid = 17;

// "?N" parameters as PostgreSQL writes them ("$N"). The store's SQL has no "?" elsewhere.
std::string dollarParameters(std::string_view sql) {
  std::string out(sql);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '?' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '$';
  }
  return out;
}

// libpq's message on one line: its line breaks and tabs become single spaces.
std::string oneLine(std::string message) {
  std::string out;
  for (const char c : message) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// ---------------------------------------------------------------- statements

PgStatement::PgStatement(PgConnection& connection, std::string sql, std::string name)
    : connection_(connection), sql_(dollarParameters(sql)), name_(std::move(name)) {}

PgStatement::~PgStatement() {
  PQclear(result_);
}

void PgStatement::set(int index, std::optional<std::string> value, int format) {
  const auto at = static_cast<std::size_t>(index - 1);
  if (values_.size() <= at) {
    values_.resize(at + 1);
    formats_.resize(at + 1, 0);
  }
  values_[at] = std::move(value);
  formats_[at] = format;
}

Statement& PgStatement::bind(int index, std::int64_t value) {
  set(index, std::to_string(value), 0);
  return *this;
}

Statement& PgStatement::bind(int index, double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  set(index, std::string(text, end), 0);
  return *this;
}

Statement& PgStatement::bind(int index, std::string_view value) {
  set(index, std::string(value), 0);
  return *this;
}

Statement& PgStatement::bindBlob(int index, std::string_view bytes) {
  set(index, std::string(bytes), 1);
  return *this;
}

Statement& PgStatement::bindNull(int index) {
  set(index, std::nullopt, 0);
  return *this;
}

void PgStatement::execute() {
  PGconn* conn = connection_.handle();
  if (!prepared_) {
    PGresult* made = PQprepare(conn, name_.c_str(), sql_.c_str(), 0, nullptr);
    connection_.check(made, PGRES_COMMAND_OK, "prepare");
    PQclear(made);
    prepared_ = true;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& value : values_) {
    values.push_back(value ? value->data() : nullptr);
    lengths.push_back(value ? static_cast<int>(value->size()) : 0);
  }
  PQclear(result_);
  result_ = nullptr;
  PGresult* result = PQexecPrepared(conn, name_.c_str(), static_cast<int>(values.size()),
                                    values.data(), lengths.data(), formats_.data(), 0);
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    connection_.check(result, PGRES_COMMAND_OK, "query");
  }
  result_ = result;
  row_ = -1;
}

bool PgStatement::step() {
  if (result_ == nullptr) execute();
  ++row_;
  return row_ < PQntuples(result_);
}

int PgStatement::run() {
  execute();
  const int changed = std::atoi(PQcmdTuples(result_));
  reset();
  return changed;
}

std::int64_t PgStatement::integer(int column) const {
  return std::strtoll(PQgetvalue(result_, row_, column), nullptr, 10);
}

double PgStatement::real(int column) const {
  return std::strtod(PQgetvalue(result_, row_, column), nullptr);
}

std::string PgStatement::text(int column) const {
  const char* value = PQgetvalue(result_, row_, column);
  if (PQftype(result_, column) != kByteaOid) {
    return std::string(value, static_cast<std::size_t>(PQgetlength(result_, row_, column)));
  }
  std::size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &length);
  if (bytes == nullptr) throw StoreError{"bytea: out of memory"};
  std::string out(reinterpret_cast<const char*>(bytes), length);
  PQfreemem(bytes);
  return out;
}

bool PgStatement::isNull(int column) const {
  return PQgetisnull(result_, row_, column) != 0;
}

void PgStatement::reset() {
  PQclear(result_);
  result_ = nullptr;
  row_ = -1;
  values_.clear();
  formats_.clear();
}

// ---------------------------------------------------------------- connections

PgConnection::PgConnection(const std::string& url) {
  // Defaults that the URL may override (it comes last): a server that does not answer is given
  // up on after a few seconds, and one that vanishes from the network is noticed by keepalives.
  const char* keys[] = {
      "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
      "keepalives_count", "application_name", "dbname",          nullptr};
  const char* values[] = {"5", "1", "30", "10", "3", "tgservice", url.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    std::string message = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    PQfinish(conn_);
    conn_ = nullptr;
    throw StoreUnavailable{"connect: " + oneLine(message)};
  }
  // Notices ("already exists, skipping") are not errors and stay off the output.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
  cache_.clear();
  PQfinish(conn_);
}

void PgConnection::check(PGresult* result, int expected, const char* what) {
  if (result != nullptr && PQresultStatus(result) == expected) return;
  // The error fields live in the result: copied before the result is freed.
  const char* stateField =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string state = stateField != nullptr ? stateField : "";
  const std::string message =
      std::string(what) + ": " +
      oneLine(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  if (result != nullptr && PQresultStatus(result) != expected && stateField == nullptr &&
      PQresultStatus(result) != PGRES_FATAL_ERROR) {
    PQclear(result);
    throw StoreError{message};
  }
  PQclear(result);
  // serialization_failure, deadlock_detected: the transaction may run again.
  if (state.starts_with("40001") || state.starts_with("40P01")) throw StoreConflict{message};
  // connection_exception, admin/crash shutdown, cannot connect now, or the link is gone.
  if (PQstatus(conn_) != CONNECTION_OK || state.starts_with("08") || state.starts_with("57P")) {
    throw StoreUnavailable{message};
  }
  throw StoreError{message};
}

void PgConnection::exec(const char* sql) {
  PGresult* result = PQexec(conn_, sql);
  check(result, PGRES_COMMAND_OK, "exec");
  PQclear(result);
}

Statement& PgConnection::prepare(const char* sql) {
  auto found = cache_.find(std::string_view(sql));
  if (found == cache_.end()) {
    std::string name = "tg" + std::to_string(cache_.size());
    found = cache_.emplace(sql, std::make_unique<PgStatement>(*this, sql, std::move(name))).first;
  }
  found->second->reset();
  return *found->second;
}

void PgConnection::begin() {
  exec("BEGIN ISOLATION LEVEL SERIALIZABLE");
}

void PgConnection::commit() {
  exec("COMMIT");
}

void PgConnection::rollback() {
  for (auto& [sql, statement] : cache_) statement->reset();
  exec("ROLLBACK");
}

bool PgConnection::usable() {
  // Reads what the server sent meanwhile: a server that shut down has said so.
  PQconsumeInput(conn_);
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

// ---------------------------------------------------------------- pool

PgDatabase::PgDatabase(std::string url, int poolSize)
    : url_(std::move(url)), poolSize_(poolSize < 1 ? 1 : poolSize) {}

PgDatabase::~PgDatabase() = default;

ConnectionLease PgDatabase::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  available_.wait(lock, [this] { return lent_ < poolSize_; });
  ++lent_;
  std::unique_ptr<PgConnection> connection;
  while (!idle_.empty() && !connection) {
    connection = std::move(idle_.back());
    idle_.pop_back();
    if (!connection->usable()) connection.reset();
  }
  if (!connection) {
    lock.unlock();
    try {
      connection = std::make_unique<PgConnection>(url_);
    } catch (...) {
      lock.lock();
      --lent_;
      available_.notify_one();
      throw;
    }
  }
  PgConnection& lent = *connection.release();
  return ConnectionLease(lent, [this](Connection& c) { giveBack(c); });
}

void PgDatabase::giveBack(Connection& connection) {
  std::unique_ptr<PgConnection> owned(static_cast<PgConnection*>(&connection));
  const bool keep = owned->usable();
  std::lock_guard<std::mutex> lock(mutex_);
  if (keep) idle_.push_back(std::move(owned));
  --lent_;
  available_.notify_one();
}

}  // namespace tg::service
