// The store on PostgreSQL, for one or more server instances sharing a
// database: a few connections lent to one call at a time, every write of more
// than one statement in one transaction, every one-time thing guarded by the
// WHERE clause of one UPDATE whose changed rows decide.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "server/pg_db.hpp"
#include "server/store.hpp"

namespace corvane::server {
namespace {

using pg::Connection;
using pg::Params;
using pg::Row;
using pg::Rows;
using pg::Text;
using pg::Transaction;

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

#define USER_COLUMNS "id, name, password_hash, disabled, created_at"
#define MACHINE_COLUMNS                                                              \
  "id, user_id, name, os_info, agent_version, status, rdp_available, last_seen_at, " \
  "config_version, created_at, proxy_name, secret_key, relay_token"
#define SESSION_COLUMNS \
  "id, user_id, user_name, machine_id, machine_name, bind_port, client_addr, started_at, ended_at"

// --- Accounts ---
constexpr char kInsertUser[] =
    "INSERT INTO users (name, password_hash, created_at) VALUES ($1, $2, $3) RETURNING id";
constexpr char kUserByName[] = "SELECT " USER_COLUMNS " FROM users WHERE name = $1";
constexpr char kUserById[] = "SELECT " USER_COLUMNS " FROM users WHERE id = $1";
constexpr char kAllUsers[] = "SELECT " USER_COLUMNS " FROM users ORDER BY id";
constexpr char kSetPassword[] = "UPDATE users SET password_hash = $1 WHERE id = $2";
constexpr char kSetDisabled[] = "UPDATE users SET disabled = $1 WHERE name = $2 RETURNING id";
constexpr char kDeleteUser[] = "DELETE FROM users WHERE name = $1";
constexpr char kReplaceHash[] =
    "UPDATE users SET password_hash = $1 WHERE id = $2 AND password_hash = $3";

// --- Tokens ---
constexpr char kInsertFamily[] =
    "INSERT INTO token_families (user_id, created_at) VALUES ($1, $2) RETURNING id";
constexpr char kFamilyUser[] = "SELECT user_id FROM token_families WHERE id = $1";
constexpr char kInsertRefresh[] =
    "INSERT INTO refresh_tokens (family_id, hash, expires_at) VALUES ($1, $2, $3)";
constexpr char kInsertAccess[] =
    "INSERT INTO access_tokens (family_id, hash, expires_at) VALUES ($1, $2, $3)";
constexpr char kAccessUser[] =
    "SELECT f.user_id FROM access_tokens a"
    " JOIN token_families f ON f.id = a.family_id JOIN users u ON u.id = f.user_id"
    " WHERE a.hash = $1 AND NOT a.revoked AND a.expires_at > $2 AND NOT u.disabled";
// The guard: only one caller can see this change a row. A concurrent caller
// waits for the first one's commit and then finds spent_at set.
constexpr char kSpendRefresh[] =
    "UPDATE refresh_tokens SET spent_at = $1"
    " WHERE hash = $2 AND spent_at IS NULL AND NOT revoked AND expires_at > $1"
    " AND EXISTS (SELECT 1 FROM token_families f JOIN users u ON u.id = f.user_id"
    " WHERE f.id = refresh_tokens.family_id AND NOT u.disabled)"
    " RETURNING family_id";
constexpr char kRefreshState[] =
    "SELECT family_id, spent_at IS NOT NULL FROM refresh_tokens WHERE hash = $1";
constexpr char kRevokeFamilyRefresh[] =
    "UPDATE refresh_tokens SET revoked = TRUE WHERE family_id = $1 AND NOT revoked";
constexpr char kRevokeFamilyAccess[] =
    "UPDATE access_tokens SET revoked = TRUE WHERE family_id = $1 AND NOT revoked";
constexpr char kRevokeUserRefresh[] =
    "UPDATE refresh_tokens SET revoked = TRUE WHERE NOT revoked"
    " AND family_id IN (SELECT id FROM token_families WHERE user_id = $1)";
constexpr char kRevokeUserAccess[] =
    "UPDATE access_tokens SET revoked = TRUE WHERE NOT revoked"
    " AND family_id IN (SELECT id FROM token_families WHERE user_id = $1)";

// --- Machines ---
constexpr char kInsertMachine[] =
    "INSERT INTO machines (user_id, name, os_info, agent_version, status, config_version,"
    " created_at, key_hash, proxy_name, secret_key, relay_token)"
    " VALUES ($1, $2, $3, $4, 'active', 1, $5, $6, $7, $8, $9) RETURNING " MACHINE_COLUMNS;
constexpr char kUserMachines[] =
    "SELECT " MACHINE_COLUMNS " FROM machines WHERE user_id = $1 ORDER BY id";
constexpr char kUserMachine[] =
    "SELECT " MACHINE_COLUMNS " FROM machines WHERE id = $1 AND user_id = $2";
constexpr char kPatchMachine[] =
    "UPDATE machines SET name = COALESCE($1, name), status = COALESCE($2, status)"
    " WHERE id = $3 AND user_id = $4 RETURNING " MACHINE_COLUMNS;
constexpr char kDeleteMachine[] = "DELETE FROM machines WHERE id = $1 AND user_id = $2";
constexpr char kRotateSecret[] =
    "UPDATE machines SET secret_key = $1, config_version = config_version + 1"
    " WHERE id = $2 AND user_id = $3 RETURNING " MACHINE_COLUMNS;
constexpr char kMachineByKey[] = "SELECT " MACHINE_COLUMNS " FROM machines WHERE key_hash = $1";
constexpr char kMachineById[] = "SELECT " MACHINE_COLUMNS " FROM machines WHERE id = $1";
constexpr char kHeartbeat[] =
    "UPDATE machines SET last_seen_at = $1, agent_version = $2, rdp_available = $3"
    " WHERE key_hash = $4 RETURNING " MACHINE_COLUMNS;
constexpr char kHeartbeatOnly[] =
    "UPDATE machines SET last_seen_at = $1, agent_version = $2, rdp_available = $3"
    " WHERE key_hash = $4";
constexpr char kMachineByProxy[] = "SELECT " MACHINE_COLUMNS " FROM machines WHERE proxy_name = $1";

// --- Tickets and sessions ---
constexpr char kInsertTicket[] =
    "INSERT INTO tickets (code_hash, user_id, machine_id, expires_at)"
    " SELECT $1, $2, id, $4 FROM machines WHERE id = $3 AND user_id = $2";
// The guard: only one caller can see this change a row.
constexpr char kSpendTicket[] =
    "UPDATE tickets SET redeemed_at = $1"
    " WHERE code_hash = $2 AND user_id = $3 AND redeemed_at IS NULL AND expires_at > $1"
    // One machine looked up by its id, not every machine of the account.
    " AND EXISTS (SELECT 1 FROM machines m WHERE m.id = tickets.machine_id AND m.user_id = $3"
    " AND m.status = 'active')"
    " AND EXISTS (SELECT 1 FROM users WHERE id = $3 AND NOT disabled)"
    " RETURNING machine_id";
constexpr char kInsertSession[] =
    "INSERT INTO sessions (user_id, user_name, machine_id, machine_name, bind_port, client_addr,"
    " started_at)"
    " SELECT u.id, u.name, m.id, m.name, $3, $4, $5 FROM users u JOIN machines m ON m.user_id = "
    "u.id"
    " WHERE u.id = $1 AND m.id = $2 RETURNING " SESSION_COLUMNS;
constexpr char kEndSession[] =
    "UPDATE sessions SET ended_at = COALESCE(ended_at, $1) WHERE id = $2 AND user_id = $3";
constexpr char kAllSessions[] =
    "SELECT " SESSION_COLUMNS " FROM sessions ORDER BY started_at DESC, id DESC";
constexpr char kActiveSessions[] = "SELECT " SESSION_COLUMNS
                                   " FROM sessions WHERE ended_at IS NULL"
                                   " ORDER BY started_at DESC, id DESC";

#undef USER_COLUMNS
#undef MACHINE_COLUMNS
#undef SESSION_COLUMNS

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

std::int64_t ReadId(const Row& r) { return r.Int(0); }

UserRow ReadUser(const Row& r) {
  return UserRow{r.Int(0), r.Bytes(1), r.Bytes(2), r.Bool(3), r.Int(4)};
}

MachineRow ReadMachine(const Row& r) {
  MachineRow m;
  m.id = r.Int(0);
  m.userId = r.Int(1);
  m.name = r.Bytes(2);
  m.osInfo = r.Bytes(3);
  m.agentVersion = r.Bytes(4);
  m.status = r.Bytes(5);
  m.rdpAvailable = r.OptBool(6);
  m.lastSeenAt = r.OptInt(7);
  m.configVersion = r.Int(8);
  m.createdAt = r.Int(9);
  m.proxyName = r.Bytes(10);
  m.secretKey = r.Bytes(11);
  m.relayToken = r.Bytes(12);
  return m;
}

SessionRow ReadSession(const Row& r) {
  SessionRow s;
  s.id = r.Int(0);
  s.userId = r.OptInt(1).value_or(0);
  s.userName = r.Bytes(2);
  s.machineId = r.OptInt(3).value_or(0);
  s.machineName = r.Bytes(4);
  s.bindPort = r.Int(5);
  s.clientAddr = r.Bytes(6);
  s.startedAt = r.Int(7);
  s.endedAt = r.OptInt(8);
  return s;
}

template <class... Args>
Result<Rows> Exec(Connection& conn, std::string_view sql, const Args&... args) {
  Params params;
  (params.Add(args), ...);
  return conn.Run(sql, params);
}

// The first row, read by `read`, or nothing.
template <class Read, class... Args>
auto One(Connection& conn, std::string_view sql, Read read, const Args&... args)
    -> Result<std::optional<std::invoke_result_t<Read, const Row&>>> {
  using Out = std::invoke_result_t<Read, const Row&>;
  Result<Rows> rows = Exec(conn, sql, args...);
  if (!rows) return Fail(rows.error());
  if (rows->Size() == 0) return std::optional<Out>();
  return std::optional<Out>(read((*rows)[0]));
}

template <class Read, class... Args>
auto All(Connection& conn, std::string_view sql, Read read, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<Read, const Row&>>> {
  Result<Rows> rows = Exec(conn, sql, args...);
  if (!rows) return Fail(rows.error());
  std::vector<std::invoke_result_t<Read, const Row&>> out;
  out.reserve(rows->Size());
  for (int i = 0; i < rows->Size(); ++i) out.push_back(read((*rows)[i]));
  return out;
}

// The number of rows the statement changed.
template <class... Args>
Result<std::int64_t> Change(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Rows> rows = Exec(conn, sql, args...);
  if (!rows) return Fail(rows.error());
  return rows->Changed();
}

// For statements that always give a row (INSERT ... RETURNING, a row this
// transaction just referred to).
template <class T>
Result<T> Required(Result<std::optional<T>> r) {
  if (!r) return Fail(r.error());
  if (!*r) return Fail("a row expected was not there");
  return std::move(**r);
}

Status ApplySchema(Connection& conn) {
  Result<Transaction> tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  if (Result<Rows> locked = Exec(conn, kLockSchema, kSchemaLock); !locked) {
    return Fail(locked.error());
  }
  if (Status st = conn.Exec(kVersionTable); !st) return st;
  Result<std::optional<std::int64_t>> stored = One(conn, kReadVersion, ReadId);
  if (!stored) return Fail(stored.error());
  const std::int64_t have = stored->value_or(0);
  if (have > kSchemaVersion) {
    return Fail("the database has schema version " + std::to_string(have) +
                ", newer than this program's " + std::to_string(kSchemaVersion));
  }
  if (have == kSchemaVersion) return tx->Commit();
  for (std::int64_t v = have; v < kSchemaVersion; ++v) {
    if (Status st = conn.Exec(kSchema[v]); !st) {
      return Fail(Error::Wrap("schema version " + std::to_string(v + 1), st.error()));
    }
  }
  if (Result<std::int64_t> n = Change(conn, kWriteVersion, kSchemaVersion); !n) {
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

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string conninfo, Connection first)
      : pool_(std::move(conninfo), std::move(first)) {}

  // --- Accounts ---
  Result<std::int64_t> AddUser(const std::string& name, const std::string& passwordHash,
                               std::int64_t now) override {
    return Call("add user", [&](Connection& c) {
      return Required(One(c, kInsertUser, ReadId, name, passwordHash, now));
    });
  }

  Result<std::optional<UserRow>> FindUser(const std::string& name) override {
    return Call("find user", [&](Connection& c) { return One(c, kUserByName, ReadUser, name); });
  }

  Result<std::optional<UserRow>> UserById(std::int64_t id) override {
    return Call("find user", [&](Connection& c) { return One(c, kUserById, ReadUser, id); });
  }

  Result<std::vector<UserRow>> ListUsers() override {
    return Call("list users", [&](Connection& c) { return All(c, kAllUsers, ReadUser); });
  }

  Result<bool> SetPassword(std::int64_t userId, const std::string& passwordHash) override {
    return Call("set password", [&](Connection& c) -> Result<bool> {
      Result<Transaction> tx = Transaction::Begin(c);
      if (!tx) return Fail(tx.error());
      Result<std::int64_t> n = Change(c, kSetPassword, passwordHash, userId);
      if (!n) return Fail(n.error());
      if (*n == 0) return false;
      return RevokeAndCommit(c, *tx, userId);
    });
  }

  Result<bool> SetDisabled(const std::string& name, bool disabled) override {
    return Call("set disabled", [&](Connection& c) -> Result<bool> {
      Result<Transaction> tx = Transaction::Begin(c);
      if (!tx) return Fail(tx.error());
      auto id = One(c, kSetDisabled, ReadId, disabled, name);
      if (!id) return Fail(id.error());
      if (!*id) return false;
      return RevokeAndCommit(c, *tx, **id);
    });
  }

  Result<bool> DeleteUser(const std::string& name) override {
    // One statement: the cascades of the schema remove the machines,
    // tickets and token families and detach the sessions with it.
    return Call("delete user", [&](Connection& c) -> Result<bool> {
      Result<std::int64_t> n = Change(c, kDeleteUser, name);
      if (!n) return Fail(n.error());
      return *n > 0;
    });
  }

  Status UpdatePasswordHash(std::int64_t userId, const std::string& oldHash,
                            const std::string& newHash) override {
    return Call("update password hash", [&](Connection& c) -> Status {
      Result<std::int64_t> n = Change(c, kReplaceHash, newHash, userId, oldHash);
      if (!n) return Fail(n.error());
      return {};
    });
  }

  // --- Tokens ---
  Status AddTokenFamily(std::int64_t userId, const NewTokenPair& pair, std::int64_t now) override {
    return Call("add token family", [&](Connection& c) -> Status {
      Result<Transaction> tx = Transaction::Begin(c);
      if (!tx) return Fail(tx.error());
      Result<std::int64_t> family = Required(One(c, kInsertFamily, ReadId, userId, now));
      if (!family) return Fail(family.error());
      if (Status st = InsertPair(c, *family, pair); !st) return st;
      return tx->Commit();
    });
  }

  Result<std::optional<std::int64_t>> AccessTokenUser(const std::string& accessHash,
                                                      std::int64_t now) override {
    return Call("access token",
                [&](Connection& c) { return One(c, kAccessUser, ReadId, accessHash, now); });
  }

  Result<RefreshResult> RotateRefreshToken(const std::string& refreshHash, const NewTokenPair& next,
                                           std::int64_t now) override {
    return Call("rotate refresh token",
                [&](Connection& c) { return Rotate(c, refreshHash, next, now); });
  }

  Status RevokeUserTokens(std::int64_t userId) override {
    return Call("revoke tokens", [&](Connection& c) -> Status {
      Result<Transaction> tx = Transaction::Begin(c);
      if (!tx) return Fail(tx.error());
      if (Status st = RevokeUser(c, userId); !st) return st;
      return tx->Commit();
    });
  }

  // --- Machines (scoped to the user) ---
  Result<MachineRow> AddMachine(const NewMachine& m) override {
    return Call("add machine", [&](Connection& c) {
      return Required(One(c, kInsertMachine, ReadMachine, m.userId, m.name, m.osInfo,
                          m.agentVersion, m.now, m.keyHash, m.proxyName, m.secretKey,
                          m.relayToken));
    });
  }

  Result<std::vector<MachineRow>> ListMachines(std::int64_t userId) override {
    return Call("list machines",
                [&](Connection& c) { return All(c, kUserMachines, ReadMachine, userId); });
  }

  Result<std::optional<MachineRow>> UserMachine(std::int64_t userId, std::int64_t id) override {
    return Call("find machine",
                [&](Connection& c) { return One(c, kUserMachine, ReadMachine, id, userId); });
  }

  Result<std::optional<MachineRow>> PatchMachine(
      std::int64_t userId, std::int64_t id, const std::optional<std::string>& name,
      const std::optional<std::string>& status) override {
    std::optional<Text> statusText;
    if (status) statusText = Text{*status};
    return Call("patch machine", [&](Connection& c) {
      return One(c, kPatchMachine, ReadMachine, name, statusText, id, userId);
    });
  }

  Result<bool> DeleteMachine(std::int64_t userId, std::int64_t id) override {
    return Call("delete machine", [&](Connection& c) -> Result<bool> {
      Result<std::int64_t> n = Change(c, kDeleteMachine, id, userId);
      if (!n) return Fail(n.error());
      return *n > 0;
    });
  }

  Result<std::optional<MachineRow>> RotateSecret(std::int64_t userId, std::int64_t id,
                                                 const std::string& newSecret) override {
    return Call("rotate secret", [&](Connection& c) {
      return One(c, kRotateSecret, ReadMachine, newSecret, id, userId);
    });
  }

  // --- Machines (agent requests) ---
  Result<std::optional<MachineRow>> MachineByKey(const std::string& keyHash) override {
    return Call("find machine",
                [&](Connection& c) { return One(c, kMachineByKey, ReadMachine, keyHash); });
  }

  Result<std::optional<MachineRow>> RecordHeartbeat(const std::string& keyHash, std::int64_t now,
                                                    const std::string& agentVersion,
                                                    std::optional<bool> rdpAvailable) override {
    return Call("record heartbeat", [&](Connection& c) {
      return One(c, kHeartbeat, ReadMachine, now, agentVersion, rdpAvailable, keyHash);
    });
  }

  Status RecordHeartbeats(const std::vector<Heartbeat>& beats) override {
    // Rows are locked in the order of their keys, so that two instances
    // writing overlapping batches wait for each other instead of deadlocking;
    // the sort is stable, so a machine's later beat is still written last.
    std::vector<const Heartbeat*> ordered;
    ordered.reserve(beats.size());
    for (const Heartbeat& b : beats) ordered.push_back(&b);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Heartbeat* a, const Heartbeat* b) {
      return a->keyHash < b->keyHash;
    });
    return Call("record heartbeats", [&](Connection& c) -> Status {
      Result<Transaction> tx = Transaction::Begin(c);
      if (!tx) return Fail(tx.error());
      for (const Heartbeat* b : ordered) {
        Result<std::int64_t> n =
            Change(c, kHeartbeatOnly, b->at, b->agentVersion, b->rdpAvailable, b->keyHash);
        if (!n) return Fail(n.error());
      }
      return tx->Commit();
    });
  }

  Result<std::optional<MachineRow>> MachineByProxyName(const std::string& proxyName) override {
    return Call("find machine",
                [&](Connection& c) { return One(c, kMachineByProxy, ReadMachine, proxyName); });
  }

  // --- Tickets and sessions ---
  Status AddTicket(const std::string& codeHash, std::int64_t userId, std::int64_t machineId,
                   std::int64_t expiresAt) override {
    return Call("add ticket", [&](Connection& c) -> Status {
      Result<std::int64_t> n = Change(c, kInsertTicket, codeHash, userId, machineId, expiresAt);
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail("the user has no such machine", ErrorKind::NotFound);
      return {};
    });
  }

  Result<std::optional<RedeemResult>> RedeemTicket(const std::string& codeHash, std::int64_t userId,
                                                   std::int64_t now, std::int64_t bindPort,
                                                   const std::string& clientAddr) override {
    return Call("redeem ticket", [&](Connection& c) {
      return Redeem(c, codeHash, userId, now, bindPort, clientAddr);
    });
  }

  Result<bool> EndSession(std::int64_t userId, std::int64_t sessionId, std::int64_t now) override {
    return Call("end session", [&](Connection& c) -> Result<bool> {
      Result<std::int64_t> n = Change(c, kEndSession, now, sessionId, userId);
      if (!n) return Fail(n.error());
      return *n > 0;
    });
  }

  Result<std::vector<SessionRow>> ListSessions(bool activeOnly) override {
    return Call("list sessions", [&](Connection& c) {
      return All(c, activeOnly ? kActiveSessions : kAllSessions, ReadSession);
    });
  }

 private:
  // Runs one operation on a connection of its own; its error text names the
  // operation. `body` must be safe to run again: a transaction the server
  // aborted for a deadlock is retried whole.
  template <class Body>
  auto Call(std::string_view op, Body body) -> std::invoke_result_t<Body, Connection&> {
    auto fail = [&](const Error& e) {
      return Fail(Error("storage: " + std::string(op) + ": " + e.Text(), e.Kind()));
    };
    for (int attempt = 1;; ++attempt) {
      {
        Result<Pool::Lease> conn = pool_.Acquire();
        if (!conn) return fail(conn.error());
        auto r = body(**conn);
        if (r) return r;
        if (attempt == kAttempts || !Transient((*conn)->LastState())) return fail(r.error());
      }
      std::this_thread::sleep_for(kBackoff * attempt);
    }
  }

  static Status InsertPair(Connection& c, std::int64_t family, const NewTokenPair& pair) {
    Result<std::int64_t> n =
        Change(c, kInsertRefresh, family, pair.refreshHash, pair.refreshExpiresAt);
    if (!n) return Fail(n.error());
    n = Change(c, kInsertAccess, family, pair.accessHash, pair.accessExpiresAt);
    if (!n) return Fail(n.error());
    return {};
  }

  static Status RevokeFamily(Connection& c, std::int64_t family) {
    Result<std::int64_t> n = Change(c, kRevokeFamilyRefresh, family);
    if (!n) return Fail(n.error());
    n = Change(c, kRevokeFamilyAccess, family);
    if (!n) return Fail(n.error());
    return {};
  }

  static Status RevokeUser(Connection& c, std::int64_t userId) {
    Result<std::int64_t> n = Change(c, kRevokeUserRefresh, userId);
    if (!n) return Fail(n.error());
    n = Change(c, kRevokeUserAccess, userId);
    if (!n) return Fail(n.error());
    return {};
  }

  static Result<bool> RevokeAndCommit(Connection& c, Transaction& tx, std::int64_t userId) {
    if (Status st = RevokeUser(c, userId); !st) return Fail(st.error());
    if (Status st = tx.Commit(); !st) return Fail(st.error());
    return true;
  }

  // The guarded update, and whatever its outcome calls for, in one
  // transaction: a reuse revokes the family before anyone can use the pair
  // the winner stored.
  static Result<RefreshResult> Rotate(Connection& c, const std::string& refreshHash,
                                      const NewTokenPair& next, std::int64_t now) {
    Result<Transaction> tx = Transaction::Begin(c);
    if (!tx) return Fail(tx.error());
    auto family = One(c, kSpendRefresh, ReadId, now, refreshHash);
    if (!family) return Fail(family.error());
    if (*family) {
      Result<std::int64_t> user = Required(One(c, kFamilyUser, ReadId, **family));
      if (!user) return Fail(user.error());
      if (Status st = InsertPair(c, **family, next); !st) return Fail(st.error());
      if (Status st = tx->Commit(); !st) return Fail(st.error());
      return RefreshResult{RefreshOutcome::Rotated, *user};
    }
    auto prior = One(
        c, kRefreshState, [](const Row& r) { return std::pair(r.Int(0), r.Bool(1)); }, refreshHash);
    if (!prior) return Fail(prior.error());
    if (!*prior || !(*prior)->second) return RefreshResult{};
    if (Status st = RevokeFamily(c, (*prior)->first); !st) return Fail(st.error());
    if (Status st = tx->Commit(); !st) return Fail(st.error());
    return RefreshResult{RefreshOutcome::Reused, 0};
  }

  // The guarded update and the session it makes commit together or not at
  // all; the ticket's row stays locked until then, so neither the machine nor
  // the account can be deleted in between.
  static Result<std::optional<RedeemResult>> Redeem(Connection& c, const std::string& codeHash,
                                                    std::int64_t userId, std::int64_t now,
                                                    std::int64_t bindPort,
                                                    const std::string& clientAddr) {
    Result<Transaction> tx = Transaction::Begin(c);
    if (!tx) return Fail(tx.error());
    auto machineId = One(c, kSpendTicket, ReadId, now, codeHash, userId);
    if (!machineId) return Fail(machineId.error());
    if (!*machineId) return std::nullopt;
    Result<SessionRow> session = Required(
        One(c, kInsertSession, ReadSession, userId, **machineId, bindPort, clientAddr, now));
    if (!session) return Fail(session.error());
    Result<MachineRow> machine = Required(One(c, kMachineById, ReadMachine, **machineId));
    if (!machine) return Fail(machine.error());
    if (Status st = tx->Commit(); !st) return Fail(st.error());
    return RedeemResult{std::move(*session), std::move(*machine)};
  }

  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo) {
  // The connection string is never quoted: it may hold a password.
  auto fail = [](const Error& e) { return Fail(Error("storage: open: " + e.Text(), e.Kind())); };
  Result<Connection> conn = Connection::Open(conninfo);
  if (!conn) return fail(conn.error());
  if (Status st = ApplySchema(*conn); !st) return fail(st.error());
  return std::make_unique<PostgresStore>(conninfo, std::move(*conn));
}

}  // namespace corvane::server
