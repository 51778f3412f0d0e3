#pragma once
// The small part of SQLite's C API the store uses: a connection that owns its
// cached statements, a statement in use that binds values in order and resets
// itself, and a write transaction that rolls back unless committed.
//
// None of these types is safe for concurrent use; the store serialises all
// calls on one connection with its own mutex.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "base/unique_handle.hpp"

namespace corvane::server::sqlite {

struct ConnectionTraits {
  static sqlite3* Invalid() noexcept { return nullptr; }
  static void Close(sqlite3* db) noexcept { sqlite3_close_v2(db); }
};
// Closing just closes: SQLite finishes nothing on our behalf, and an open
// transaction is rolled back.
using ConnectionHandle = UniqueHandle<ConnectionTraits>;

struct StatementTraits {
  static sqlite3_stmt* Invalid() noexcept { return nullptr; }
  static void Close(sqlite3_stmt* st) noexcept { sqlite3_finalize(st); }
};
// Finalises the statement.
using StatementHandle = UniqueHandle<StatementTraits>;

// The last error on the connection as an Error without prefix: its text is
// SQLite's message (which names tables and columns, never bound values); a
// unique-constraint failure has the kind Conflict, a lock that stayed busy
// past the time-out the kind Timeout.
Error LastError(sqlite3* db);

// A prepared statement in use. Values are bound in the order of the
// statement's parameters; the first failure to bind is reported by the next
// Step. Going away resets the statement and clears its bindings, so the
// cached statement is ready for its next use and holds no values.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* st) noexcept : db_(db), st_(st) {}
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  Query& Bind(std::int64_t v);
  Query& Bind(const std::string& v);
  Query& Bind(const std::optional<std::int64_t>& v);
  Query& Bind(const std::optional<std::string>& v);
  Query& Bind(const std::optional<bool>& v);

  // true when a row is ready to be read, false at the end.
  Result<bool> Step();
  // Runs the statement to its end; the number of rows it changed.
  Result<std::int64_t> Run();

  std::int64_t Int(int col) const;
  std::string Text(int col) const;
  std::optional<std::int64_t> OptInt(int col) const;

 private:
  Query& Record(int rc);

  sqlite3* db_;
  sqlite3_stmt* st_;
  int next_ = 1;
  int bindRc_ = SQLITE_OK;
};

class Connection {
 public:
  // Opens an existing database file read-write without following a symbolic
  // link, with foreign keys on, a write-ahead log synced at every commit,
  // and a busy time-out for locks held by other connections.
  static Result<Connection> Open(const std::string& path);

  // A cached statement for this text. The text must live as long as the
  // connection (a string literal): the cache keys on it.
  Result<Query> Prepare(std::string_view sql);
  // Runs statements that take no values (pragmas, schema, transaction control).
  Status Exec(const char* sql);

  sqlite3* get() const { return db_.get(); }

 private:
  explicit Connection(ConnectionHandle db) : db_(std::move(db)) {}
  Status Configure();

  // Declared first so that it is destroyed last, after every statement.
  ConnectionHandle db_;
  std::unordered_map<std::string_view, StatementHandle> cache_;
};

// A write transaction begun with BEGIN IMMEDIATE, so the write lock is taken
// at once (waiting up to the busy time-out) and no later statement of it can
// fail on a lock. Rolled back when it goes away uncommitted.
class Transaction {
 public:
  static Result<Transaction> Begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace corvane::server::sqlite
