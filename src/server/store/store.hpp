#pragma once
// The management server's storage: accounts, token families, machines,
// tickets, sessions and the administrator's audit trail behind one narrow
// interface, so that the request handlers never see which database engine
// holds them.
//
// Every secret the server only has to recognise (refresh and access tokens,
// machine keys, ticket codes) arrives here already hashed; passwords arrive as
// Argon2id strings. Only what must be handed out again (a machine's STCP secret
// and its relay token) is stored as it is.
//
// Times are Unix milliseconds. Every operation is one transaction: it is
// applied whole or not at all, and is safe to call from many threads and from
// several processes on one database at once. An operation on a user's behalf
// is scoped to that user: another account's machine or session is reported as
// missing, exactly like one that does not exist.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::server {

struct UserRow {
  std::int64_t id = 0;
  std::string name;
  std::string passwordHash;  // crypto_pwhash_str text
  bool disabled = false;
  std::int64_t createdAt = 0;

  friend bool operator==(const UserRow&, const UserRow&) = default;
};

struct MachineRow {
  std::int64_t id = 0;
  std::int64_t userId = 0;
  std::string name;
  std::string osInfo;
  std::string agentVersion;
  std::string status;  // "active" or "revoked"
  std::optional<bool> rdpAvailable;
  std::optional<std::int64_t> lastSeenAt;
  std::int64_t configVersion = 1;
  std::int64_t createdAt = 0;
  std::string proxyName;   // the STCP proxy's name, fixed for the machine's life
  std::string secretKey;   // the STCP secret, replaced by a key rotation
  std::string relayToken;  // proves to the relay that a proxy is this machine's agent

  friend bool operator==(const MachineRow&, const MachineRow&) = default;
};

// A session outlives its account and machine in the audit trail: their ids
// read 0 once they are deleted, their names stay as they were at the start.
struct SessionRow {
  std::int64_t id = 0;
  std::int64_t userId = 0;
  std::string userName;
  std::int64_t machineId = 0;
  std::string machineName;
  std::int64_t bindPort = 0;
  std::string clientAddr;
  std::int64_t startedAt = 0;
  std::optional<std::int64_t> endedAt;

  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// A machine with its owner's account name, for the administrator's view of
// every account's machines.
struct OwnedMachine {
  MachineRow machine;
  std::string owner;

  friend bool operator==(const OwnedMachine&, const OwnedMachine&) = default;
};

// How recent a machine's last heartbeat must be for it to count as online:
// three of its agent's 30-second beats.
inline constexpr std::int64_t kOnlineWindowMillis = 90'000;

// Whether the machine's last heartbeat is at most `windowMillis` before `now`.
inline bool IsOnline(const MachineRow& m, std::int64_t now,
                     std::int64_t windowMillis = kOnlineWindowMillis) {
  return m.lastSeenAt && now - *m.lastSeenAt <= windowMillis;
}

// One change the administrator's command line made: who ran it (the
// operating-system account), what it was (the command and its target, never
// a secret) and when.
struct AuditEntry {
  std::string actor;   // "root (sudo: alice)"
  std::string action;  // "machine disable 12", "user passwd alice"
  std::int64_t at = 0;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

struct AuditRow {
  std::int64_t id = 0;
  AuditEntry entry;

  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

// What binding records for a new machine.
struct NewMachine {
  std::int64_t userId = 0;
  std::string name;
  std::string osInfo;
  std::string agentVersion;
  std::string keyHash;
  std::string proxyName;
  std::string secretKey;
  std::string relayToken;
  std::int64_t now = 0;
};

// A freshly issued pair: access and refresh token hashes with their expiries.
struct NewTokenPair {
  std::string accessHash;
  std::int64_t accessExpiresAt = 0;
  std::string refreshHash;
  std::int64_t refreshExpiresAt = 0;
};

enum class RefreshOutcome {
  Rotated,   // the old refresh token is spent, the new pair stored
  Reused,    // it was spent before: its whole family is revoked now
  Rejected,  // unknown, expired, revoked, or its account disabled
};

struct RefreshResult {
  RefreshOutcome outcome = RefreshOutcome::Rejected;
  std::int64_t userId = 0;  // with Rotated
};

struct RedeemResult {
  SessionRow session;
  MachineRow machine;
};

class Store {
 public:
  virtual ~Store() = default;

  // --- Accounts ---
  // Fails with an error of kind Conflict when the name exists.
  virtual Result<std::int64_t> AddUser(const std::string& name, const std::string& passwordHash,
                                       std::int64_t now) = 0;
  virtual Result<std::optional<UserRow>> FindUser(const std::string& name) = 0;
  virtual Result<std::optional<UserRow>> UserById(std::int64_t id) = 0;
  // In the order the accounts were added.
  virtual Result<std::vector<UserRow>> ListUsers() = 0;
  // Each of these three revokes every token of the account; false when no such user.
  virtual Result<bool> SetPassword(std::int64_t userId, const std::string& passwordHash) = 0;
  virtual Result<bool> SetDisabled(const std::string& name, bool disabled) = 0;
  // Deletes the account with its machines, tickets and tokens; its sessions
  // stay in the audit trail under the account's name.
  virtual Result<bool> DeleteUser(const std::string& name) = 0;
  // Replaces the stored hash only while it is still the one given (a rehash
  // at sign-in must not undo a password change made meanwhile).
  virtual Status UpdatePasswordHash(std::int64_t userId, const std::string& oldHash,
                                    const std::string& newHash) = 0;

  // --- Tokens ---
  // A new family (a sign-in); returns nothing more than success.
  virtual Status AddTokenFamily(std::int64_t userId, const NewTokenPair& pair,
                                std::int64_t now) = 0;
  // The account of a live access token of an enabled account, or nothing.
  virtual Result<std::optional<std::int64_t>> AccessTokenUser(const std::string& accessHash,
                                                              std::int64_t now) = 0;
  // Spends the refresh token once, in one guarded statement, and stores the
  // next pair in the same family; a spent token presented again revokes the
  // family, its access tokens included.
  virtual Result<RefreshResult> RotateRefreshToken(const std::string& refreshHash,
                                                   const NewTokenPair& next, std::int64_t now) = 0;
  // Revokes every family of the account (a password change then starts a new one).
  virtual Status RevokeUserTokens(std::int64_t userId) = 0;

  // --- Machines (scoped to the user) ---
  // Fails with an error of kind Conflict when the key hash is taken.
  virtual Result<MachineRow> AddMachine(const NewMachine& m) = 0;
  // In the order the machines were added.
  virtual Result<std::vector<MachineRow>> ListMachines(std::int64_t userId) = 0;
  virtual Result<std::optional<MachineRow>> UserMachine(std::int64_t userId, std::int64_t id) = 0;
  // Changes only what is given; a status other than "active" or "revoked" is
  // refused with an error.
  virtual Result<std::optional<MachineRow>> PatchMachine(
      std::int64_t userId, std::int64_t id, const std::optional<std::string>& name,
      const std::optional<std::string>& status) = 0;
  virtual Result<bool> DeleteMachine(std::int64_t userId, std::int64_t id) = 0;
  // New secret, configuration version raised by one; the updated row.
  virtual Result<std::optional<MachineRow>> RotateSecret(std::int64_t userId, std::int64_t id,
                                                         const std::string& newSecret) = 0;

  // --- Machines (agent requests, by key hash) ---
  virtual Result<std::optional<MachineRow>> MachineByKey(const std::string& keyHash) = 0;
  // Records a heartbeat of the machine with this key, whatever its status:
  // the time, the agent's version and its RDP availability as reported
  // (nothing: unknown). The updated row.
  virtual Result<std::optional<MachineRow>> RecordHeartbeat(const std::string& keyHash,
                                                            std::int64_t now,
                                                            const std::string& agentVersion,
                                                            std::optional<bool> rdpAvailable) = 0;
  // Heartbeats gathered over a moment, recorded together (one transaction
  // where the engine can): a machine's later beat in the list wins. Machines
  // that are gone meanwhile are skipped.
  struct Heartbeat {
    std::string keyHash;
    std::int64_t at = 0;
    std::string agentVersion;
    std::optional<bool> rdpAvailable;
  };
  virtual Status RecordHeartbeats(const std::vector<Heartbeat>& beats) {
    for (const Heartbeat& b : beats) {
      Result<std::optional<MachineRow>> r =
          RecordHeartbeat(b.keyHash, b.at, b.agentVersion, b.rdpAvailable);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }
  // Any account's machine, for the relay's checks (proxy name, secret, relay token, status).
  virtual Result<std::optional<MachineRow>> MachineByProxyName(const std::string& proxyName) = 0;

  // --- The administrator: any account's machine, by its id ---
  // Every account's machines, in the order they were added.
  virtual Result<std::vector<OwnedMachine>> ListAllMachines() = 0;
  // What the owner's PatchMachine (status), DeleteMachine and RotateSecret
  // do, for the machine's owner whoever it is. The change and its audit
  // entry are one transaction: nothing is recorded when there is no such
  // machine.
  virtual Result<std::optional<MachineRow>> AdminSetMachineDisabled(std::int64_t id, bool disabled,
                                                                    const AuditEntry& audit) = 0;
  virtual Result<bool> AdminDeleteMachine(std::int64_t id, const AuditEntry& audit) = 0;
  virtual Result<std::optional<MachineRow>> AdminRotateSecret(std::int64_t id,
                                                              const std::string& newSecret,
                                                              const AuditEntry& audit) = 0;

  // --- The audit trail of the administrator's changes ---
  // For a change made by an operation of its own (an account's); the id it got.
  virtual Result<std::int64_t> AddAudit(const AuditEntry& entry) = 0;
  // Newest first.
  virtual Result<std::vector<AuditRow>> ListAudit() = 0;

  // --- Tickets and sessions ---
  // Fails with an error of kind NotFound when the user has no such machine.
  virtual Status AddTicket(const std::string& codeHash, std::int64_t userId, std::int64_t machineId,
                           std::int64_t expiresAt) = 0;
  // One guarded statement spends the ticket (the user's own, unspent,
  // unexpired, for an active machine of the user) and the session is made in
  // the same transaction. Nothing when the ticket does not qualify.
  virtual Result<std::optional<RedeemResult>> RedeemTicket(const std::string& codeHash,
                                                           std::int64_t userId, std::int64_t now,
                                                           std::int64_t bindPort,
                                                           const std::string& clientAddr) = 0;
  // false when the user has no such session; ending an ended one is a success.
  virtual Result<bool> EndSession(std::int64_t userId, std::int64_t sessionId,
                                  std::int64_t now) = 0;
  // Newest first.
  virtual Result<std::vector<SessionRow>> ListSessions(bool activeOnly) = 0;
};

// The SQLite store in one database file, created 0600 when missing; the
// folder must exist. Applies the schema versions it lacks, in order, in one
// transaction; refuses a database newer than this program.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);

// The PostgreSQL store in the database a libpq connection string names
// ("host=/run/postgresql dbname=corvane" or "postgresql://user@host/db"),
// for several server instances on one database. Up to four connections serve
// concurrent calls; one the server dropped (a restart) is made again at its
// next use. Applies the schema versions it lacks, in order, in one
// transaction under an advisory lock, so instances starting together apply
// each once; refuses a database newer than this program. No error quotes the
// connection string.
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo);

}  // namespace corvane::server
