#include "service/sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/unique_fd.h"

namespace tg::service {

namespace {

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw StoreError{std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no database")};
}

}  // namespace

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

sqlite3* SqliteStatement::db() const {
  return sqlite3_db_handle(stmt_);
}

Statement& SqliteStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db(), "bind");
  return *this;
}

Statement& SqliteStatement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db(), "bind");
  return *this;
}

Statement& SqliteStatement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    fail(db(), "bind");
  }
  return *this;
}

Statement& SqliteStatement::bindBlob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    fail(db(), "bind");
  }
  return *this;
}

Statement& SqliteStatement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db(), "bind");
  return *this;
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db(), "step");
}

int SqliteStatement::run() {
  while (step()) {
  }
  return sqlite3_changes(db());
}

std::int64_t SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double SqliteStatement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string SqliteStatement::text(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

bool SqliteStatement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

namespace {

// While another connection (the checkpoint thread) holds a lock for a moment, the store waits
// for it a millisecond at a time, for up to 5 seconds. SQLite's own timed wait sleeps longer and
// longer, up to 100 ms at a time, which held reports up for a quarter of a second.
int waitForLock(void*, int tries) {
  if (tries >= 5000) return 0;
  ::usleep(1000);
  return 1;
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path) {
  // The file holds password hashes and every family's data: it is created readable by the owner
  // only, and SQLite gives its WAL and shared-memory files the same mode as the database file.
  // A file that exists already is narrowed to the owner as well.
  if (const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      fd) {
    ::fchmod(fd.get(), 0600);
  }
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError{"open " + path + ": " + message};
  }
  sqlite3_busy_handler(db_, waitForLock, nullptr);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

SqliteDb::~SqliteDb() {
  cache_.clear();
  sqlite3_close(db_);
}

void SqliteDb::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : "failed";
    sqlite3_free(error);
    throw StoreError{message};
  }
}

Statement& SqliteDb::prepare(const char* sql) {
  auto found = cache_.find(std::string_view(sql));
  if (found == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db_, "prepare");
    found = cache_.emplace(sql, std::make_unique<SqliteStatement>(stmt)).first;
  }
  found->second->reset();
  return *found->second;
}

void SqliteDb::resetAll() {
  for (auto& [sql, statement] : cache_) statement->reset();
}

void SqliteDb::watchLog(std::function<void(int)> onCommit) {
  onCommit_ = std::move(onCommit);
  sqlite3_wal_hook(db_, onCommit_ ? &SqliteDb::onLogCommit : nullptr, this);
}

int SqliteDb::onLogCommit(void* self, sqlite3*, const char*, int pages) {
  static_cast<SqliteDb*>(self)->onCommit_(pages);
  return SQLITE_OK;
}

bool SqliteDb::truncateLog() {
  resetAll();
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

std::int64_t SqliteDb::logPageBytes() {
  const auto size =
      prepare("PRAGMA page_size").first([](Statement& row) { return row.integer(0); });
  // Each page in the log carries a frame header of 24 bytes.
  return size.value_or(4096) + 24;
}

void SqliteDb::begin(Isolation) {
  exec("BEGIN IMMEDIATE");
}

void SqliteDb::commit() {
  resetAll();
  exec("COMMIT");
}

void SqliteDb::rollback() {
  resetAll();
  exec("ROLLBACK");
}

SqliteDatabase::SqliteDatabase(const std::string& path, std::int64_t logLimit)
    : owned_(std::make_unique<SqliteDb>(path)), db_(*owned_), logLimit_(logLimit) {
  // Left to itself, the commit that fills the log to 1,000 pages copies it into the database
  // and flushes the file while every other request waits for the store; here a thread of its
  // own does it.
  db_.exec("PRAGMA wal_autocheckpoint=0");
  // A log that starts over keeps no more of its old file than the limit.
  db_.exec(("PRAGMA journal_size_limit=" + std::to_string(logLimit_)).c_str());
  limitPages_ = static_cast<int>(std::max<std::int64_t>(2, logLimit_ / db_.logPageBytes()));
  emptyAt_ = limitPages_;
  // Runs within the lease of the request that committed.
  db_.watchLog([this](int pages) {
    const bool halfFull = pages >= limitPages_ / 2 && logPages_ < limitPages_ / 2;
    logPages_ = pages;
    if (!halfFull) return;
    // The checkpoint thread copies what it can now, so that little is left when the log is
    // emptied.
    {
      std::lock_guard<std::mutex> lock(checkpointMutex_);
      wake_ = true;
    }
    checkpointWake_.notify_all();
  });
  checkpointer_ = std::thread([this, path] { checkpoint(path); });
}

SqliteDatabase::~SqliteDatabase() {
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(checkpointMutex_);
    stopping_ = true;
  }
  checkpointWake_.notify_all();
  checkpointer_.join();
}

void SqliteDatabase::checkpoint(const std::string& path) {
  sqlite3* db = nullptr;
  // The connection must have seen the log mode before it can copy the log; a write that holds
  // the file at that moment is waited for, as the store waits for the checkpoint.
  const bool opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK;
  if (opened) sqlite3_busy_handler(db, waitForLock, nullptr);
  if (!opened ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Without a connection of its own the log is copied by the writer after all (which, with
    // no other writer beside it, lets the log start over).
    sqlite3_close(db);
    std::lock_guard<std::mutex> lock(mutex_);
    db_.exec("PRAGMA wal_autocheckpoint=1000");
    limitPages_ = 0;
    return;
  }
  const std::string sizeLimit = "PRAGMA journal_size_limit=" + std::to_string(logLimit_);
  sqlite3_exec(db, sizeLimit.c_str(), nullptr, nullptr, nullptr);
  std::unique_lock<std::mutex> lock(checkpointMutex_);
  while (!stopping_) {
    checkpointWake_.wait_for(lock, std::chrono::milliseconds(250),
                             [this] { return stopping_ || wake_; });
    if (stopping_) break;
    wake_ = false;
    lock.unlock();
    {
      // A passive checkpoint copies what no reader still needs and never waits for the writer.
      std::lock_guard<std::mutex> copying(copying_);
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    lock.lock();
  }
  lock.unlock();
  sqlite3_close(db);
}

void SqliteDatabase::emptyLog() {
  // Requests without pause leave the checkpoint thread no moment at which the whole log has been
  // copied, and only then does the log start over: left to that, it grows without end. So the
  // rest is copied now, while no request holds the store (little is left after the thread's
  // copies), and the file is emptied.
  std::lock_guard<std::mutex> copying(copying_);
  if (db_.truncateLog()) {
    logPages_ = 0;
    emptyAt_ = limitPages_;
  } else {
    emptyAt_ = logPages_ + limitPages_;
  }
}

ConnectionLease SqliteDatabase::acquire() {
  mutex_.lock();
  if (limitPages_ > 0 && logPages_ >= emptyAt_) emptyLog();
  return ConnectionLease(db_, [this](Connection&) { mutex_.unlock(); });
}

}  // namespace tg::service
