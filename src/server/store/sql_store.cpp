// Every store operation, once: what it checks, in which order it reads and
// writes, which record it builds from a row. The engine lends the connection
// and words the few statements about a machine's last beat (sql.hpp).
//
// Flags are written TRUE/FALSE and tested with NOT, which both engines read
// (SQLite keeps them as 0 and 1).

#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/store/sql.hpp"

namespace corvane::server::sql {
namespace {

// The order of the names in these lists is a contract with ReadUser, ReadSession and ReadAudit,
// which read by position. A column added in the middle shifts the index of each one after it, so
// change a list and its reader together. As macros they join the neighbouring literals into one
// constant text.
#define USER_COLUMNS "id, name, password_hash, disabled, created_at"
#define SESSION_COLUMNS \
  "id, user_id, user_name, machine_id, machine_name, bind_port, client_addr, started_at, ended_at"
#define AUDIT_COLUMNS "id, actor, action, made_at"

// --- Accounts ---
constexpr char kInsertUser[] =
    "INSERT INTO users (name, password_hash, created_at) VALUES ($1, $2, $3) RETURNING id";
constexpr char kUserByName[] = "SELECT " USER_COLUMNS " FROM users WHERE name = $1";
constexpr char kUserById[] = "SELECT " USER_COLUMNS " FROM users WHERE id = $1";
constexpr char kAllUsers[] = "SELECT " USER_COLUMNS " FROM users ORDER BY id";
constexpr char kSetPassword[] = "UPDATE users SET password_hash = $1 WHERE id = $2";
// Gives the id back because the caller knows only the name, while the revocation that follows in
// SetDisabled goes by the user's id.
constexpr char kSetDisabled[] = "UPDATE users SET disabled = $1 WHERE name = $2 RETURNING id";
constexpr char kDeleteUser[] = "DELETE FROM users WHERE name = $1";
// The old hash in the condition makes this a compare-and-set: if the password was changed in the
// meantime, no row matches and the newer hash stays.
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
// Expiry is exclusive: a token with expires_at 1000 is still good at 999 and gives no row at 1000.
// The account's flag is tested here as well, so a disabled account is refused whatever the state
// of its tokens.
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
// Asked only after kSpendRefresh matched nothing. The second column tells a token that was already
// spent from one that is expired, revoked or barred for another reason.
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
constexpr char kDeleteMachine[] = "DELETE FROM machines WHERE id = $1 AND user_id = $2";
// Goes by the id alone, with no owner in the condition, so it belongs to the administrator's
// operations; a user's request must go through kDeleteMachine.
constexpr char kDeleteAnyMachine[] = "DELETE FROM machines WHERE id = $1";

// --- The audit trail ---
constexpr char kInsertAudit[] =
    "INSERT INTO audit_log (actor, action, made_at) VALUES ($1, $2, $3) RETURNING id";
// Entries made in the same millisecond fall back to the id, so the newest still comes first and
// the order is the same at each call.
constexpr char kAllAudit[] =
    "SELECT " AUDIT_COLUMNS " FROM audit_log ORDER BY made_at DESC, id DESC";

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
// The names are copied from the live rows into the session, so the record still says who and where
// after the account or machine is deleted. The join on the owner gives no row when the machine is
// not this user's.
constexpr char kInsertSession[] =
    "INSERT INTO sessions (user_id, user_name, machine_id, machine_name, bind_port, client_addr,"
    " started_at)"
    " SELECT u.id, u.name, m.id, m.name, $3, $4, $5 FROM users u JOIN machines m ON m.user_id = "
    "u.id"
    " WHERE u.id = $1 AND m.id = $2 RETURNING " SESSION_COLUMNS;
// The first end time wins: a session ended at 500 and ended again at 900 keeps 500. The second
// call still matches the row and so counts it as changed.
constexpr char kEndSession[] =
    "UPDATE sessions SET ended_at = COALESCE(ended_at, $1) WHERE id = $2 AND user_id = $3";
constexpr char kAllSessions[] =
    "SELECT " SESSION_COLUMNS " FROM sessions ORDER BY started_at DESC, id DESC";
constexpr char kActiveSessions[] = "SELECT " SESSION_COLUMNS
                                   " FROM sessions WHERE ended_at IS NULL"
                                   " ORDER BY started_at DESC, id DESC";

#undef USER_COLUMNS
#undef SESSION_COLUMNS
#undef AUDIT_COLUMNS

// The statements that read or change a machine row, in the engine's words
// for its last beat. Built once per store; engines cache prepared
// statements by their text, which lives as long as the store.
struct MachineStatements {
  // In `patch` a null value keeps its column, so a name given with a null status changes the name
  // alone. Both rotations raise config_version inside the UPDATE itself, so two that run at once
  // each count; a new machine starts at 1 and stands at 2 after its first rotation.
  explicit MachineStatements(const Dialect& d)
      : insert(
            "INSERT INTO machines (user_id, name, os_info, agent_version, status,"
            " config_version, created_at, key_hash, proxy_name, secret_key, relay_token)"
            " VALUES ($1, $2, $3, $4, 'active', 1, $5, $6, $7, $8, $9)" +
            d.machineReturning),
        ofUser(Select(d, "m.user_id = $1 ORDER BY m.id")),
        userMachine(Select(d, "m.id = $1 AND m.user_id = $2")),
        patch(
            "UPDATE machines SET name = COALESCE($1, name), status = COALESCE($2, status)"
            " WHERE id = $3 AND user_id = $4" +
            d.machineReturning),
        rotate(
            "UPDATE machines SET secret_key = $1, config_version = config_version + 1"
            " WHERE id = $2 AND user_id = $3" +
            d.machineReturning),
        all("SELECT " + d.machineColumns + ", u.name FROM " + d.machineFrom +
            " JOIN users u ON u.id = m.user_id ORDER BY m.id"),
        setStatus("UPDATE machines SET status = $1 WHERE id = $2" + d.machineReturning),
        rotateAny(
            "UPDATE machines SET secret_key = $1, config_version = config_version + 1"
            " WHERE id = $2" +
            d.machineReturning),
        byKey(Select(d, "m.key_hash = $1")),
        byId(Select(d, "m.id = $1")),
        byProxy(Select(d, "m.proxy_name = $1")),
        beat(d.beat) {}

  // `where` is appended last and as it stands, so it may carry an ORDER BY too, as `ofUser` does.
  // It must name its columns through `m`, the alias that machineFrom gives.
  static std::string Select(const Dialect& d, const char* where) {
    return "SELECT " + d.machineColumns + " FROM " + d.machineFrom + " WHERE " + where;
  }

  // These stay const: pg::Connection keys its prepared statements on views of such texts, and a
  // text changed in place would leave those keys pointing at other words.
  const std::string insert, ofUser, userMachine, patch, rotate, all, setStatus, rotateAny, byKey,
      byId, byProxy, beat;
};

// Reads the first column whatever it is called: besides ids from RETURNING id, it serves the
// user_id of kFamilyUser and kAccessUser, the family_id of kSpendRefresh and the machine_id of
// kSpendTicket.
std::int64_t ReadId(const Row& r) { return r.Int(0); }

UserRow ReadUser(const Row& r) {
  return UserRow{r.Int(0), r.Text(1), r.Text(2), r.Bool(3), r.Int(4)};
}

// The columns of Dialect::machineColumns, in order.
MachineRow ReadMachine(const Row& r) {
  MachineRow m;
  m.id = r.Int(0);
  m.userId = r.Int(1);
  m.name = r.Text(2);
  m.osInfo = r.Text(3);
  m.agentVersion = r.Text(4);
  m.status = r.Text(5);
  // The availability and the last beat below stay optional, so a machine that never reported can
  // be told from one that reported false or a time of 0.
  m.rdpAvailable = r.OptBool(6);
  m.lastSeenAt = r.OptInt(7);
  m.configVersion = r.Int(8);
  m.createdAt = r.Int(9);
  m.proxyName = r.Text(10);
  m.secretKey = r.Text(11);
  m.relayToken = r.Text(12);
  return m;
}

// The columns of Dialect::machineColumns, then the owner's name.
OwnedMachine ReadOwnedMachine(const Row& r) { return OwnedMachine{ReadMachine(r), r.Text(13)}; }

// The id comes from the table; the inner braces build the entry as the caller gave it: actor,
// action, time.
AuditRow ReadAudit(const Row& r) { return AuditRow{r.Int(0), {r.Text(1), r.Text(2), r.Int(3)}}; }

SessionRow ReadSession(const Row& r) {
  SessionRow s;
  s.id = r.Int(0);
  // The column is null once the account is deleted, and the record then carries 0; the same holds
  // for machineId below. Identity columns count from 1, so 0 never meets a real id.
  s.userId = r.OptInt(1).value_or(0);
  s.userName = r.Text(2);
  s.machineId = r.OptInt(3).value_or(0);
  s.machineName = r.Text(4);
  s.bindPort = r.Int(5);
  s.clientAddr = r.Text(6);
  s.startedAt = r.Int(7);
  // Null while the session is running, which is also the condition kActiveSessions selects by.
  s.endedAt = r.OptInt(8);
  return s;
}

using Values = std::initializer_list<Value>;

// The span only views the list's temporary array, which ends with the call that wrote the braces.
// It may be passed down into Run, but never kept.
std::span<const Value> Span(Values values) { return {values.begin(), values.size()}; }

// The number of rows the statement changed.
Result<std::int64_t> Change(Db& db, std::string_view sql, Values values = {}) {
  // The empty callback means that rows from a RETURNING clause would go unseen; statements whose
  // rows matter go through One or All.
  return db.Run(sql, Span(values), nullptr);
}

// The first row, read by `read`, or nothing; the statement still runs to its
// end, so a failure late in it is reported.
template <class Read>
auto One(Db& db, std::string_view sql, Read read, Values values = {})
    -> Result<std::optional<std::invoke_result_t<Read, const Row&>>> {
  // Three outcomes stay apart for the caller: an error, success with an empty optional when no row
  // came, and success with a value.
  std::optional<std::invoke_result_t<Read, const Row&>> out;
  Result<std::int64_t> ran = db.Run(sql, Span(values), [&](const Row& r) {
    // Later rows are passed over, so a statement that gives several rows needs an ORDER BY if it
    // matters which one is taken.
    if (!out) out = read(r);
  });
  if (!ran) return Fail(ran.error());
  return out;
}

// Collects the rows in the order the statement gives them. No rows is an empty vector and not an
// error; after a failure the rows gathered so far are dropped.
template <class Read>
auto All(Db& db, std::string_view sql, Read read, Values values = {})
    -> Result<std::vector<std::invoke_result_t<Read, const Row&>>> {
  std::vector<std::invoke_result_t<Read, const Row&>> out;
  Result<std::int64_t> ran =
      db.Run(sql, Span(values), [&](const Row& r) { out.push_back(read(r)); });
  if (!ran) return Fail(ran.error());
  return out;
}

// For statements that always give a row (INSERT ... RETURNING, a row this
// transaction just referred to).
template <class T>
Result<T> Required(Result<std::optional<T>> r) {
  // Turns the middle outcome of One, success without a row, into an error, so that the callers can
  // use the value without testing for it again.
  if (!r) return Fail(r.error());
  if (!*r) return Fail("a row expected was not there");
  return std::move(**r);
}

// Zero rows is an ordinary answer here, false, and not an error; callers use it for "there was
// nothing to delete or end".
Result<bool> Changed(Result<std::int64_t> n) {
  if (!n) return Fail(n.error());
  return *n > 0;
}

// Drops the count, so a statement that matched nothing is a success. Revocations rely on this: a
// user without live tokens is revoked just as well.
Status Done(Result<std::int64_t> n) {
  if (!n) return Fail(n.error());
  return {};
}

// Each public method hands a body to Call. A body of one statement needs no transaction, as the
// statement is atomic by itself; a body of several opens a Transaction first, and each early
// return from it rolls back. Bodies may run more than once, so they must not change anything
// outside the database that a second run would find altered.
class SqlStore final : public Store {
 public:
  // Members are initialized in the order of their declaration, so machines_ reads the dialect
  // before engine_ takes the pointer. With the two declarations swapped, the dialect would be read
  // through a pointer already moved away.
  explicit SqlStore(std::unique_ptr<Engine> engine)
      : machines_(engine->dialect()), engine_(std::move(engine)) {}

  // --- Accounts ---
  Result<std::int64_t> AddUser(const std::string& name, const std::string& passwordHash,
                               std::int64_t now) override {
    // A name already taken breaks the UNIQUE constraint on users, and the error keeps its kind
    // Conflict through Call, so a caller can tell it from a storage failure.
    return Call("add user", Access::Write, [&](Db& db) {
      return Required(One(db, kInsertUser, ReadId, {name, passwordHash, now}));
    });
  }

  Result<std::optional<UserRow>> FindUser(const std::string& name) override {
    return Call("find user", Access::Write,
                [&](Db& db) { return One(db, kUserByName, ReadUser, {name}); });
  }

  Result<std::optional<UserRow>> UserById(std::int64_t id) override {
    return Call("find user", Access::Write,
                [&](Db& db) { return One(db, kUserById, ReadUser, {id}); });
  }

  Result<std::vector<UserRow>> ListUsers() override {
    return Call("list users", Access::Write, [&](Db& db) { return All(db, kAllUsers, ReadUser); });
  }

  Result<bool> SetPassword(std::int64_t userId, const std::string& passwordHash) override {
    return Call("set password", Access::Write, [&](Db& db) -> Result<bool> {
      // The new hash and the revocation commit together, so there is no moment at which the new
      // password holds while tokens obtained with the old one still work.
      Result<Transaction> tx = Transaction::Begin(db);
      if (!tx) return Fail(tx.error());
      Result<std::int64_t> n = Change(db, kSetPassword, {passwordHash, userId});
      if (!n) return Fail(n.error());
      // No such user: leaving here lets the transaction go uncommitted, which rolls it back with
      // nothing changed.
      if (*n == 0) return false;
      return RevokeAndCommit(db, *tx, userId);
    });
  }

  // Revokes the tokens whichever way the flag is set, so enabling an account again does not bring
  // back a token from before; the user has to log in anew.
  Result<bool> SetDisabled(const std::string& name, bool disabled) override {
    return Call("set disabled", Access::Write, [&](Db& db) -> Result<bool> {
      Result<Transaction> tx = Transaction::Begin(db);
      if (!tx) return Fail(tx.error());
      auto id = One(db, kSetDisabled, ReadId, {disabled, name});
      if (!id) return Fail(id.error());
      if (!*id) return false;
      return RevokeAndCommit(db, *tx, **id);
    });
  }

  Result<bool> DeleteUser(const std::string& name) override {
    // One statement: the cascades of the schema remove the machines,
    // tickets and token families and detach the sessions with it.
    return Call("delete user", Access::Write,
                [&](Db& db) { return Changed(Change(db, kDeleteUser, {name})); });
  }

  Status UpdatePasswordHash(std::int64_t userId, const std::string& oldHash,
                            const std::string& newHash) override {
    // Losing the race is a success. If the hash was A when read and another call has since stored
    // B, the update looks for A, changes no row, and B stays.
    return Call("update password hash", Access::Write, [&](Db& db) {
      return Done(Change(db, kReplaceHash, {newHash, userId, oldHash}));
    });
  }

  // --- Tokens ---
  Status AddTokenFamily(std::int64_t userId, const NewTokenPair& pair, std::int64_t now) override {
    // The family and both of its tokens are stored together; a failure on the second token leaves
    // neither a family without tokens nor half a pair behind.
    return Call("add token family", Access::Write, [&](Db& db) -> Status {
      Result<Transaction> tx = Transaction::Begin(db);
      if (!tx) return Fail(tx.error());
      Result<std::int64_t> family = Required(One(db, kInsertFamily, ReadId, {userId, now}));
      if (!family) return Fail(family.error());
      if (Status st = InsertPair(db, *family, pair); !st) return st;
      return tx->Commit();
    });
  }

  Result<std::optional<std::int64_t>> AccessTokenUser(const std::string& accessHash,
                                                      std::int64_t now) override {
    // Gives the user's id, or nothing; an unknown, expired or revoked token and a disabled account
    // all look alike to the caller.
    return Call("access token", Access::Lookup, [&](Db& db) {
      return One(db, kAccessUser, ReadId, {accessHash, now});
    });
  }

  Result<RefreshResult> RotateRefreshToken(const std::string& refreshHash, const NewTokenPair& next,
                                           std::int64_t now) override {
    return Call("rotate refresh token", Access::Write,
                [&](Db& db) { return Rotate(db, refreshHash, next, now); });
  }

  Status RevokeUserTokens(std::int64_t userId) override {
    return Call("revoke tokens", Access::Write, [&](Db& db) -> Status {
      Result<Transaction> tx = Transaction::Begin(db);
      if (!tx) return Fail(tx.error());
      if (Status st = RevokeUser(db, userId); !st) return st;
      return tx->Commit();
    });
  }

  // --- Machines (scoped to the user) ---
  Result<MachineRow> AddMachine(const NewMachine& m) override {
    return Call("add machine", Access::Write, [&](Db& db) {
      // The values follow the column list of machines_.insert, in which the literals 'active' and
      // 1 take no parameter; so m.now is $5, for created_at. A duplicate key hash or proxy name is
      // a Conflict.
      return Required(One(db, machines_.insert, ReadMachine,
                          {m.userId, m.name, m.osInfo, m.agentVersion, m.now, m.keyHash,
                           m.proxyName, m.secretKey, m.relayToken}));
    });
  }

  Result<std::vector<MachineRow>> ListMachines(std::int64_t userId) override {
    return Call("list machines", Access::Write,
                [&](Db& db) { return All(db, machines_.ofUser, ReadMachine, {userId}); });
  }

  Result<std::optional<MachineRow>> UserMachine(std::int64_t userId, std::int64_t id) override {
    return Call("find machine", Access::Write, [&](Db& db) {
      // The machine's id comes first, as $1, the reverse of this method's own parameters. Both are
      // plain integers, so a swap would compile and simply find the wrong row or none.
      return One(db, machines_.userMachine, ReadMachine, {id, userId});
    });
  }

  Result<std::optional<MachineRow>> PatchMachine(
      std::int64_t userId, std::int64_t id, const std::optional<std::string>& name,
      const std::optional<std::string>& status) override {
    // The status must travel as a Word: the PostgreSQL schema keeps it in a TEXT column, while a
    // plain string is sent as BYTEA. A null keeps the type too, so COALESCE sees matching types.
    std::optional<Word> statusWord;
    if (status) statusWord = Word{*status};
    return Call("patch machine", Access::Write, [&](Db& db) {
      return One(db, machines_.patch, ReadMachine, {name, statusWord, id, userId});
    });
  }

  Result<bool> DeleteMachine(std::int64_t userId, std::int64_t id) override {
    return Call("delete machine", Access::Write, [&](Db& db) {
      // False covers both a machine that does not exist and one of another user, so the answer
      // does not reveal which ids are in use.
      return Changed(Change(db, kDeleteMachine, {id, userId}));
    });
  }

  Result<std::optional<MachineRow>> RotateSecret(std::int64_t userId, std::int64_t id,
                                                 const std::string& newSecret) override {
    return Call("rotate secret", Access::Write, [&](Db& db) {
      return One(db, machines_.rotate, ReadMachine, {newSecret, id, userId});
    });
  }

  // --- The administrator ---
  Result<std::vector<OwnedMachine>> ListAllMachines() override {
    return Call("list all machines", Access::Write,
                [&](Db& db) { return All(db, machines_.all, ReadOwnedMachine); });
  }

  Result<std::optional<MachineRow>> AdminSetMachineDisabled(std::int64_t id, bool disabled,
                                                            const AuditEntry& audit) override {
    // The flag becomes one of the two words that the schema's CHECK on machines.status admits.
    const Word status{disabled ? "revoked" : "active"};
    return Call("set machine disabled", Access::Write, [&](Db& db) {
      return Audited(db, audit, [&] {
        return One(db, machines_.setStatus, ReadMachine, {status, id});
      });
    });
  }

  Result<bool> AdminDeleteMachine(std::int64_t id, const AuditEntry& audit) override {
    return Call("delete machine", Access::Write, [&](Db& db) {
      // An id that is not there gives false, and Audited then writes no entry for it.
      return Audited(db, audit, [&] { return Changed(Change(db, kDeleteAnyMachine, {id})); });
    });
  }

  Result<std::optional<MachineRow>> AdminRotateSecret(std::int64_t id, const std::string& newSecret,
                                                      const AuditEntry& audit) override {
    return Call("rotate secret", Access::Write, [&](Db& db) {
      return Audited(db, audit, [&] {
        return One(db, machines_.rotateAny, ReadMachine, {newSecret, id});
      });
    });
  }

  Result<std::int64_t> AddAudit(const AuditEntry& entry) override {
    return Call("add audit entry", Access::Write, [&](Db& db) { return InsertAudit(db, entry); });
  }

  Result<std::vector<AuditRow>> ListAudit() override {
    return Call("list audit entries", Access::Write,
                [&](Db& db) { return All(db, kAllAudit, ReadAudit); });
  }

  // --- Machines (agent requests) ---
  Result<std::optional<MachineRow>> MachineByKey(const std::string& keyHash) override {
    // The key alone decides: a revoked machine is returned as well, so the caller has to look at
    // its status.
    return Call("find machine", Access::Lookup,
                [&](Db& db) { return One(db, machines_.byKey, ReadMachine, {keyHash}); });
  }

  Result<std::optional<MachineRow>> RecordHeartbeat(const std::string& keyHash, std::int64_t now,
                                                    const std::string& agentVersion,
                                                    std::optional<bool> rdpAvailable) override {
    return Call("record heartbeat", Access::Write,
                [&](Db& db) -> Result<std::optional<MachineRow>> {
                  // The beat is written before the row is read, in one transaction, so the row
                  // given back already carries this beat.
                  Result<Transaction> tx = Transaction::Begin(db);
                  if (!tx) return Fail(tx.error());
                  Result<std::int64_t> n =
                      Change(db, machines_.beat, {now, agentVersion, rdpAvailable, keyHash});
                  if (!n) return Fail(n.error());
                  auto row = One(db, machines_.byKey, ReadMachine, {keyHash});
                  // Only an error leaves here. An unknown key goes on: the beat changed no row,
                  // the read found none, and the commit of nothing is followed by an empty result.
                  if (!row) return row;
                  if (Status st = tx->Commit(); !st) return Fail(st.error());
                  return row;
                });
  }

  Status RecordHeartbeats(const std::vector<Heartbeat>& beats) override {
    // Rows are written in the order of their keys, so that two instances
    // writing overlapping batches wait for each other instead of
    // deadlocking; the sort is stable, so a machine's later beat is still
    // written last.
    std::vector<const Heartbeat*> ordered;
    ordered.reserve(beats.size());
    // Pointers into the caller's vector are sorted instead of copies of the beats; they stay good
    // because `beats` is not changed before this method returns.
    for (const Heartbeat& b : beats) ordered.push_back(&b);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Heartbeat* a, const Heartbeat* b) {
      // Beats (b, 10), (a, 11), (b, 12) become (a, 11), (b, 10), (b, 12), and machine b ends with
      // 12. Comparing by anything besides the key would break the locking order.
      return a->keyHash < b->keyHash;
    });
    return Call("record heartbeats", Access::Batch, [&](Db& db) -> Status {
      Result<Transaction> tx = Transaction::Begin(db);
      if (!tx) return Fail(tx.error());
      // All beats share one commit. A key that no longer exists changes no row and is passed over,
      // while a statement that fails undoes the whole batch.
      for (const Heartbeat* b : ordered) {
        Result<std::int64_t> n =
            Change(db, machines_.beat, {b->at, b->agentVersion, b->rdpAvailable, b->keyHash});
        if (!n) return Fail(n.error());
      }
      return tx->Commit();
    });
  }

  Result<std::optional<MachineRow>> MachineByProxyName(const std::string& proxyName) override {
    return Call("find machine", Access::Lookup,
                [&](Db& db) { return One(db, machines_.byProxy, ReadMachine, {proxyName}); });
  }

  // --- Tickets and sessions ---
  Status AddTicket(const std::string& codeHash, std::int64_t userId, std::int64_t machineId,
                   std::int64_t expiresAt) override {
    return Call("add ticket", Access::Write, [&](Db& db) -> Status {
      Result<std::int64_t> n = Change(db, kInsertTicket, {codeHash, userId, machineId, expiresAt});
      if (!n) return Fail(n.error());
      // The INSERT draws its row from machines by id and owner, so zero rows means that the
      // machine is missing or another user's. Its status is not looked at here; a ticket for a
      // revoked machine is turned down by kSpendTicket when it is redeemed.
      if (*n == 0) return Fail("the user has no such machine", ErrorKind::NotFound);
      return {};
    });
  }

  Result<std::optional<RedeemResult>> RedeemTicket(const std::string& codeHash, std::int64_t userId,
                                                   std::int64_t now, std::int64_t bindPort,
                                                   const std::string& clientAddr) override {
    return Call("redeem ticket", Access::Write,
                [&](Db& db) { return Redeem(db, codeHash, userId, now, bindPort, clientAddr); });
  }

  Result<bool> EndSession(std::int64_t userId, std::int64_t sessionId, std::int64_t now) override {
    return Call("end session", Access::Write, [&](Db& db) {
      return Changed(Change(db, kEndSession, {now, sessionId, userId}));
    });
  }

  Result<std::vector<SessionRow>> ListSessions(bool activeOnly) override {
    return Call("list sessions", Access::Write, [&](Db& db) {
      return All(db, activeOnly ? kActiveSessions : kAllSessions, ReadSession);
    });
  }

 private:
  // Runs one operation on a connection the engine lends; its error text
  // names the operation. The engine may run `body` again whole, so what it
  // gives is kept only from its last run.
  template <class Body>
  auto Call(std::string_view op, Access access, Body body) -> std::invoke_result_t<Body, Db&> {
    using R = std::invoke_result_t<Body, Db&>;
    // Empty until the body has run, so the result type needs no default value.
    std::optional<R> out;
    Status st = engine_->Use(access, [&](Db& db) -> Status {
      // Replaces what an earlier attempt left, so a result from an aborted transaction is never
      // handed out.
      out.emplace(body(db));
      // The error is passed on to the engine as well, because the engine decides from a failed
      // status whether to run the body again.
      if (!*out) return Fail(out->error());
      return {};
    });
    // Tested before `out` is touched: an engine that could not lend a connection fails without
    // running the body, and `out` is then still empty.
    if (!st) {
      // The text grows to, for instance, "storage: add ticket: the user has no such machine", and
      // the kind is carried over so that callers can still act on NotFound or Conflict.
      return Fail(
          Error("storage: " + std::string(op) + ": " + st.error().Text(), st.error().Kind()));
    }
    return std::move(*out);
  }

  // Opens no transaction of its own, so it can join the one Audited holds or stand alone as a
  // single statement in AddAudit.
  static Result<std::int64_t> InsertAudit(Db& db, const AuditEntry& e) {
    return Required(One(db, kInsertAudit, ReadId, {e.actor, e.action, e.at}));
  }

  // Runs `change` and records its audit entry in one transaction; a change
  // that found nothing (no row, false) records nothing.
  template <class Body>
  static auto Audited(Db& db, const AuditEntry& audit, Body change) -> std::invoke_result_t<Body> {
    Result<Transaction> tx = Transaction::Begin(db);
    if (!tx) return Fail(tx.error());
    auto changed = change();
    // The second test fits both kinds of result in use: an empty optional for a row not found and
    // a false for a row not deleted. Either way the transaction rolls back as it goes out of
    // scope.
    if (!changed || !*changed) return changed;
    // An entry that cannot be written fails the operation and undoes the change with it, so no
    // audited change is kept without its record.
    if (Result<std::int64_t> id = InsertAudit(db, audit); !id) return Fail(id.error());
    if (Status st = tx->Commit(); !st) return Fail(st.error());
    return changed;
  }

  // Must be called inside the caller's transaction: these are two statements, and a failure of the
  // second has to take the first back with it.
  static Status InsertPair(Db& db, std::int64_t family, const NewTokenPair& pair) {
    Result<std::int64_t> n =
        Change(db, kInsertRefresh, {family, pair.refreshHash, pair.refreshExpiresAt});
    if (!n) return Fail(n.error());
    return Done(Change(db, kInsertAccess, {family, pair.accessHash, pair.accessExpiresAt}));
  }

  static Status RevokeFamily(Db& db, std::int64_t family) {
    if (Status st = Done(Change(db, kRevokeFamilyRefresh, {family})); !st) return st;
    return Done(Change(db, kRevokeFamilyAccess, {family}));
  }

  // Takes refresh tokens before access tokens, as RevokeFamily does. Keep the order the same in
  // both, since transactions that lock the same rows in opposite orders can deadlock.
  static Status RevokeUser(Db& db, std::int64_t userId) {
    if (Status st = Done(Change(db, kRevokeUserRefresh, {userId})); !st) return st;
    return Done(Change(db, kRevokeUserAccess, {userId}));
  }

  // The last step of a change that ends a user's logins. On failure the caller's transaction stays
  // uncommitted, so its destructor also undoes the change made before this call.
  static Result<bool> RevokeAndCommit(Db& db, Transaction& tx, std::int64_t userId) {
    if (Status st = RevokeUser(db, userId); !st) return Fail(st.error());
    if (Status st = tx.Commit(); !st) return Fail(st.error());
    return true;
  }

  // The guarded update, and whatever its outcome calls for, in one
  // transaction: a reuse revokes the family before anyone can use the pair
  // the winner stored.
  static Result<RefreshResult> Rotate(Db& db, const std::string& refreshHash,
                                      const NewTokenPair& next, std::int64_t now) {
    Result<Transaction> tx = Transaction::Begin(db);
    if (!tx) return Fail(tx.error());
    auto family = One(db, kSpendRefresh, ReadId, {now, refreshHash});
    if (!family) return Fail(family.error());
    if (*family) {
      Result<std::int64_t> user = Required(One(db, kFamilyUser, ReadId, {**family}));
      if (!user) return Fail(user.error());
      // The new pair joins the family of the token just spent, which is what lets a later reuse of
      // any older token in the chain revoke the newest pair too.
      if (Status st = InsertPair(db, **family, next); !st) return Fail(st.error());
      if (Status st = tx->Commit(); !st) return Fail(st.error());
      return RefreshResult{RefreshOutcome::Rotated, *user};
    }
    // No row was spent, so this finds out why. A caller that waited for a concurrent winner sees
    // the winner's spent_at here, because at READ COMMITTED each statement reads the latest
    // commits.
    auto prior = One(db, kRefreshState, [](const Row& r) { return std::pair(r.Int(0), r.Bool(1)); },
                     {refreshHash});
    if (!prior) return Fail(prior.error());
    // An unknown hash, or a token never spent but expired, revoked or owned by a disabled account,
    // gives the default result and changes nothing.
    if (!*prior || !(*prior)->second) return RefreshResult{};
    // Say token A was spent at 100, giving B in the same family, and A comes back at 200: the
    // update skips it, the read finds it spent, and B is revoked along with the family's access
    // tokens.
    if (Status st = RevokeFamily(db, (*prior)->first); !st) return Fail(st.error());
    if (Status st = tx->Commit(); !st) return Fail(st.error());
    return RefreshResult{RefreshOutcome::Reused, 0};
  }

  // The guarded update and the session it makes commit together or not at
  // all; the ticket's row stays locked until then, so neither the machine
  // nor the account can be deleted in between.
  Result<std::optional<RedeemResult>> Redeem(Db& db, const std::string& codeHash,
                                             std::int64_t userId, std::int64_t now,
                                             std::int64_t bindPort, const std::string& clientAddr) {
    Result<Transaction> tx = Transaction::Begin(db);
    if (!tx) return Fail(tx.error());
    auto machineId = One(db, kSpendTicket, ReadId, {now, codeHash, userId});
    if (!machineId) return Fail(machineId.error());
    // An unknown, spent or expired ticket, one of another user, a machine that is not active and a
    // disabled account all give the same empty answer, with nothing written.
    if (!*machineId) return std::nullopt;
    // A row is expected because kSpendTicket has just matched this user and this machine. If the
    // insert fails all the same, the rollback makes the ticket unspent again and it can be
    // redeemed later.
    Result<SessionRow> session = Required(
        One(db, kInsertSession, ReadSession, {userId, **machineId, bindPort, clientAddr, now}));
    if (!session) return Fail(session.error());
    Result<MachineRow> machine = Required(One(db, machines_.byId, ReadMachine, {**machineId}));
    if (!machine) return Fail(machine.error());
    if (Status st = tx->Commit(); !st) return Fail(st.error());
    return RedeemResult{std::move(*session), std::move(*machine)};
  }

  // Declared first: the engine's connections keep prepared statements by
  // these texts.
  const MachineStatements machines_;
  // Declared last and therefore destroyed first, so the connections are gone before the statement
  // texts they refer to.
  std::unique_ptr<Engine> engine_;
};

}  // namespace

Result<Transaction> Transaction::Begin(Db& db) {
  if (Status st = db.Begin(); !st) return Fail(st.error());
  // Made only after the engine has begun, so a failed Begin leaves nothing to roll back. The
  // transaction keeps a bare pointer, and `db` must outlive it.
  return Transaction(&db);
}

Transaction::~Transaction() {
  // The pointer is null after a commit that succeeded or after a move, so only the one live owner
  // of an open transaction rolls back.
  if (db_ != nullptr) db_->Rollback();
}

Status Transaction::Commit() {
  // A commit that failed may leave the transaction open: it is rolled back
  // when this goes away.
  if (Status st = db_->Commit(); !st) return st;
  // Disarms the destructor. After this the object is spent: another Commit would go through a null
  // pointer.
  db_ = nullptr;
  return {};
}

std::unique_ptr<Store> MakeStore(std::unique_ptr<Engine> engine) {
  return std::make_unique<SqlStore>(std::move(engine));
}

// The caller's part is to hold the transaction and to record the new version afterwards, as
// ApplySchema in the PostgreSQL store does; this function only runs the statements.
Status ApplySchemaVersions(Db& db, std::int64_t have, std::span<const char* const> versions) {
  const auto want = static_cast<std::int64_t>(versions.size());
  if (have > want) {
    return Fail("the database has schema version " + std::to_string(have) +
                ", newer than this program's " + std::to_string(want));
  }
  // With `have` 1 and two versions, only versions[1] runs, and an error in it is reported as
  // "schema version 2". An empty database starts at 0 and gets them all; one already up to date
  // skips the loop.
  for (std::int64_t v = have; v < want; ++v) {
    // Stops at the first failure, since later versions build on the earlier ones; the caller's
    // rollback then takes back those already applied.
    if (Status st = db.Exec(versions[v]); !st) {
      return Fail(Error::Wrap("schema version " + std::to_string(v + 1), st.error()));
    }
  }
  return {};
}

}  // namespace corvane::server::sql
