/*
 * Runs SQL for the store over a libpq session, with parameters and results both in binary form.
 * Params turns values into wire bytes with type numbers, Query prepares a statement once per
 * session and executes it, and Rows and Row decode the answer. Failed commands pass through
 * Failure, which records the SQLSTATE in lastState_ and maps it to an ErrorKind. Heal belongs
 * between transactions, because it replaces a session that is not idle.
 */
#include "server/store/postgres/pg_db.hpp"

#include <endian.h>
#include <poll.h>

#include <cstring>

namespace corvane::server::pg {
namespace {

// The server's fixed type numbers (pg_type), as its catalog assigns them.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

constexpr int kBinary = 1;

// A lock held by another transaction is waited for this long before the
// statement fails: long enough to ride out another instance's transaction
// (ours are a few statements each), short enough that a stuck lock surfaces.
// The server's notices (a table that exists already) are not the store's
// business; libpq would print them on standard error.
constexpr char kSessionSettings[] = "SET lock_timeout = '5s'; SET client_min_messages = warning";

// libpq's messages end in a newline and may continue on indented lines.
std::string OneLine(const char* text) {
  // A run of whitespace becomes one space, written only when another character follows, so
  // "a\n\tb\n" gives "a b".
  std::string out;
  bool space = false;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r' || *p == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *p;
  }
  return out.empty() ? "unknown error" : out;
}

// An empty state, as when the connection broke and the server sent no code, falls through to
// Generic.
ErrorKind KindOf(const std::string& state) {
  if (state == "23505") return ErrorKind::Conflict;  // unique_violation
  // lock_not_available (lock_timeout), query_canceled (statement_timeout)
  if (state == "55P03" || state == "57014") return ErrorKind::Timeout;
  return ErrorKind::Generic;
}

// No reply is due on an idle session, so pending input or a hangup suggests the server has closed
// it. The zero timeout keeps this from blocking; a failed poll returns -1 and counts as readable
// too.
bool ReadableWhileIdle(PGconn* conn) {
  pollfd p{PQsocket(conn), POLLIN, 0};
  if (p.fd < 0) return true;
  return ::poll(&p, 1, 0) != 0;
}

// The binary format of integers is big-endian: 1 is sent as seven zero bytes and then 01, whatever
// the host's order.
std::string BigEndian64(std::int64_t v) {
  std::uint64_t be = htobe64(static_cast<std::uint64_t>(v));
  return std::string(reinterpret_cast<const char*>(&be), sizeof be);
}

}  // namespace

// --- Params ---

Params::Params(std::span<const sql::Value> values) {
  types_.reserve(values.size());
  values_.reserve(values.size());
  for (const sql::Value& v : values) {
    switch (v.type()) {
      case sql::Value::Type::Int:
        types_.push_back(kInt8Oid);
        values_.emplace_back(BigEndian64(v.Int()));
        break;
      case sql::Value::Type::Bool:
        types_.push_back(kBoolOid);
        values_.emplace_back(std::string(1, v.Bool() ? '\1' : '\0'));
        break;
      case sql::Value::Type::Bytes:
        types_.push_back(kByteaOid);
        values_.emplace_back(v.Text());
        break;
      case sql::Value::Type::Word:
        types_.push_back(kTextOid);
        values_.emplace_back(v.Text());
        break;
    }
    // The entry is emptied, not removed, so types_ and values_ stay parallel and a null keeps its
    // type.
    if (v.null()) values_.back().reset();
  }
}

// --- Row, Rows ---

std::int64_t Row::Int(int col) const {
  // The column's width picks the decoder, and memcpy avoids an unaligned read. A NULL has length 0
  // and yields 0, so use OptInt where the two must differ.
  const char* p = PQgetvalue(res_, row_, col);
  switch (PQgetlength(res_, row_, col)) {
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<std::int64_t>(be64toh(v));
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      // The signed cast at the column's own width extends the sign: FF FF FF FF becomes -1, not
      // 4294967295.
      return static_cast<std::int32_t>(be32toh(v));
    }
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<std::int16_t>(be16toh(v));
    }
    default:
      return 0;
  }
}

std::optional<std::int64_t> Row::OptInt(int col) const {
  if (Null(col)) return std::nullopt;
  return Int(col);
}

std::optional<bool> Row::OptBool(int col) const {
  if (Null(col)) return std::nullopt;
  return PQgetlength(res_, row_, col) == 1 && *PQgetvalue(res_, row_, col) != 0;
}

std::string Row::Text(int col) const {
  // The explicit length keeps zero bytes inside bytea values.
  return std::string(PQgetvalue(res_, row_, col),
                     static_cast<std::size_t>(PQgetlength(res_, row_, col)));
}

std::int64_t Rows::Changed() const {
  const char* n = PQcmdTuples(res_.get());
  // Commands without a row count, such as CREATE TABLE, give an empty string, on which stoll would
  // throw.
  if (n == nullptr || *n == '\0') return 0;
  return std::stoll(n);
}

// --- Connection ---

Result<Connection> Connection::Open(const std::string& conninfo) {
  // libpq's complaint about a malformed string quotes the part it could not
  // read, which may be a password.
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parseError);
  if (parseError != nullptr) PQfreemem(parseError);
  if (parsed == nullptr) return Fail("the connection string is not valid");
  PQconninfoFree(parsed);

  // The string is expanded where "dbname" stands: it may set its own
  // connect_timeout, never another client encoding.
  const char* const keys[] = {"connect_timeout", "dbname", "client_encoding", nullptr};
  const char* const values[] = {"10", conninfo.c_str(), "UTF8", nullptr};
  // The last argument turns on the expansion of "dbname"; with 0 the whole string would be taken
  // as a database name.
  ConnectionHandle conn(PQconnectdbParams(keys, values, 1));
  if (!conn) return Fail("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(OneLine(PQerrorMessage(conn.get())));
  Connection c(std::move(conn));
  if (Status st = c.Configure(); !st) return std::unexpected(st.error());
  return c;
}

Status Connection::Configure() { return Exec(kSessionSettings); }

Status Connection::Heal() {
  PGconn* c = conn_.get();
  if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE &&
      !ReadableWhileIdle(c)) {
    return {};
  }
  // The session's prepared statements and settings go with it.
  prepared_.clear();
  PQreset(c);
  if (PQstatus(c) != CONNECTION_OK) return Fail(OneLine(PQerrorMessage(c)));
  return Configure();
}

// Call this before the next command on the connection, since PQerrorMessage describes only the
// latest one. A null result falls back to that message.
Error Connection::Failure(const PGresult* res) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  lastState_ = state != nullptr ? state : "";
  std::string text = primary != nullptr ? OneLine(primary) : OneLine(PQerrorMessage(conn_.get()));
  return Error(std::move(text), KindOf(lastState_));
}

Result<Rows> Connection::Query(std::string_view sql, const Params& params) {
  PGconn* c = conn_.get();
  // The SQL text alone is the key, and the parameter types are fixed by the first call. Later
  // calls with the same text must pass the same types in the same order.
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // Names run s0, s1 and so on. They stay unique because entries are dropped only all together;
    // a failed prepare adds none, so its name is used again.
    std::string name = "s" + std::to_string(prepared_.size());
    ResultHandle res(
        PQprepare(c, name.c_str(), std::string(sql).c_str(), params.Count(), params.Types()));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Fail(Failure(res.get()));
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  const int n = params.Count();
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n, kBinary);
  for (int i = 0; i < n; ++i) {
    // An absent value leaves its pointer null, which libpq sends as NULL; an empty string has a
    // non-null pointer and stays an empty value.
    if (const std::optional<std::string>& v = params.Value(i)) {
      values[i] = v->data();
      lengths[i] = static_cast<int>(v->size());
    }
  }
  ResultHandle res(PQexecPrepared(c, it->second.c_str(), n, values.data(), lengths.data(),
                                  formats.data(), kBinary));
  ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Fail(Failure(res.get()));
  lastState_.clear();
  return Rows(std::move(res));
}

// PQexec accepts several statements in one string, which the session settings need and a prepared
// statement does not allow.
Status Connection::Exec(const char* sql) {
  ResultHandle res(PQexec(conn_.get(), sql));
  ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Fail(Failure(res.get()));
  lastState_.clear();
  return {};
}

Result<std::int64_t> Connection::Run(std::string_view sql, std::span<const sql::Value> values,
                                     const sql::EachRow& each) {
  Result<Rows> rows = Query(sql, Params(values));
  if (!rows) return Fail(rows.error());
  if (each) {
    // The rows are already in memory here. A Row points into that result, so the callback must not
    // keep it after Run returns.
    for (int i = 0; i < rows->Size(); ++i) each((*rows)[i]);
  }
  return rows->Changed();
}

// --- Transactions ---

Status Connection::Begin() { return Exec("BEGIN"); }

Status Connection::Commit() {
  // Exec would not do here: the ROLLBACK answer also has status PGRES_COMMAND_OK, so the command
  // tag must be read.
  ResultHandle res(PQexec(conn_.get(), "COMMIT"));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Fail(Failure(res.get()));
  // COMMIT of a transaction that failed earlier answers ROLLBACK.
  if (std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0) {
    return Fail("the transaction was rolled back");
  }
  return {};
}

void Connection::Rollback() noexcept {
  // With no transaction open, or the connection lost, nothing is sent, so calling this after
  // Commit is harmless. lastState_ is left as it was, and the failure's code outlives the
  // rollback.
  PGTransactionStatusType st = PQtransactionStatus(conn_.get());
  if (st == PQTRANS_INTRANS || st == PQTRANS_INERROR) {
    ResultHandle res(PQexec(conn_.get(), "ROLLBACK"));
  }
}

}  // namespace corvane::server::pg
