#pragma once
// The small part of SQLite's C API the store uses: a connection that owns its
// cached statements and serves the store's operations (sql::Db), and a
// statement in use that binds the operation's values and resets itself.
//
// None of these types is safe for concurrent use; the store serialises all
// calls on one connection with its own mutex.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "base/unique_handle.hpp"
#include "server/store/sql.hpp"

namespace corvane::server::sqlite {

// Closing just closes: SQLite finishes nothing on our behalf, and an open
// transaction is rolled back.
using ConnectionHandle = UniquePointer<sqlite3, sqlite3_close_v2>;
// Finalises the statement.
using StatementHandle = UniquePointer<sqlite3_stmt, sqlite3_finalize>;

// The last error on the connection as an Error without prefix: its text is
// SQLite's message (which names tables and columns, never bound values); a
// unique-constraint failure has the kind Conflict, a lock that stayed busy
// past the time-out the kind Timeout.
Error LastError(sqlite3* db);

// A prepared statement in use, and the row it stands on. Values are bound to
// the parameters named $1, $2, ... ; a failure to bind is reported by the
// next Step. Going away resets the statement and clears its bindings, so the
// cached statement is ready for its next use and holds no values.
class Query final : public sql::Row {
 public:
  Query(sqlite3* db, sqlite3_stmt* st) noexcept : db_(db), st_(st) {}
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // Flags as 0 and 1, bytes and words as text.
  Query& Bind(std::span<const sql::Value> values);

  // true when a row is ready to be read, false at the end.
  Result<bool> Step();
  // Runs the statement to its end, showing each row to `each` when given;
  // the number of rows it changed.
  Result<std::int64_t> Run(const sql::EachRow& each = nullptr);

  std::int64_t Int(int col) const override;
  std::optional<std::int64_t> OptInt(int col) const override;
  std::optional<bool> OptBool(int col) const override;
  std::string Text(int col) const override;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  int bindRc_ = SQLITE_OK;
};

// A connection; as a store's sql::Db, its write transactions begin with
// BEGIN IMMEDIATE, so the write lock is taken at once (waiting up to the
// busy time-out) and no later statement of one can fail on a lock.
class Connection final : public sql::Db {
 public:
  // Opens an existing database file read-write without following a symbolic
  // link, with foreign keys on, a write-ahead log synced at every commit,
  // and a busy time-out for locks held by other connections.
  static Result<Connection> Open(const std::string& path);

  // A cached statement for this text. The text must live as long as the
  // connection: the cache keys on it.
  Result<Query> Prepare(std::string_view sql);

  Result<std::int64_t> Run(std::string_view sql, std::span<const sql::Value> values,
                           const sql::EachRow& each) override;
  Status Exec(const char* sql) override;
  Status Begin() override;
  Status Commit() override;
  void Rollback() noexcept override;

  sqlite3* get() const { return db_.get(); }

 private:
  explicit Connection(ConnectionHandle db) : db_(std::move(db)) {}
  Status Configure();

  // Declared first so that it is destroyed last, after every statement.
  ConnectionHandle db_;
  std::unordered_map<std::string_view, StatementHandle> cache_;
};

}  // namespace corvane::server::sqlite
