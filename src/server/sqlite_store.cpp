// The store on SQLite: one connection per store, its calls serialised by a
// mutex; every write of more than one statement in one BEGIN IMMEDIATE
// transaction, so that other processes on the same file see it whole.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/sqlite_db.hpp"
#include "server/store.hpp"

namespace corvane::server {
namespace {

using sqlite::Connection;
using sqlite::Query;
using sqlite::Transaction;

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
};
// The number of entries above, now 2; appending a version raises it without further change.
constexpr std::int64_t kSchemaVersion = std::size(kSchema);

// Ids are AUTOINCREMENT where a handler or client may still hold one after
// its row is deleted: a new account or machine never takes a deleted one's id.

#define USER_COLUMNS "id, name, password_hash, disabled, created_at"
// A machine with its last beat, from MACHINES or in the RETURNING clause of a
// statement that changes machines.
#define MACHINE_COLUMNS                                                              \
  "m.id, m.user_id, m.name, m.os_info, COALESCE(b.agent_version, m.agent_version), " \
  "m.status, b.rdp_available, b.last_seen_at, m.config_version, m.created_at, "      \
  "m.proxy_name, m.secret_key, m.relay_token"
// A LEFT JOIN, so that a machine without a beat is still found, with null beat columns.
// MACHINE_COLUMNS depends on the aliases m and b set here.
#define MACHINES "machines m LEFT JOIN machine_beats b ON b.machine_id = m.id"
// Fetches one beat column inside a RETURNING clause, which cannot join. machine_beats has no
// column `id`, so the name refers to the machines row being returned.
#define BEAT_OF_ROW(column) "(SELECT " column " FROM machine_beats WHERE machine_id = id)"
// Has to give the same 13 columns in the same order as MACHINE_COLUMNS, because ReadMachine reads
// both by position. The leading space matters: the text is pasted straight onto the end of a
// statement.
#define RETURNING_MACHINE \
  " RETURNING id, user_id, name, os_info,"                                          \
  " COALESCE(" BEAT_OF_ROW("agent_version") ", agent_version), status, "            \
  BEAT_OF_ROW("rdp_available") ", " BEAT_OF_ROW("last_seen_at") ", config_version," \
  " created_at, proxy_name, secret_key, relay_token"
// ReadSession reads these by position; a change of order here needs the same change there.
#define SESSION_COLUMNS \
  "id, user_id, user_name, machine_id, machine_name, bind_port, client_addr, started_at, ended_at"

// --- Accounts ---
constexpr char kInsertUser[] =
    "INSERT INTO users (name, password_hash, disabled, created_at) VALUES (?, ?, 0, ?) RETURNING "
    "id";
constexpr char kUserByName[] = "SELECT " USER_COLUMNS " FROM users WHERE name = ?";
constexpr char kUserById[] = "SELECT " USER_COLUMNS " FROM users WHERE id = ?";
constexpr char kAllUsers[] = "SELECT " USER_COLUMNS " FROM users ORDER BY id";
constexpr char kSetPassword[] = "UPDATE users SET password_hash = ? WHERE id = ?";
// The caller knows the name only; the returned id is what the token revocation needs, and no row
// means no such account.
constexpr char kSetDisabled[] = "UPDATE users SET disabled = ? WHERE name = ? RETURNING id";
constexpr char kDeleteUser[] = "DELETE FROM users WHERE name = ?";
// Compares and swaps: the new hash is stored only while the old one is still in place, so a
// password changed in the meantime is not overwritten.
constexpr char kReplaceHash[] =
    "UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?";

// --- Tokens ---
constexpr char kInsertFamily[] =
    "INSERT INTO token_families (user_id, created_at) VALUES (?, ?) RETURNING id";
constexpr char kFamilyUser[] = "SELECT user_id FROM token_families WHERE id = ?";
// spent_at stays null and revoked takes its default 0, the state that kSpendRefresh looks for.
constexpr char kInsertRefresh[] =
    "INSERT INTO refresh_tokens (family_id, hash, expires_at) VALUES (?, ?, ?)";
constexpr char kInsertAccess[] =
    "INSERT INTO access_tokens (family_id, hash, expires_at) VALUES (?, ?, ?)";
// The account is checked on each lookup as well as the token, so a disabled account is refused
// whatever state its tokens are in. The expiry is exclusive: with expires_at 1000 the token is
// good at 999 and refused at 1000.
constexpr char kAccessUser[] =
    "SELECT f.user_id FROM access_tokens a"
    " JOIN token_families f ON f.id = a.family_id JOIN users u ON u.id = f.user_id"
    " WHERE a.hash = ? AND a.revoked = 0 AND a.expires_at > ? AND u.disabled = 0";
// The guard: only one caller can see this change a row.
constexpr char kSpendRefresh[] =
    "UPDATE refresh_tokens SET spent_at = ?1"
    " WHERE hash = ?2 AND spent_at IS NULL AND revoked = 0 AND expires_at > ?1"
    " AND EXISTS (SELECT 1 FROM token_families f JOIN users u ON u.id = f.user_id"
    " WHERE f.id = refresh_tokens.family_id AND u.disabled = 0)"
    " RETURNING family_id";
// Looks at a token whatever its expiry or revocation, so that Rotate can tell one already spent
// from one refused for another reason.
constexpr char kRefreshState[] =
    "SELECT family_id, spent_at IS NOT NULL FROM refresh_tokens WHERE hash = ?";
// The condition on `revoked` spares rows that are already revoked a needless rewrite; the same
// holds for the three statements below.
constexpr char kRevokeFamilyRefresh[] =
    "UPDATE refresh_tokens SET revoked = 1 WHERE family_id = ? AND revoked = 0";
constexpr char kRevokeFamilyAccess[] =
    "UPDATE access_tokens SET revoked = 1 WHERE family_id = ? AND revoked = 0";
constexpr char kRevokeUserRefresh[] =
    "UPDATE refresh_tokens SET revoked = 1 WHERE revoked = 0"
    " AND family_id IN (SELECT id FROM token_families WHERE user_id = ?)";
constexpr char kRevokeUserAccess[] =
    "UPDATE access_tokens SET revoked = 1 WHERE revoked = 0"
    " AND family_id IN (SELECT id FROM token_families WHERE user_id = ?)";

// --- Machines ---
constexpr char kInsertMachine[] =
    "INSERT INTO machines (user_id, name, os_info, agent_version, status, config_version,"
    " created_at, key_hash, proxy_name, secret_key, relay_token)"
    " VALUES (?, ?, ?, ?, 'active', 1, ?, ?, ?, ?, ?)" RETURNING_MACHINE;
constexpr char kUserMachines[] =
    "SELECT " MACHINE_COLUMNS " FROM " MACHINES " WHERE m.user_id = ? ORDER BY m.id";
// The owner is part of the condition, so another account's machine looks the same as one that does
// not exist.
constexpr char kUserMachine[] =
    "SELECT " MACHINE_COLUMNS " FROM " MACHINES " WHERE m.id = ? AND m.user_id = ?";
// A null parameter keeps the column: a null name with the status 'revoked' changes the status
// alone. A status other than 'active' or 'revoked' fails the CHECK of the table.
constexpr char kPatchMachine[] =
    "UPDATE machines SET name = COALESCE(?, name), status = COALESCE(?, status)"
    " WHERE id = ? AND user_id = ?" RETURNING_MACHINE;
// The foreign keys take the machine's beat and tickets along; its sessions stay, with a null
// machine_id.
constexpr char kDeleteMachine[] = "DELETE FROM machines WHERE id = ? AND user_id = ?";
// The secret and config_version change in one statement, so a reader never sees a new secret under
// the old version number.
constexpr char kRotateSecret[] =
    "UPDATE machines SET secret_key = ?, config_version = config_version + 1"
    " WHERE id = ? AND user_id = ?" RETURNING_MACHINE;
constexpr char kMachineByKey[] =
    "SELECT " MACHINE_COLUMNS " FROM " MACHINES " WHERE m.key_hash = ?";
constexpr char kMachineById[] = "SELECT " MACHINE_COLUMNS " FROM " MACHINES " WHERE m.id = ?";
// The machine's beat, if the key is a machine's.
constexpr char kBeat[] =
    "INSERT INTO machine_beats (machine_id, last_seen_at, agent_version, rdp_available)"
    " SELECT id, ?, ?, ? FROM machines WHERE key_hash = ?"
    " ON CONFLICT (machine_id) DO UPDATE SET last_seen_at = excluded.last_seen_at,"
    " agent_version = excluded.agent_version, rdp_available = excluded.rdp_available";
constexpr char kMachineByProxy[] =
    "SELECT " MACHINE_COLUMNS " FROM " MACHINES " WHERE m.proxy_name = ?";

// --- Tickets and sessions ---
constexpr char kInsertTicket[] =
    "INSERT INTO tickets (code_hash, user_id, machine_id, expires_at)"
    " SELECT ?1, ?2, id, ?4 FROM machines WHERE id = ?3 AND user_id = ?2";
// The guard: only one caller can see this change a row.
constexpr char kSpendTicket[] =
    "UPDATE tickets SET redeemed_at = ?1"
    " WHERE code_hash = ?2 AND user_id = ?3 AND redeemed_at IS NULL AND expires_at > ?1"
    // One machine looked up by its id, not every machine of the account.
    " AND EXISTS (SELECT 1 FROM machines m WHERE m.id = tickets.machine_id AND m.user_id = ?3"
    " AND m.status = 'active')"
    " AND EXISTS (SELECT 1 FROM users WHERE id = ?3 AND disabled = 0)"
    " RETURNING machine_id";
// Copies both names into the session, so the record still reads well after a rename or once
// deletion has set the ids to null. The join yields no row unless the machine belongs to the user.
constexpr char kInsertSession[] =
    "INSERT INTO sessions (user_id, user_name, machine_id, machine_name, bind_port, client_addr,"
    " started_at)"
    " SELECT u.id, u.name, m.id, m.name, ?3, ?4, ?5 FROM users u JOIN machines m ON m.user_id = "
    "u.id"
    " WHERE u.id = ?1 AND m.id = ?2 RETURNING " SESSION_COLUMNS;
// The first end time is kept: ending a session twice leaves the earlier time, yet the row still
// counts as changed.
constexpr char kEndSession[] =
    "UPDATE sessions SET ended_at = COALESCE(ended_at, ?) WHERE id = ? AND user_id = ?";
// The id breaks ties between sessions started at the same time, so the order is stable.
constexpr char kAllSessions[] =
    "SELECT " SESSION_COLUMNS " FROM sessions ORDER BY started_at DESC, id DESC";
constexpr char kActiveSessions[] = "SELECT " SESSION_COLUMNS
                                   " FROM sessions WHERE ended_at IS NULL"
                                   " ORDER BY started_at DESC, id DESC";

#undef USER_COLUMNS
#undef MACHINE_COLUMNS
#undef MACHINES
#undef BEAT_OF_ROW
#undef RETURNING_MACHINE
#undef SESSION_COLUMNS

// Reads the first column, whatever the statement puts there: a new id, a family's user, or the
// schema version.
std::int64_t ReadId(const Query& q) { return q.Int(0); }

// The positions follow USER_COLUMNS.
UserRow ReadUser(const Query& q) {
  return UserRow{q.Int(0), q.Text(1), q.Text(2), q.Int(3) != 0, q.Int(4)};
}

// The positions follow MACHINE_COLUMNS and RETURNING_MACHINE, which must stay alike.
MachineRow ReadMachine(const Query& q) {
  MachineRow m;
  m.id = q.Int(0);
  m.userId = q.Int(1);
  m.name = q.Text(2);
  m.osInfo = q.Text(3);
  m.agentVersion = q.Text(4);
  m.status = q.Text(5);
  // Null leaves the field unset, which is different from false: the machine has sent no beat, or
  // its last beat did not say.
  if (std::optional<std::int64_t> rdp = q.OptInt(6)) m.rdpAvailable = *rdp != 0;
  m.lastSeenAt = q.OptInt(7);
  m.configVersion = q.Int(8);
  m.createdAt = q.Int(9);
  m.proxyName = q.Text(10);
  m.secretKey = q.Text(11);
  m.relayToken = q.Text(12);
  return m;
}

SessionRow ReadSession(const Query& q) {
  SessionRow s;
  s.id = q.Int(0);
  // The id is null once the account is deleted, and 0 stands for that. AUTOINCREMENT ids start at
  // 1, so 0 is never a real account; machineId below works the same way.
  s.userId = q.OptInt(1).value_or(0);
  s.userName = q.Text(2);
  s.machineId = q.OptInt(3).value_or(0);
  s.machineName = q.Text(4);
  s.bindPort = q.Int(5);
  s.clientAddr = q.Text(6);
  s.startedAt = q.Int(7);
  s.endedAt = q.OptInt(8);
  return s;
}

// Binds the arguments from left to right, which the comma fold guarantees, so they must come in
// the order of the statement's parameters. With numbered parameters that is the order of the
// numbers: kSpendTicket takes the time, the code hash and the user for ?1, ?2 and ?3. A failed
// bind shows only at the next Step.
template <class... Args>
Result<Query> Bound(Connection& conn, std::string_view sql, const Args&... args) {
  Result<Query> q = conn.Prepare(sql);
  if (q) (q->Bind(args), ...);
  return q;
}

// The first row, read by `read`; the statement still runs to its end so a
// failure of its implicit commit is reported.
template <class Read, class... Args>
auto One(Connection& conn, std::string_view sql, Read read, const Args&... args)
    -> Result<std::optional<std::invoke_result_t<Read, const Query&>>> {
  using Row = std::invoke_result_t<Read, const Query&>;
  Result<Query> q = Bound(conn, sql, args...);
  if (!q) return Fail(q.error());
  Result<bool> has = q->Step();
  if (!has) return Fail(has.error());
  // No row is a normal result, an empty optional; errors take the other path.
  if (!*has) return std::optional<Row>();
  // The row has to be copied out before Run steps on, since its columns can be read only while the
  // statement stands on it.
  std::optional<Row> row = read(*q);
  if (Result<std::int64_t> done = q->Run(); !done) return Fail(done.error());
  return row;
}

// Collects the rows in the statement's order; no rows give an empty vector. An error part way
// drops what was gathered, so a caller never takes a partial list for a full one.
template <class Read, class... Args>
auto All(Connection& conn, std::string_view sql, Read read, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<Read, const Query&>>> {
  std::vector<std::invoke_result_t<Read, const Query&>> rows;
  Result<Query> q = Bound(conn, sql, args...);
  if (!q) return Fail(q.error());
  for (;;) {
    Result<bool> has = q->Step();
    if (!has) return Fail(has.error());
    if (!*has) return rows;
    rows.push_back(read(*q));
  }
}

// The number of rows the statement changed.
template <class... Args>
Result<std::int64_t> Change(Connection& conn, std::string_view sql, const Args&... args) {
  // Zero changed rows is a success here. What it means, such as an unknown account or a machine of
  // someone else, is for the caller to decide.
  Result<Query> q = Bound(conn, sql, args...);
  if (!q) return Fail(q.error());
  return q->Run();
}

// For statements that always give a row (INSERT ... RETURNING, a row this
// transaction just referred to).
template <class T>
Result<T> Required(Result<std::optional<T>> r) {
  if (!r) return Fail(r.error());
  // Turns a missing row into an error, so that inside a transaction the caller returns early and
  // the work is rolled back.
  if (!*r) return Fail("a row expected was not there");
  // Two dereferences: one for the Result, one for the optional inside it.
  return std::move(**r);
}

// Creates the file with mode 0600 from the first moment, rather than narrowing the mode
// afterwards. O_EXCL makes an existing file, or a symbolic link, answer EEXIST.
Status CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // Saved at once, before another call can change errno.
  int err = errno;
  // An existing database is the usual case after the first start; its content and mode are left as
  // they are.
  if (err == EEXIST) return {};
  ErrorKind kind = err == ENOENT                     ? ErrorKind::NotFound
                   : (err == EACCES || err == EPERM) ? ErrorKind::Denied
                                                     : ErrorKind::Generic;
  return Fail(std::error_code(err, std::generic_category()).message(), kind);
}

// Brings the database to this program's version in one transaction. Two processes that start
// together take turns on the write lock, and the second then reads the version the first one left.
Status ApplySchema(Connection& conn) {
  Result<Transaction> tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  // Read after the write lock is taken, so no other process can upgrade between this and the steps
  // below. A new database reports 0.
  Result<std::int64_t> have = Required(One(conn, "PRAGMA user_version", ReadId));
  if (!have) return Fail(have.error());
  // The tables of a newer program may differ from what the statements here expect, so the database
  // is refused and left unchanged.
  if (*have > kSchemaVersion) {
    return Fail("the database has schema version " + std::to_string(*have) +
                ", newer than this program's " + std::to_string(kSchemaVersion));
  }
  // Nothing was written, so leaving without a commit rolls back an empty transaction.
  if (*have == kSchemaVersion) return {};
  // Version v + 1 is at index v: a database at 1 runs kSchema[1] alone, and a new one runs index 0
  // and then 1. A failure rolls back the steps before it too.
  for (std::int64_t v = *have; v < kSchemaVersion; ++v) {
    if (Status st = conn.Exec(kSchema[v]); !st) {
      return Fail(Error::Wrap("schema version " + std::to_string(v + 1), st.error()));
    }
  }
  // A pragma takes no parameters; the number is this program's own constant.
  std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  // user_version is part of the database file and of this transaction, so the number and the
  // tables change together or not at all.
  if (Status st = conn.Exec(set.c_str()); !st) return st;
  return tx->Commit();
}

// Public methods pick one of two ways in. Locked runs on conn_ under mu_, for writes and for the
// less frequent reads; Read runs on one of the reader connections. The private helpers below take
// no lock themselves and use conn_, so they may be called only from within Locked.
class SqliteStore final : public Store {
 public:
  // Each reader sits behind a pointer because its mutex cannot be moved, which a growing vector
  // would require.
  SqliteStore(Connection conn, std::vector<Connection> readers) : conn_(std::move(conn)) {
    for (Connection& r : readers) readers_.push_back(std::make_unique<Reader>(std::move(r)));
  }

  // --- Accounts ---
  Result<std::int64_t> AddUser(const std::string& name, const std::string& passwordHash,
                               std::int64_t now) override {
    // A name already taken breaks the UNIQUE constraint; that failure has the kind Conflict, which
    // Named keeps for the caller.
    return Locked("add user", [&] {
      return Required(One(conn_, kInsertUser, ReadId, name, passwordHash, now));
    });
  }

  Result<std::optional<UserRow>> FindUser(const std::string& name) override {
    return Locked("find user", [&] { return One(conn_, kUserByName, ReadUser, name); });
  }

  Result<std::optional<UserRow>> UserById(std::int64_t id) override {
    return Locked("find user", [&] { return One(conn_, kUserById, ReadUser, id); });
  }

  Result<std::vector<UserRow>> ListUsers() override {
    return Locked("list users", [&] { return All(conn_, kAllUsers, ReadUser); });
  }

  // The new hash and the revocation of the account's tokens are committed together, so no token
  // issued under the old password outlives the change.
  Result<bool> SetPassword(std::int64_t userId, const std::string& passwordHash) override {
    return Locked("set password", [&]() -> Result<bool> {
      Result<Transaction> tx = Transaction::Begin(conn_);
      if (!tx) return Fail(tx.error());
      Result<std::int64_t> n = Change(conn_, kSetPassword, passwordHash, userId);
      if (!n) return Fail(n.error());
      // No such account. The early return leaves the transaction uncommitted, and it rolls back.
      if (*n == 0) return false;
      return RevokeAndCommit(*tx, userId);
    });
  }

  // Revokes the tokens in both directions: an account that is enabled again must log in anew, and
  // its old tokens do not come back to life.
  Result<bool> SetDisabled(const std::string& name, bool disabled) override {
    return Locked("set disabled", [&]() -> Result<bool> {
      Result<Transaction> tx = Transaction::Begin(conn_);
      if (!tx) return Fail(tx.error());
      // Written as an int64_t to match the INTEGER column and the integer overload of Bind.
      auto id = One(conn_, kSetDisabled, ReadId, std::int64_t{disabled ? 1 : 0}, name);
      if (!id) return Fail(id.error());
      if (!*id) return false;
      return RevokeAndCommit(*tx, **id);
    });
  }

  Result<bool> DeleteUser(const std::string& name) override {
    // One statement: the cascades of the schema remove the machines,
    // tickets and token families and detach the sessions with it.
    return Locked("delete user", [&]() -> Result<bool> {
      Result<std::int64_t> n = Change(conn_, kDeleteUser, name);
      if (!n) return Fail(n.error());
      // Names are unique, so the count is 0 or 1.
      return *n > 0;
    });
  }

  // Replaces the hash without revoking tokens, for a hash that changes while the password stays
  // the same. When the old hash no longer matches, nothing is written and the call still succeeds,
  // so the caller cannot tell the two apart.
  Status UpdatePasswordHash(std::int64_t userId, const std::string& oldHash,
                            const std::string& newHash) override {
    return Locked("update password hash", [&]() -> Status {
      Result<std::int64_t> n = Change(conn_, kReplaceHash, newHash, userId, oldHash);
      if (!n) return Fail(n.error());
      return {};
    });
  }

  // --- Tokens ---
  Status AddTokenFamily(std::int64_t userId, const NewTokenPair& pair, std::int64_t now) override {
    return Locked("add token family", [&]() -> Status {
      Result<Transaction> tx = Transaction::Begin(conn_);
      if (!tx) return Fail(tx.error());
      // The family comes first, since both tokens refer to its id.
      Result<std::int64_t> family = Required(One(conn_, kInsertFamily, ReadId, userId, now));
      if (!family) return Fail(family.error());
      // Returning here rolls the family back as well, so a family is never stored without its
      // pair.
      if (Status st = InsertPair(*family, pair); !st) return st;
      return tx->Commit();
    });
  }

  // An empty result covers an unknown, expired or revoked token and a disabled account alike; the
  // caller is not told which.
  Result<std::optional<std::int64_t>> AccessTokenUser(const std::string& accessHash,
                                                      std::int64_t now) override {
    return Read("access token",
                [&](Connection& db) { return One(db, kAccessUser, ReadId, accessHash, now); });
  }

  Result<RefreshResult> RotateRefreshToken(const std::string& refreshHash, const NewTokenPair& next,
                                           std::int64_t now) override {
    return Locked("rotate refresh token", [&] { return Rotate(refreshHash, next, now); });
  }

  // Refresh and access tokens are in two tables, so the transaction keeps others from seeing one
  // kind revoked and the other not. An unknown user changes nothing and is no error.
  Status RevokeUserTokens(std::int64_t userId) override {
    return Locked("revoke tokens", [&]() -> Status {
      Result<Transaction> tx = Transaction::Begin(conn_);
      if (!tx) return Fail(tx.error());
      if (Status st = RevokeUser(userId); !st) return st;
      return tx->Commit();
    });
  }

  // --- Machines (scoped to the user) ---
  Result<MachineRow> AddMachine(const NewMachine& m) override {
    return Locked("add machine", [&] {
      // The values follow the column list of kInsertMachine; the status 'active' and
      // config_version 1 are fixed in the statement. A repeated key hash or proxy name fails as a
      // conflict.
      return Required(One(conn_, kInsertMachine, ReadMachine, m.userId, m.name, m.osInfo,
                          m.agentVersion, m.now, m.keyHash, m.proxyName, m.secretKey,
                          m.relayToken));
    });
  }

  Result<std::vector<MachineRow>> ListMachines(std::int64_t userId) override {
    return Locked("list machines", [&] { return All(conn_, kUserMachines, ReadMachine, userId); });
  }

  Result<std::optional<MachineRow>> UserMachine(std::int64_t userId, std::int64_t id) override {
    // The statement takes the machine id before the user id, the reverse of this method's own
    // parameters. Both are integers, so the compiler would not notice a swap.
    return Locked("find machine",
                  [&] { return One(conn_, kUserMachine, ReadMachine, id, userId); });
  }

  // With neither a name nor a status given, the row comes back unchanged. Empty means the user has
  // no such machine. config_version does not move here, only in RotateSecret.
  Result<std::optional<MachineRow>> PatchMachine(
      std::int64_t userId, std::int64_t id, const std::optional<std::string>& name,
      const std::optional<std::string>& status) override {
    return Locked("patch machine",
                  [&] { return One(conn_, kPatchMachine, ReadMachine, name, status, id, userId); });
  }

  Result<bool> DeleteMachine(std::int64_t userId, std::int64_t id) override {
    return Locked("delete machine", [&]() -> Result<bool> {
      Result<std::int64_t> n = Change(conn_, kDeleteMachine, id, userId);
      if (!n) return Fail(n.error());
      return *n > 0;
    });
  }

  // Returns the row as it is after the change, with the new secret and the raised version; empty
  // when the user has no such machine.
  Result<std::optional<MachineRow>> RotateSecret(std::int64_t userId, std::int64_t id,
                                                 const std::string& newSecret) override {
    return Locked("rotate secret",
                  [&] { return One(conn_, kRotateSecret, ReadMachine, newSecret, id, userId); });
  }

  // --- Machines (agent requests) ---
  Result<std::optional<MachineRow>> MachineByKey(const std::string& keyHash) override {
    // The machine is found whatever its status, so a caller that must refuse a revoked one has to
    // look at the status itself. MachineByProxyName does the same.
    return Read("find machine",
                [&](Connection& db) { return One(db, kMachineByKey, ReadMachine, keyHash); });
  }

  Result<std::optional<MachineRow>> RecordHeartbeat(const std::string& keyHash, std::int64_t now,
                                                    const std::string& agentVersion,
                                                    std::optional<bool> rdpAvailable) override {
    return Locked("record heartbeat", [&]() -> Result<std::optional<MachineRow>> {
      Result<Transaction> tx = Transaction::Begin(conn_);
      if (!tx) return Fail(tx.error());
      // An unknown key inserts nothing. That is not an error: the lookup below then finds no row,
      // and the caller gets an empty result.
      auto changed = Change(conn_, kBeat, now, agentVersion, rdpAvailable, keyHash);
      if (!changed) return Fail(changed.error());
      // Read in the same transaction, so the row already shows this beat and no other write can
      // come between the two.
      auto row = One(conn_, kMachineByKey, ReadMachine, keyHash);
      if (!row) return row;
      if (Status st = tx->Commit(); !st) return Fail(st.error());
      return row;
    });
  }

  Status RecordHeartbeats(const std::vector<Heartbeat>& beats) override {
    return Locked("record heartbeats", [&]() -> Status {
      // A batch of beats is not synced on its own: the power failing before
      // the next synced commit or checkpoint carries it to the disk loses
      // seconds of last-seen times, which the machines send again anyway.
      if (Status st = conn_.Exec("PRAGMA synchronous = NORMAL"); !st) return st;
      Status written = [&]() -> Status {
        Result<Transaction> tx = Transaction::Begin(conn_);
        if (!tx) return Fail(tx.error());
        // All beats succeed or none do. A beat with an unknown key is skipped, and when a machine
        // occurs twice the later entry in the list wins, whatever its time. An empty list commits
        // nothing.
        for (const Heartbeat& b : beats) {
          auto changed = Change(conn_, kBeat, b.at, b.agentVersion, b.rdpAvailable, b.keyHash);
          if (!changed) return Fail(changed.error());
        }
        return tx->Commit();
      }();
      // Must run even after a failed batch, because the other writes on this connection count on
      // being synced at their commit.
      Status synced = conn_.Exec("PRAGMA synchronous = FULL");
      // The batch's own error comes first; a failure to restore the setting is reported only when
      // the batch was written.
      return written ? synced : written;
    });
  }

  Result<std::optional<MachineRow>> MachineByProxyName(const std::string& proxyName) override {
    return Read("find machine",
                [&](Connection& db) { return One(db, kMachineByProxy, ReadMachine, proxyName); });
  }

  // --- Tickets and sessions ---
  Status AddTicket(const std::string& codeHash, std::int64_t userId, std::int64_t machineId,
                   std::int64_t expiresAt) override {
    return Locked("add ticket", [&]() -> Status {
      Result<std::int64_t> n = Change(conn_, kInsertTicket, codeHash, userId, machineId, expiresAt);
      if (!n) return Fail(n.error());
      // The statement inserts by selecting the user's machine, so 0 rows means there is none. The
      // machine's status is not checked here but when the ticket is redeemed.
      if (*n == 0) return Fail("the user has no such machine", ErrorKind::NotFound);
      return {};
    });
  }

  // Empty when the ticket cannot be used; Redeem has the steps.
  Result<std::optional<RedeemResult>> RedeemTicket(const std::string& codeHash, std::int64_t userId,
                                                   std::int64_t now, std::int64_t bindPort,
                                                   const std::string& clientAddr) override {
    return Locked("redeem ticket",
                  [&] { return Redeem(codeHash, userId, now, bindPort, clientAddr); });
  }

  // True also for a session that had already ended, so a repeated call does no harm and keeps the
  // first end time. False means the user has no such session.
  Result<bool> EndSession(std::int64_t userId, std::int64_t sessionId, std::int64_t now) override {
    return Locked("end session", [&]() -> Result<bool> {
      Result<std::int64_t> n = Change(conn_, kEndSession, now, sessionId, userId);
      if (!n) return Fail(n.error());
      return *n > 0;
    });
  }

  Result<std::vector<SessionRow>> ListSessions(bool activeOnly) override {
    return Locked("list sessions", [&] {
      return All(conn_, activeOnly ? kActiveSessions : kAllSessions, ReadSession);
    });
  }

 private:
  // Runs one operation alone on the connection; its error text names the
  // operation.
  template <class Body>
  auto Locked(std::string_view op, Body body) -> decltype(body()) {
    // The mutex is not recursive: a body that called another public method using Locked would wait
    // for itself. Bodies use the private helpers instead.
    std::lock_guard lock(mu_);
    return Named(op, body());
  }

  // Adds the operation to an error's text, as in "storage: add user: ...", and keeps its kind, by
  // which callers tell a conflict or a missing row from other failures. A success passes through
  // unchanged.
  template <class R>
  static R Named(std::string_view op, R r) {
    if (!r) {
      return Fail(Error("storage: " + std::string(op) + ": " + r.error().Text(), r.error().Kind()));
    }
    return r;
  }

  // Makes two inserts without a transaction of its own; the caller must hold one, or a failure of
  // the second would leave a refresh token without its access token.
  Status InsertPair(std::int64_t family, const NewTokenPair& pair) {
    Result<std::int64_t> n =
        Change(conn_, kInsertRefresh, family, pair.refreshHash, pair.refreshExpiresAt);
    if (!n) return Fail(n.error());
    n = Change(conn_, kInsertAccess, family, pair.accessHash, pair.accessExpiresAt);
    if (!n) return Fail(n.error());
    return {};
  }

  // Revokes one login's tokens and leaves the user's other families alone. Like InsertPair, it
  // relies on the caller's transaction and commit.
  Status RevokeFamily(std::int64_t family) {
    Result<std::int64_t> n = Change(conn_, kRevokeFamilyRefresh, family);
    if (!n) return Fail(n.error());
    n = Change(conn_, kRevokeFamilyAccess, family);
    if (!n) return Fail(n.error());
    return {};
  }

  // Covers all families of the user. The caller commits.
  Status RevokeUser(std::int64_t userId) {
    Result<std::int64_t> n = Change(conn_, kRevokeUserRefresh, userId);
    if (!n) return Fail(n.error());
    n = Change(conn_, kRevokeUserAccess, userId);
    if (!n) return Fail(n.error());
    return {};
  }

  // The shared end of SetPassword and SetDisabled: true tells their caller that the account
  // existed. On an error the transaction stays uncommitted and rolls back when the caller's
  // variable goes away.
  Result<bool> RevokeAndCommit(Transaction& tx, std::int64_t userId) {
    if (Status st = RevokeUser(userId); !st) return Fail(st.error());
    if (Status st = tx.Commit(); !st) return Fail(st.error());
    return true;
  }

  // Spends a refresh token and issues the next pair, or finds out why it cannot. Say token A was
  // exchanged for B. If A is shown again, it is found spent, and the whole family, B included, is
  // revoked. B then fails too, but as merely refused, because it was never spent itself.
  Result<RefreshResult> Rotate(const std::string& refreshHash, const NewTokenPair& next,
                               std::int64_t now) {
    Result<Transaction> tx = Transaction::Begin(conn_);
    if (!tx) return Fail(tx.error());
    // The update is both the test and the change, so no separate read can go stale between them.
    auto family = One(conn_, kSpendRefresh, ReadId, now, refreshHash);
    if (!family) return Fail(family.error());
    if (*family) {
      Result<std::int64_t> user = Required(One(conn_, kFamilyUser, ReadId, **family));
      if (!user) return Fail(user.error());
      // The new pair joins the same family, which is what lets a later reuse of an old token reach
      // all its successors.
      if (Status st = InsertPair(**family, next); !st) return Fail(st.error());
      if (Status st = tx->Commit(); !st) return Fail(st.error());
      return RefreshResult{RefreshOutcome::Rotated, *user};
    }
    auto prior = One(
        conn_, kRefreshState, [](const Query& q) { return std::pair(q.Int(0), q.Int(1) != 0); },
        refreshHash);
    if (!prior) return Fail(prior.error());
    // An unknown token, or one never spent: it expired, was revoked, or its account is disabled.
    // Nothing was changed, so the default result is returned and the family is left alone.
    if (!*prior || !(*prior)->second) return RefreshResult{};
    if (Status st = RevokeFamily((*prior)->first); !st) return Fail(st.error());
    // The refusal must be committed as well; returning without this would roll the revocation
    // back.
    if (Status st = tx->Commit(); !st) return Fail(st.error());
    return RefreshResult{RefreshOutcome::Reused, 0};
  }

  // Spends the ticket, records the session and reads the machine in one transaction. If a later
  // step fails, the ticket is unspent again and can be tried once more.
  Result<std::optional<RedeemResult>> Redeem(const std::string& codeHash, std::int64_t userId,
                                             std::int64_t now, std::int64_t bindPort,
                                             const std::string& clientAddr) {
    Result<Transaction> tx = Transaction::Begin(conn_);
    if (!tx) return Fail(tx.error());
    auto machineId = One(conn_, kSpendTicket, ReadId, now, codeHash, userId);
    if (!machineId) return Fail(machineId.error());
    // Empty for a code that is unknown, used, expired or another user's, and also when the machine
    // is revoked or the account disabled.
    if (!*machineId) return std::nullopt;
    // The spent ticket has just shown that the user and the machine exist and belong together, and
    // the write lock keeps it so; a missing row here is therefore an error.
    Result<SessionRow> session = Required(
        One(conn_, kInsertSession, ReadSession, userId, **machineId, bindPort, clientAddr, now));
    if (!session) return Fail(session.error());
    Result<MachineRow> machine = Required(One(conn_, kMachineById, ReadMachine, **machineId));
    if (!machine) return Fail(machine.error());
    if (Status st = tx->Commit(); !st) return Fail(st.error());
    return RedeemResult{std::move(*session), std::move(*machine)};
  }

  // The lookups of every request (a token, a machine key, a proxy name) go
  // to connections of their own: in WAL mode they read the last commit while
  // a write, a batch of heartbeats with its sync included, goes on. A lookup
  // takes a free one, or waits for the one its turn names.
  struct Reader {
    explicit Reader(Connection c) : conn(std::move(c)) {}
    std::mutex mu;
    Connection conn;
  };

  // Each call starts at the next connection and takes the first free one. With 4 readers and turn
  // 6 it tries 2, 3, 0 and 1, and if all are busy it waits for 2. Starting at different places
  // spreads the waiting callers over the connections.
  template <class Body>
  auto Read(std::string_view op, Body body) -> decltype(body(std::declval<Connection&>())) {
    // Relaxed order is enough: the counter only spreads the load, and the mutex of each reader
    // guards its connection.
    const std::size_t turn = nextReader_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      Reader& r = *readers_[(turn + i) % readers_.size()];
      std::unique_lock lock(r.mu, std::try_to_lock);
      // The result is complete before the lock is released at the return, so no statement of this
      // connection is still in use when the next caller gets it.
      if (lock) return Named(op, body(r.conn));
    }
    Reader& r = *readers_[turn % readers_.size()];
    std::lock_guard lock(r.mu);
    return Named(op, body(r.conn));
  }

  // Guards conn_ alone; each reader has its own mutex.
  std::mutex mu_;
  Connection conn_;
  // Filled in the constructor and not changed after it, so Read may walk it without a lock. It
  // must not be empty, since Read divides by its size.
  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<std::size_t> nextReader_{0};
};

}  // namespace

// Opens the writing connection and kReaders reading ones on the same file. The first failure ends
// the open; connections made so far are closed as their variables go away.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  auto fail = [&](const Error& e) {
    return Fail(Error("storage: open " + path + ": " + e.Text(), e.Kind()));
  };
  // Comes before the open, which expects an existing file; this way a new database gets its
  // private mode from here.
  if (Status st = CreatePrivateFile(path); !st) return fail(st.error());
  Result<Connection> conn = Connection::Open(path);
  if (!conn) return fail(conn.error());
  // The schema is brought up to date before the readers are opened, so they never meet the tables
  // of an older version.
  if (Status st = ApplySchema(*conn); !st) return fail(st.error());
  std::vector<Connection> readers;
  for (int i = 0; i < kReaders; ++i) {
    Result<Connection> reader = Connection::Open(path);
    if (!reader) return fail(reader.error());
    // A write sent to a reader by mistake then fails instead of going past mu_ and the writing
    // connection.
    if (Status st = reader->Exec("PRAGMA query_only = ON"); !st) return fail(st.error());
    readers.push_back(std::move(*reader));
  }
  return std::make_unique<SqliteStore>(std::move(*conn), std::move(readers));
}

}  // namespace corvane::server
