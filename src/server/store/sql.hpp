#pragma once
// What the store's operations need of a database engine, and nothing more:
// run one statement with its values and read the rows it gives, open and end
// a transaction, and lend a connection for one operation. The operations
// themselves (sql_store.cpp) are written once over this; each engine
// (sqlite/, postgres/) keeps its connections, how it binds and reads its
// column types, the few statements its schema words differently, and its
// schema versions.
//
// Statements name their values $1, $2, ... in the order they are given; both
// engines read the same text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "server/store/store.hpp"

namespace corvane::server::sql {

// One of the server's own words (a machine's status), as opposed to bytes
// that came from outside: an engine may keep the two in columns of
// different types.
struct Word {
  std::string text;
};

// A statement's value: an integer, a flag, bytes kept as given, or a word;
// each may be null, and a null keeps its type.
class Value {
 public:
  enum class Type { Int, Bool, Bytes, Word };

  Value(std::int64_t v) : type_(Type::Int), int_(v) {}
  Value(bool v) : type_(Type::Bool), int_(v ? 1 : 0) {}
  Value(std::string v) : type_(Type::Bytes), text_(std::move(v)) {}
  Value(Word v) : type_(Type::Word), text_(std::move(v.text)) {}
  // A pointer would silently pick the flag.
  Value(const char*) = delete;
  template <class T>
  Value(const std::optional<T>& v) : Value(v.value_or(T{})) {
    null_ = !v.has_value();
  }

  Type type() const { return type_; }
  bool null() const { return null_; }
  std::int64_t Int() const { return int_; }
  bool Bool() const { return int_ != 0; }
  const std::string& Text() const { return text_; }

 private:
  Type type_;
  bool null_ = false;
  std::int64_t int_ = 0;
  std::string text_;
};

// One row of a result, read by column (from 0).
class Row {
 public:
  virtual std::int64_t Int(int col) const = 0;
  virtual std::optional<std::int64_t> OptInt(int col) const = 0;
  virtual std::optional<bool> OptBool(int col) const = 0;
  // Bytes or a word, as stored; a null reads as empty.
  virtual std::string Text(int col) const = 0;

  bool Bool(int col) const { return OptBool(col).value_or(false); }

 protected:
  ~Row() = default;
};

using EachRow = std::function<void(const Row&)>;

// A connection lent to one operation.
class Db {
 public:
  virtual ~Db() = default;

  // Runs one statement with its values ($1 is values[0]); `each`, when
  // given, sees every row it gives. The number of rows it changed (for
  // INSERT, UPDATE and DELETE). Errors carry the engine's message without
  // the values; a unique violation has the kind Conflict, a lock waited on
  // past the engine's time-out the kind Timeout.
  virtual Result<std::int64_t> Run(std::string_view sql, std::span<const Value> values,
                                   const EachRow& each) = 0;
  // Runs statements that take no values (schema, settings).
  virtual Status Exec(const char* sql) = 0;

  // A write transaction; ending one that a failed statement ended already
  // is harmless. Commit fails when the engine rolled back instead.
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual void Rollback() noexcept = 0;
};

// A transaction that rolls back when it goes away uncommitted.
class Transaction {
 public:
  static Result<Transaction> Begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

// How an operation uses its connection.
enum class Access {
  Write,   // reads and writes that must see each other (every write)
  Lookup,  // a read of a request's hot path, which may see the last commit
  Batch,   // a write of heartbeats: losing its last seconds to a power cut is harmless
};

// The statements whose words depend on how an engine keeps a machine's
// last beat.
struct Dialect {
  // A machine row with its last beat: the select list over `machineFrom`,
  // in which the machine is `m`.
  std::string machineColumns;
  std::string machineFrom;
  // The same columns in the RETURNING clause of a statement that changes
  // one row of machines.
  std::string machineReturning;
  // Records a beat of the machine whose key hash is $4: $1 the time, $2 the
  // agent's version, $3 its RDP availability.
  std::string beat;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual const Dialect& dialect() const = 0;

  // Runs `body` on a connection fit for `access`, alone on it. The body may
  // run more than once: an engine may run a transaction that the database
  // aborted (a deadlock broken) again whole, so it must start afresh each
  // time.
  virtual Status Use(Access access, const std::function<Status(Db&)>& body) = 0;
};

// The store over an engine.
std::unique_ptr<Store> MakeStore(std::unique_ptr<Engine> engine);

// Brings a database of schema version `have` to the last of `versions`
// (version n is versions[n - 1]) inside the caller's transaction; refuses
// a database newer than this program.
Status ApplySchemaVersions(Db& db, std::int64_t have, std::span<const char* const> versions);

}  // namespace corvane::server::sql
