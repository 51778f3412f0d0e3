/*
 * Runs SQL text through a cache of prepared statements on one SQLite connection and turns SQLite's
 * result codes into the store's errors. Opening a connection also configures it, and it is handed
 * out only once the journal mode and foreign keys are confirmed. After that a call looks up or
 * prepares the statement, binds values by name, steps through the rows, and resets the statement
 * when the borrowing query goes away. A bind error is held until the first step. Two live queries
 * for the same text would share one statement, so the first must end before the second starts.
 */
#include "server/store/sqlite/sqlite_db.hpp"

#include <string>

namespace corvane::server::sqlite {
namespace {

// Long enough to ride out another process's write transaction (ours are a
// few statements each), short enough that a stuck lock surfaces as an error.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Error LastError(sqlite3* db) {
  int code = sqlite3_extended_errcode(db);
  ErrorKind kind = ErrorKind::Generic;
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
    kind = ErrorKind::Conflict;
  } else if ((code & 0xff) == SQLITE_BUSY) {
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff gives 5, SQLITE_BUSY.
    kind = ErrorKind::Timeout;
  }
  return Error(sqlite3_errmsg(db), kind);
}

// The source gives up its statement, or its destructor would reset the one the new object is
// stepping.
Query::Query(Query&& other) noexcept
    : db_(other.db_), st_(std::exchange(other.st_, nullptr)), bindRc_(other.bindRc_) {}

Query::~Query() {
  if (st_ == nullptr) return;
  sqlite3_reset(st_);
  // A reset alone keeps the bound values.
  sqlite3_clear_bindings(st_);
}

Query& Query::Bind(std::span<const sql::Value> values) {
  if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(st_)) {
    bindRc_ = SQLITE_RANGE;
    return *this;
  }
  for (std::size_t i = 0; i < values.size() && bindRc_ == SQLITE_OK; ++i) {
    const std::string name = "$" + std::to_string(i + 1);
    // SQLite numbers named parameters by first appearance: in "b = $2 AND a = $1", $2 has index 1.
    // Hence the lookup by name; a repeated $1 counts once.
    const int at = sqlite3_bind_parameter_index(st_, name.c_str());
    const sql::Value& v = values[i];
    if (at == 0) {
      bindRc_ = SQLITE_RANGE;
    } else if (v.null()) {
      bindRc_ = sqlite3_bind_null(st_, at);
    } else if (v.type() == sql::Value::Type::Int || v.type() == sql::Value::Type::Bool) {
      bindRc_ = sqlite3_bind_int64(st_, at, v.Int());
    } else {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's values need not outlive
      // the call.
      bindRc_ = sqlite3_bind_text64(st_, at, v.Text().data(), v.Text().size(), SQLITE_TRANSIENT,
                                    SQLITE_UTF8);
    }
  }
  return *this;
}

Result<bool> Query::Step() {
  // The text comes from the stored code, since a mismatch found by Bind itself never reaches the
  // connection's last error.
  if (bindRc_ != SQLITE_OK) return Fail(std::string("bind: ") + sqlite3_errstr(bindRc_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(LastError(db_));
}

Result<std::int64_t> Query::Run(const sql::EachRow& each) {
  for (;;) {
    Result<bool> row = Step();
    if (!row) return std::unexpected(row.error());
    // Counts direct changes only, not rows removed by cascades; after a SELECT it still shows the
    // previous write's count.
    if (!*row) return sqlite3_changes64(db_);
    if (each) each(*this);
  }
}

std::int64_t Query::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Query::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // NULL reads as an empty string here.
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<std::int64_t> Query::OptInt(int col) const {
  // Checked first because SQLite reads a NULL column as 0.
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
  return Int(col);
}

std::optional<bool> Query::OptBool(int col) const {
  std::optional<std::int64_t> v = OptInt(col);
  if (!v) return std::nullopt;
  return *v != 0;
}

Result<Connection> Connection::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before the check, as a failed open usually still yields a handle that must be closed.
  ConnectionHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Fail(sqlite3_errstr(rc));
    return Fail(LastError(db.get()));
  }
  Connection conn(std::move(db));
  if (Status st = conn.Configure(); !st) return std::unexpected(st.error());
  return conn;
}

Status Connection::Configure() {
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
  // The write-ahead log lets readers go on while one writer commits; FULL
  // syncs it at every commit, so an acknowledged change survives a crash of
  // the machine, not only of the process.
  Result<Query> wal = Prepare("PRAGMA journal_mode = WAL");
  if (!wal) return std::unexpected(wal.error());
  Result<bool> row = wal->Step();
  if (!row) return std::unexpected(row.error());
  // SQLite answers with the mode in force rather than an error when it cannot switch.
  if (!*row || wal->Text(0) != "wal") return Fail("the write-ahead log could not be enabled");
  if (Status st = Exec("PRAGMA synchronous = FULL"); !st) return st;
  if (Status st = Exec("PRAGMA foreign_keys = ON"); !st) return st;
  // A library built without foreign keys ignores the pragma; the cascades
  // that delete an account's machines and tickets depend on it.
  Result<Query> fk = Prepare("PRAGMA foreign_keys");
  if (!fk) return std::unexpected(fk.error());
  row = fk->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || fk->Int(0) != 1) return Fail("foreign keys could not be enabled");
  return {};
}

Result<Query> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StatementHandle st(raw);
    if (rc != SQLITE_OK) return Fail(LastError(db_.get()));
    // Blank or comment-only text prepares successfully but yields no statement.
    if (!st) return Fail("empty statement");
    it = cache_.emplace(sql, std::move(st)).first;
  }
  return Query(db_.get(), it->second.get());
}

Status Connection::Exec(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(LastError(db_.get()));
  }
  return {};
}

Result<std::int64_t> Connection::Run(std::string_view sql, std::span<const sql::Value> values,
                                     const sql::EachRow& each) {
  Result<Query> q = Prepare(sql);
  if (!q) return Fail(q.error());
  return q->Bind(values).Run(each);
}

Status Connection::Begin() { return Exec("BEGIN IMMEDIATE"); }

Status Connection::Commit() { return Exec("COMMIT"); }

// Does nothing outside a transaction, so it may follow a failed Begin or Commit.
void Connection::Rollback() noexcept {
  // A failed statement may have ended the transaction already.
  if (sqlite3_get_autocommit(db_.get()) == 0) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace corvane::server::sqlite
