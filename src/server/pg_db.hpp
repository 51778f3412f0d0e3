#pragma once
// The small part of libpq the PostgreSQL store uses: a connection that keeps
// its prepared statements and is made again when the server dropped it, a
// statement's values, the rows of a result, and a transaction that rolls back
// unless committed.
//
// Values travel in binary form both ways. A string is sent with its length as
// BYTEA, so every byte arrives as given (libpq's text form would cut a value
// short at its first NUL); only the server's own words (a machine's status)
// go to TEXT columns. Results come back binary too and are read by length.
//
// None of these types is safe for concurrent use; the store lends each
// connection to one thread at a time.

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_handle.hpp"

namespace corvane::server::pg {

struct ConnectionTraits {
  static PGconn* Invalid() noexcept { return nullptr; }
  static void Close(PGconn* conn) noexcept { PQfinish(conn); }
};
// Closing ends the session; the server rolls back a transaction left open.
using ConnectionHandle = UniqueHandle<ConnectionTraits>;

struct ResultTraits {
  static PGresult* Invalid() noexcept { return nullptr; }
  static void Close(PGresult* res) noexcept { PQclear(res); }
};
using ResultHandle = UniqueHandle<ResultTraits>;

// A value for a TEXT column.
struct Text {
  std::string value;
};

// A statement's values in the order of its parameters ($1, $2, ...). The
// type of each parameter follows from the C++ type, also for a null.
class Params {
 public:
  Params& Add(std::int64_t v);
  Params& Add(bool v);
  Params& Add(const std::string& bytes);
  Params& Add(const Text& v);
  // A pointer would silently pick the bool overload.
  Params& Add(const char*) = delete;
  template <class T>
  Params& Add(const std::optional<T>& v) {
    if (v) return Add(*v);
    Add(T{});
    values_.back().reset();
    return *this;
  }

  int Count() const { return static_cast<int>(types_.size()); }
  const Oid* Types() const { return types_.data(); }
  const std::optional<std::string>& Value(int i) const { return values_[i]; }

 private:
  std::vector<Oid> types_;
  std::vector<std::optional<std::string>> values_;
};

// One row of a result, read by column.
class Row {
 public:
  Row(const PGresult* res, int row) : res_(res), row_(row) {}

  // BIGINT (or a smaller integer).
  std::int64_t Int(int col) const;
  std::optional<std::int64_t> OptInt(int col) const;
  bool Bool(int col) const;
  std::optional<bool> OptBool(int col) const;
  // BYTEA or TEXT, byte for byte.
  std::string Bytes(int col) const;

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

class Connection {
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
  // its first use. The text must live as long as the connection (a string
  // literal): the cache keys on it. Errors carry the server's primary message
  // only; its detail may quote stored values. A unique violation has the kind
  // Conflict, a lock wait past the time-out the kind Timeout.
  Result<Rows> Run(std::string_view sql, const Params& params = {});
  // Runs statements that take no values (schema, transaction control).
  Status Exec(const char* sql);

  // The SQLSTATE of the last failed statement, empty when the server gave
  // none (a connection lost).
  const std::string& LastState() const { return lastState_; }

  PGconn* get() const { return conn_.get(); }

 private:
  friend class Transaction;
  explicit Connection(ConnectionHandle conn) : conn_(std::move(conn)) {}
  Status Configure();
  Error Failure(const PGresult* res);

  ConnectionHandle conn_;
  // Statement text to the name it was prepared under on this session.
  std::unordered_map<std::string_view, std::string> prepared_;
  std::string lastState_;
};

// A transaction at the server's default isolation (READ COMMITTED): the
// store's guarded statements keep their condition in the WHERE clause of one
// UPDATE, which the server checks again on the newest row after waiting for a
// concurrent writer. Rolled back when it goes away uncommitted.
class Transaction {
 public:
  static Result<Transaction> Begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Fails when the server rolled the transaction back instead.
  Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace corvane::server::pg
