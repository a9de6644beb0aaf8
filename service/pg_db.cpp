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

void PgStatement::prepareOnce() {
  if (prepared_) return;
  // Preparing waits for its answer: the pipeline is read up to now first and taken up again
  // after. This happens once per statement and connection.
  const bool pipelined = connection_.pipelined();
  if (pipelined) connection_.leavePipeline();
  PGresult* made = PQprepare(connection_.handle(), name_.c_str(), sql_.c_str(), 0, nullptr);
  connection_.check(made, PGRES_COMMAND_OK, "prepare");
  PQclear(made);
  prepared_ = true;
  if (pipelined) connection_.enterPipeline();
}

PgStatement::Parameters PgStatement::parameters() const {
  Parameters p;
  for (const auto& value : values_) {
    p.values.push_back(value ? value->data() : nullptr);
    p.lengths.push_back(value ? static_cast<int>(value->size()) : 0);
  }
  return p;
}

void PgStatement::send() {
  const Parameters p = parameters();
  if (PQsendQueryPrepared(connection_.handle(), name_.c_str(), static_cast<int>(p.values.size()),
                          p.values.data(), p.lengths.data(), formats_.data(), 0) != 1) {
    connection_.check(nullptr, PGRES_COMMAND_OK, "query");
  }
}

void PgStatement::execute() {
  prepareOnce();
  PQclear(result_);
  result_ = nullptr;
  row_ = -1;
  if (connection_.pipelined()) {
    send();
    connection_.sentWithoutWaiting();
    result_ = connection_.sync(true);
    return;
  }
  const Parameters p = parameters();
  PGresult* result =
      PQexecPrepared(connection_.handle(), name_.c_str(), static_cast<int>(p.values.size()),
                     p.values.data(), p.lengths.data(), formats_.data(), 0);
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    connection_.check(result, PGRES_COMMAND_OK, "query");
  }
  result_ = result;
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

void PgStatement::queue() {
  if (!connection_.pipelined()) {
    run();
    return;
  }
  prepareOnce();
  send();
  connection_.sentWithoutWaiting();
  reset();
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
  // Fixed text may hold several statements, which a pipeline cannot carry.
  if (pipelined_) leavePipeline();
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

void PgConnection::sendCommand(const char* sql) {
  if (PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
    check(nullptr, PGRES_COMMAND_OK, "send");
  }
  ++awaited_;
}

PGresult* PgConnection::sync(bool keepLast) {
  if (PQpipelineSync(conn_) != 1) check(nullptr, PGRES_COMMAND_OK, "sync");
  // Each command's answer is one result and a null; after a failure the commands up to the
  // sync come back as aborted, and the failure is the one to report.
  PGresult* failed = nullptr;
  PGresult* last = nullptr;
  bool lost = false;
  for (int i = 0; i < awaited_ && !lost; ++i) {
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) {
      lost = true;
      break;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      // The sync came before an answer it should follow: this pipeline's count is off.
      PQclear(result);
      lost = true;
      break;
    }
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (keepLast && i == awaited_ - 1) {
        last = result;
      } else {
        PQclear(result);
      }
    } else if (failed == nullptr && status != PGRES_PIPELINE_ABORTED) {
      failed = result;
    } else {
      PQclear(result);
    }
    if (PQstatus(conn_) != CONNECTION_OK) lost = true;
  }
  awaited_ = 0;
  if (!lost) {
    PGresult* end = PQgetResult(conn_);
    lost = end == nullptr || PQresultStatus(end) != PGRES_PIPELINE_SYNC;
    PQclear(end);
  }
  if (lost) {
    // A lost link is reported as such even when a command failed on its way down.
    PQclear(failed);
    PQclear(last);
    if (PQstatus(conn_) == CONNECTION_OK) {
      // Nothing that follows on this connection can be trusted to match: the pool drops it.
      outOfStep_ = true;
      throw StoreError{"query: answers out of step"};
    }
    check(nullptr, PGRES_COMMAND_OK, "query");
  }
  if (failed != nullptr) {
    PQclear(last);
    check(failed, PGRES_COMMAND_OK, "query");
  }
  return last;
}

void PgConnection::leavePipeline() {
  sync(false);
  PQexitPipelineMode(conn_);
  pipelined_ = false;
}

void PgConnection::enterPipeline() {
  if (PQenterPipelineMode(conn_) != 1) check(nullptr, PGRES_COMMAND_OK, "pipeline");
  pipelined_ = true;
}

void PgConnection::begin(Isolation isolation) {
  enterPipeline();
  sendCommand(isolation == Isolation::RowLocks ? "BEGIN ISOLATION LEVEL READ COMMITTED"
                                               : "BEGIN ISOLATION LEVEL SERIALIZABLE");
}

void PgConnection::commit() {
  if (!pipelined_) {
    exec("COMMIT");
    return;
  }
  sendCommand("COMMIT");
  leavePipeline();
}

void PgConnection::rollback() {
  for (auto& [sql, statement] : cache_) statement->reset();
  if (pipelined_) {
    // ROLLBACK goes with what is still outstanding, whose failures are dropped: the transaction
    // ends anyway. After a failure in the same stretch the server skips it, so the transaction's
    // state decides whether it is sent again below.
    sendCommand("ROLLBACK");
    pipelined_ = false;
    try {
      sync(false);
    } catch (const StoreError&) {
    } catch (const StoreConflict&) {
    }
    PQexitPipelineMode(conn_);
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  }
  exec("ROLLBACK");
}

bool PgConnection::usable() {
  // Reads what the server sent meanwhile: a server that shut down has said so.
  PQconsumeInput(conn_);
  return PQstatus(conn_) == CONNECTION_OK && !pipelined_ && !outOfStep_ &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && PQtransactionStatus(conn_) == PQTRANS_IDLE;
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
