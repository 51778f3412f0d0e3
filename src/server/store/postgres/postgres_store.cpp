// The store on PostgreSQL, for one or more server instances sharing a
// database: its schema versions under an advisory lock, and a few
// connections lent to one call at a time, a call whose transaction the
// server aborted for a deadlock run again whole.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "server/store/postgres/pg_db.hpp"
#include "server/store/store.hpp"

namespace corvane::server {
namespace {

using pg::Connection;

// The schema versions in order: version n is kSchema[n - 1], and the table
// schema_version holds how many the database has. A released version is
// never edited; a change is the next version.
//
// The tables are SQLite's, with PostgreSQL's types: ids are identity columns
// (a deleted row's id is never given again), flags BOOLEAN, times BIGINT Unix
// milliseconds. Names, hashes, secrets and addresses are BYTEA, kept byte for
// byte as given, as SQLite keeps its text; PostgreSQL's TEXT refuses some
// (a NUL). In psql, convert_from(name, 'UTF8') shows one as text.
constexpr const char* kSchema[] = {
    R"sql(
CREATE TABLE users (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name BYTEA NOT NULL UNIQUE,
  password_hash BYTEA NOT NULL,
  disabled BOOLEAN NOT NULL DEFAULT FALSE,
  created_at BIGINT NOT NULL
);

CREATE TABLE token_families (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL
);
CREATE INDEX token_families_user ON token_families (user_id);

CREATE TABLE refresh_tokens (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  family_id BIGINT NOT NULL REFERENCES token_families (id) ON DELETE CASCADE,
  hash BYTEA NOT NULL UNIQUE,
  expires_at BIGINT NOT NULL,
  spent_at BIGINT,
  revoked BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX refresh_tokens_family ON refresh_tokens (family_id);

CREATE TABLE access_tokens (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  family_id BIGINT NOT NULL REFERENCES token_families (id) ON DELETE CASCADE,
  hash BYTEA NOT NULL UNIQUE,
  expires_at BIGINT NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX access_tokens_family ON access_tokens (family_id);

CREATE TABLE machines (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  name BYTEA NOT NULL,
  os_info BYTEA NOT NULL,
  agent_version BYTEA NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  rdp_available BOOLEAN,
  last_seen_at BIGINT,
  config_version BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  key_hash BYTEA NOT NULL UNIQUE,
  proxy_name BYTEA NOT NULL UNIQUE,
  secret_key BYTEA NOT NULL,
  relay_token BYTEA NOT NULL
);
CREATE INDEX machines_user ON machines (user_id);

CREATE TABLE tickets (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  code_hash BYTEA NOT NULL UNIQUE,
  user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  machine_id BIGINT NOT NULL REFERENCES machines (id) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL,
  redeemed_at BIGINT
);
CREATE INDEX tickets_user ON tickets (user_id);
CREATE INDEX tickets_machine ON tickets (machine_id);

CREATE TABLE sessions (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id BIGINT REFERENCES users (id) ON DELETE SET NULL,
  user_name BYTEA NOT NULL,
  machine_id BIGINT REFERENCES machines (id) ON DELETE SET NULL,
  machine_name BYTEA NOT NULL,
  bind_port BIGINT NOT NULL,
  client_addr BYTEA NOT NULL,
  started_at BIGINT NOT NULL,
  ended_at BIGINT
);
CREATE INDEX sessions_user ON sessions (user_id);
CREATE INDEX sessions_machine ON sessions (machine_id);
CREATE INDEX sessions_started ON sessions (started_at);
)sql",
    // The audit trail of the administrator's command line: who changed what,
    // and when. It names accounts and machines as the command did, so it
    // outlives them.
    R"sql(
CREATE TABLE audit_log (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  actor BYTEA NOT NULL,
  action BYTEA NOT NULL,
  made_at BIGINT NOT NULL
);
CREATE INDEX audit_log_made ON audit_log (made_at);
)sql",
};
constexpr std::int64_t kSchemaVersion = std::size(kSchema);

// Every instance takes this transaction-scoped advisory lock before it looks
// at the schema, so instances starting together apply each version once.
constexpr std::int64_t kSchemaLock = 0x636f7276616e65;  // "corvane"
constexpr char kLockSchema[] = "SELECT pg_advisory_xact_lock($1)";
constexpr char kVersionTable[] =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " only_row BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (only_row),"
    " version BIGINT NOT NULL)";
constexpr char kReadVersion[] = "SELECT version FROM schema_version";
constexpr char kWriteVersion[] =
    "INSERT INTO schema_version (version) VALUES ($1)"
    " ON CONFLICT (only_row) DO UPDATE SET version = EXCLUDED.version";

// A machine's last beat is kept in its own row.
#define MACHINE_COLUMNS(m)                                                                        \
  m "id, " m "user_id, " m "name, " m "os_info, " m "agent_version, " m "status, " m              \
    "rdp_available, " m "last_seen_at, " m "config_version, " m "created_at, " m "proxy_name, " m \
    "secret_key, " m "relay_token"
const sql::Dialect kDialect{
    .machineColumns = MACHINE_COLUMNS("m."),
    .machineFrom = "machines m",
    .machineReturning = " RETURNING " MACHINE_COLUMNS(""),
    .beat =
        "UPDATE machines SET last_seen_at = $1, agent_version = $2, rdp_available = $3"
        " WHERE key_hash = $4",
};
#undef MACHINE_COLUMNS

// Enough for several server threads to query at once; each instance of a
// group's server holds no more than this many sessions of the database.
constexpr std::size_t kMaxConnections = 4;

// A transaction the server aborted to break a deadlock (or a serialization
// failure) is run again whole; it changed nothing. An account deleted while
// one of its tickets is redeemed is such a case: each holds a row the other
// needs. Each new attempt waits a little longer first, so that the
// transaction that was let through takes the rows it waited for before this
// one asks for them again.
constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kBackoff{50};

bool Transient(const std::string& sqlState) { return sqlState == "40P01" || sqlState == "40001"; }

Status ApplySchema(Connection& conn) {
  Result<sql::Transaction> tx = sql::Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  const sql::Value lock[] = {kSchemaLock};
  if (Result<std::int64_t> locked = conn.Run(kLockSchema, lock, nullptr); !locked) {
    return Fail(locked.error());
  }
  if (Status st = conn.Exec(kVersionTable); !st) return st;
  std::int64_t have = 0;
  Result<std::int64_t> read =
      conn.Run(kReadVersion, {}, [&](const sql::Row& r) { have = r.Int(0); });
  if (!read) return Fail(read.error());
  if (have == kSchemaVersion) return tx->Commit();
  if (Status st = sql::ApplySchemaVersions(conn, have, kSchema); !st) return st;
  const sql::Value version[] = {kSchemaVersion};
  if (Result<std::int64_t> n = conn.Run(kWriteVersion, version, nullptr); !n) {
    return Fail(n.error());
  }
  return tx->Commit();
}

// Up to kMaxConnections connections, made as calls need them; a caller past
// that waits for one to come back.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Return(std::move(conn_));
    }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Pool(std::string conninfo, Connection first) : conninfo_(std::move(conninfo)), made_(1) {
    idle_.push_back(std::make_unique<Connection>(std::move(first)));
  }

  // A connection fit for use: an idle one healed, or a new one.
  Result<Lease> Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || made_ < kMaxConnections; });
    if (!idle_.empty()) {
      Lease lease(this, std::move(idle_.back()));
      idle_.pop_back();
      lock.unlock();
      // A connection that stays broken goes back to be healed again at its
      // next use, so the pool never shrinks below what it had made.
      if (Status st = lease->Heal(); !st) return Fail(st.error());
      return lease;
    }
    ++made_;
    lock.unlock();
    Result<Connection> conn = Connection::Open(conninfo_);
    if (!conn) {
      std::lock_guard relock(mu_);
      --made_;
      cv_.notify_one();
      return Fail(conn.error());
    }
    return Lease(this, std::make_unique<Connection>(std::move(*conn)));
  }

 private:
  void Return(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
    cv_.notify_one();
  }

  const std::string conninfo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t made_;
};

// Every call on a connection of its own from the pool, run again whole when
// the server aborted its transaction for a deadlock.
class PostgresEngine final : public sql::Engine {
 public:
  PostgresEngine(std::string conninfo, Connection first)
      : pool_(std::move(conninfo), std::move(first)) {}

  const sql::Dialect& dialect() const override { return kDialect; }

  Status Use(sql::Access, const std::function<Status(sql::Db&)>& body) override {
    for (int attempt = 1;; ++attempt) {
      {
        Result<Pool::Lease> conn = pool_.Acquire();
        if (!conn) return Fail(conn.error());
        Status st = body(**conn);
        if (st) return st;
        if (attempt == kAttempts || !Transient((*conn)->LastState())) return st;
      }
      std::this_thread::sleep_for(kBackoff * attempt);
    }
  }

 private:
  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo) {
  // The connection string is never quoted: it may hold a password.
  auto fail = [](const Error& e) { return Fail(Error("storage: open: " + e.Text(), e.Kind())); };
  Result<Connection> conn = Connection::Open(conninfo);
  if (!conn) return fail(conn.error());
  if (Status st = ApplySchema(*conn); !st) return fail(st.error());
  return sql::MakeStore(std::make_unique<PostgresEngine>(conninfo, std::move(*conn)));
}

}  // namespace corvane::server
