#pragma once
// The small part of libpq the PostgreSQL store uses: a connection that keeps
// its prepared statements, is made again when the server dropped it, and
// serves the store's operations (sql::Db); a statement's values; the rows of
// a result.
//
// Values travel in binary form both ways. A string is sent with its length as
// BYTEA, so every byte arrives as given (libpq's text form would cut a value
// short at its first NUL); only the server's own words (a machine's status)
// go to TEXT columns (sql::Word). Results come back binary too and are read by length.
//
// None of these types is safe for concurrent use; the store lends each
// connection to one thread at a time.

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_handle.hpp"
#include "server/store/sql.hpp"

namespace corvane::server::pg {

// Closing ends the session; the server rolls back a transaction left open.
using ConnectionHandle = UniquePointer<PGconn, PQfinish>;
using ResultHandle = UniquePointer<PGresult, PQclear>;

// A statement's values in the order of its parameters ($1, $2, ...), in
// binary form. The type of each parameter follows from the value's, also for
// a null: an integer is BIGINT, a flag BOOLEAN, bytes BYTEA, a word TEXT.
class Params {
 public:
  explicit Params(std::span<const sql::Value> values);

  int Count() const { return static_cast<int>(types_.size()); }
  const Oid* Types() const { return types_.data(); }
  const std::optional<std::string>& Value(int i) const { return values_[i]; }

 private:
  std::vector<Oid> types_;
  std::vector<std::optional<std::string>> values_;
};

// One row of a result, read by column.
class Row final : public sql::Row {
 public:
  Row(const PGresult* res, int row) : res_(res), row_(row) {}

  // BIGINT (or a smaller integer).
  std::int64_t Int(int col) const override;
  std::optional<std::int64_t> OptInt(int col) const override;
  std::optional<bool> OptBool(int col) const override;
  // BYTEA or TEXT, byte for byte.
  std::string Text(int col) const override;

 private:
  bool Null(int col) const { return PQgetisnull(res_, row_, col) != 0; }
  const PGresult* res_;
  int row_;
};

// The rows a statement gave, and how many rows it changed.
class Rows {
 public:
  explicit Rows(ResultHandle res) : res_(std::move(res)) {}

  int Size() const { return PQntuples(res_.get()); }
  Row operator[](int i) const { return Row(res_.get(), i); }
  // For INSERT, UPDATE and DELETE (with or without RETURNING).
  std::int64_t Changed() const;

 private:
  ResultHandle res_;
};

// A session; as a store's sql::Db, its transactions run at the server's
// default isolation (READ COMMITTED): the store's guarded statements keep
// their condition in the WHERE clause of one UPDATE, which the server checks
// again on the newest row after waiting for a concurrent writer.
class Connection final : public sql::Db {
 public:
  // Connects with a libpq connection string (key=value pairs or a
  // postgresql:// URI). Errors never quote the string: it may hold a password.
  static Result<Connection> Open(const std::string& conninfo);

  // Makes the connection fit for an operation: one that is broken, that is
  // left inside a transaction, or whose server spoke while nobody asked (a
  // server shutting down says so and closes) is connected again. This is how
  // a restarted server is picked up without a failed call.
  Status Heal();

  // Runs one statement as a prepared statement of this connection, prepared at
  // its first use. The text must live as long as the connection: the cache
  // keys on it. Errors carry the server's primary message only; its detail
  // may quote stored values. A unique violation has the kind Conflict, a lock
  // wait past the time-out the kind Timeout.
  Result<std::int64_t> Run(std::string_view sql, std::span<const sql::Value> values,
                           const sql::EachRow& each) override;
  Status Exec(const char* sql) override;
  Status Begin() override;
  Status Commit() override;
  void Rollback() noexcept override;

  // The SQLSTATE of the last failed statement, empty when the server gave
  // none (a connection lost).
  const std::string& LastState() const { return lastState_; }

  PGconn* get() const { return conn_.get(); }

 private:
  explicit Connection(ConnectionHandle conn) : conn_(std::move(conn)) {}
  Status Configure();
  Result<Rows> Query(std::string_view sql, const Params& params);
  Error Failure(const PGresult* res);

  ConnectionHandle conn_;
  // Statement text to the name it was prepared under on this session.
  std::unordered_map<std::string_view, std::string> prepared_;
  std::string lastState_;
};

}  // namespace corvane::server::pg
