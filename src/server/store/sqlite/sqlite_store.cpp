// The store on SQLite: its schema versions, how it keeps a machine's last
// beat, and its connections (one writer, its calls serialised by a mutex,
// and readers for the lookups of requests). Every write of more than one
// statement is one BEGIN IMMEDIATE transaction, so that other processes on
// the same file see it whole.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "server/store/sqlite/sqlite_db.hpp"
#include "server/store/store.hpp"

namespace corvane::server {
namespace {

using sqlite::Connection;
using sqlite::Query;

// Connections for the lookups of requests: enough that the request threads
// of a busy server seldom wait for one, few enough that their page caches
// stay small.
constexpr int kReaders = 4;

// The schema versions in order: version n is kSchema[n - 1]. The database's
// user_version says how many it has. A released version is never edited;
// a change is the next version.
constexpr const char* kSchema[] = {
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0 CHECK (disabled IN (0, 1)),
  created_at INTEGER NOT NULL
) STRICT;

CREATE TABLE token_families (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX token_families_user ON token_families (user_id);

CREATE TABLE refresh_tokens (
  id INTEGER PRIMARY KEY,
  family_id INTEGER NOT NULL REFERENCES token_families (id) ON DELETE CASCADE,
  hash TEXT NOT NULL UNIQUE,
  expires_at INTEGER NOT NULL,
  spent_at INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0 CHECK (revoked IN (0, 1))
) STRICT;
CREATE INDEX refresh_tokens_family ON refresh_tokens (family_id);

CREATE TABLE access_tokens (
  id INTEGER PRIMARY KEY,
  family_id INTEGER NOT NULL REFERENCES token_families (id) ON DELETE CASCADE,
  hash TEXT NOT NULL UNIQUE,
  expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0 CHECK (revoked IN (0, 1))
) STRICT;
CREATE INDEX access_tokens_family ON access_tokens (family_id);

CREATE TABLE machines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  os_info TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  rdp_available INTEGER CHECK (rdp_available IN (0, 1)),
  last_seen_at INTEGER,
  config_version INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  proxy_name TEXT NOT NULL UNIQUE,
  secret_key TEXT NOT NULL,
  relay_token TEXT NOT NULL
) STRICT;
CREATE INDEX machines_user ON machines (user_id);

CREATE TABLE tickets (
  id INTEGER PRIMARY KEY,
  code_hash TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  machine_id INTEGER NOT NULL REFERENCES machines (id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  redeemed_at INTEGER
) STRICT;
CREATE INDEX tickets_user ON tickets (user_id);
CREATE INDEX tickets_machine ON tickets (machine_id);

CREATE TABLE sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER REFERENCES users (id) ON DELETE SET NULL,
  user_name TEXT NOT NULL,
  machine_id INTEGER REFERENCES machines (id) ON DELETE SET NULL,
  machine_name TEXT NOT NULL,
  bind_port INTEGER NOT NULL,
  client_addr TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
) STRICT;
CREATE INDEX sessions_user ON sessions (user_id);
CREATE INDEX sessions_machine ON sessions (machine_id);
CREATE INDEX sessions_started ON sessions (started_at);
)sql",
    // What the machines report in their heartbeats moves to a narrow table of
    // its own: a batch of beats rewrites its few pages instead of most pages
    // of the machines' wide rows. The machine's agent version stays as bound
    // until a beat reports another.
    R"sql(
CREATE TABLE machine_beats (
  machine_id INTEGER PRIMARY KEY REFERENCES machines (id) ON DELETE CASCADE,
  last_seen_at INTEGER NOT NULL,
  agent_version TEXT NOT NULL,
  rdp_available INTEGER CHECK (rdp_available IN (0, 1))
) STRICT;
INSERT INTO machine_beats (machine_id, last_seen_at, agent_version, rdp_available)
  SELECT id, last_seen_at, agent_version, rdp_available FROM machines
  WHERE last_seen_at IS NOT NULL;
ALTER TABLE machines DROP COLUMN last_seen_at;
ALTER TABLE machines DROP COLUMN rdp_available;
)sql",
    // The audit trail of the administrator's command line: who changed what,
    // and when. It names accounts and machines as the command did, so it
    // outlives them.
    R"sql(
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  made_at INTEGER NOT NULL
) STRICT;
CREATE INDEX audit_log_made ON audit_log (made_at);
)sql",
};
constexpr std::int64_t kSchemaVersion = std::size(kSchema);

// Ids are AUTOINCREMENT where a handler or client may still hold one after
// its row is deleted: a new account or machine never takes a deleted one's id.

#define BEAT_OF_ROW(column) "(SELECT " column " FROM machine_beats WHERE machine_id = id)"

// A machine's last beat lives in machine_beats; the machine's agent version
// is the bound one until a beat reports another.
const sql::Dialect kDialect{
    .machineColumns =
        "m.id, m.user_id, m.name, m.os_info, COALESCE(b.agent_version, m.agent_version), "
        "m.status, b.rdp_available, b.last_seen_at, m.config_version, m.created_at, "
        "m.proxy_name, m.secret_key, m.relay_token",
    .machineFrom = "machines m LEFT JOIN machine_beats b ON b.machine_id = m.id",
    .machineReturning = " RETURNING id, user_id, name, os_info,"
                        " COALESCE(" BEAT_OF_ROW("agent_version") ", agent_version), status,"
                        " " BEAT_OF_ROW("rdp_available") ", " BEAT_OF_ROW("last_seen_at") ","
                        " config_version, created_at, proxy_name, secret_key, relay_token",
    // The machine's beat, if the key is a machine's.
    .beat = "INSERT INTO machine_beats (machine_id, last_seen_at, agent_version, rdp_available)"
            " SELECT id, $1, $2, $3 FROM machines WHERE key_hash = $4"
            " ON CONFLICT (machine_id) DO UPDATE SET last_seen_at = excluded.last_seen_at,"
            " agent_version = excluded.agent_version, rdp_available = excluded.rdp_available",
};

#undef BEAT_OF_ROW

Status CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  int err = errno;
  if (err == EEXIST) return {};
  ErrorKind kind = err == ENOENT                     ? ErrorKind::NotFound
                   : (err == EACCES || err == EPERM) ? ErrorKind::Denied
                                                     : ErrorKind::Generic;
  return Fail(std::error_code(err, std::generic_category()).message(), kind);
}

Result<std::int64_t> UserVersion(Connection& conn) {
  Result<Query> q = conn.Prepare("PRAGMA user_version");
  if (!q) return Fail(q.error());
  Result<bool> row = q->Step();
  if (!row) return Fail(row.error());
  return *row ? q->Int(0) : 0;
}

Status ApplySchema(Connection& conn) {
  Result<sql::Transaction> tx = sql::Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  Result<std::int64_t> have = UserVersion(conn);
  if (!have) return Fail(have.error());
  if (*have == kSchemaVersion) return {};
  if (Status st = sql::ApplySchemaVersions(conn, *have, kSchema); !st) return st;
  // A pragma takes no parameters; the number is this program's own constant.
  std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (Status st = conn.Exec(set.c_str()); !st) return st;
  return tx->Commit();
}

// One writer connection, its calls serialised by a mutex, and reader
// connections for the lookups of requests: in WAL mode they read the last
// commit while a write, a batch of heartbeats with its sync included, goes on.
class SqliteEngine final : public sql::Engine {
 public:
  SqliteEngine(Connection conn, std::vector<Connection> readers) : conn_(std::move(conn)) {
    for (Connection& r : readers) readers_.push_back(std::make_unique<Reader>(std::move(r)));
  }

  const sql::Dialect& dialect() const override { return kDialect; }

  Status Use(sql::Access access, const std::function<Status(sql::Db&)>& body) override {
    if (access == sql::Access::Lookup) return Read(body);
    std::lock_guard lock(mu_);
    if (access == sql::Access::Write) return body(conn_);
    // A batch of beats is not synced on its own: the power failing before
    // the next synced commit or checkpoint carries it to the disk loses
    // seconds of last-seen times, which the machines send again anyway.
    if (Status st = conn_.Exec("PRAGMA synchronous = NORMAL"); !st) return st;
    Status written = body(conn_);
    Status synced = conn_.Exec("PRAGMA synchronous = FULL");
    return written ? synced : written;
  }

 private:
  struct Reader {
    explicit Reader(Connection c) : conn(std::move(c)) {}
    std::mutex mu;
    Connection conn;
  };

  // A lookup takes a free reader, or waits for the one its turn names.
  Status Read(const std::function<Status(sql::Db&)>& body) {
    const std::size_t turn = nextReader_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      Reader& r = *readers_[(turn + i) % readers_.size()];
      std::unique_lock lock(r.mu, std::try_to_lock);
      if (lock) return body(r.conn);
    }
    Reader& r = *readers_[turn % readers_.size()];
    std::lock_guard lock(r.mu);
    return body(r.conn);
  }

  std::mutex mu_;
  Connection conn_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<std::size_t> nextReader_{0};
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  auto fail = [&](const Error& e) {
    return Fail(Error("storage: open " + path + ": " + e.Text(), e.Kind()));
  };
  if (Status st = CreatePrivateFile(path); !st) return fail(st.error());
  Result<Connection> conn = Connection::Open(path);
  if (!conn) return fail(conn.error());
  if (Status st = ApplySchema(*conn); !st) return fail(st.error());
  std::vector<Connection> readers;
  for (int i = 0; i < kReaders; ++i) {
    Result<Connection> reader = Connection::Open(path);
    if (!reader) return fail(reader.error());
    if (Status st = reader->Exec("PRAGMA query_only = ON"); !st) return fail(st.error());
    readers.push_back(std::move(*reader));
  }
  return sql::MakeStore(std::make_unique<SqliteEngine>(std::move(*conn), std::move(readers)));
}

}  // namespace corvane::server
