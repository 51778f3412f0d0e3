/*
 * Checks the Store interface from outside, running one suite of cases against both SQLite and
 * PostgreSQL and then a few cases that fit one engine alone. An Engine value holds the functions
 * that make, open and drop a place for data, and the StoreTest fixture calls them around each
 * case, so the shared cases don't know which database they run on. The PostgreSQL server is
 * started once, on first need, and shared through kPostgres; when it isn't installed, the cases
 * that need it are skipped. Times are passed in as fixed numbers, so expiry and ordering are
 * checked without a clock.
 */
#include "server/store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <thread>

#include "support/lib/postgres.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

using corvane::testing::PostgresServer;
using corvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The store takes the present time as an argument, so a fixed number of Unix milliseconds makes
// expiry exact: a token can be made to end at precisely the moment it is presented.
constexpr std::int64_t kNow = 1'700'000'000'000;
// One hour after kNow (3'600 seconds in milliseconds), the usual expiry of tokens and tickets that
// should still be live in a case.
constexpr std::int64_t kLater = kNow + 3'600'000;

// The PostgreSQL server of this test program: started by the first case
// that needs it, stopped at the program's end; each case works in a database
// of its own.
class Postgres : public ::testing::Environment {
 public:
  // Runs once, after the last case. The server was started on the folder in dir_, so it has to be
  // stopped before the folder goes.
  void TearDown() override {
    server_.reset();
    dir_.reset();
  }

  // The running server; an error of kind NotFound when PostgreSQL is not
  // installed (the case skips), any other when it could not start (the case
  // fails).
  Result<PostgresServer*> Server() {
    // Set before the attempt, so a failed start is remembered too: later cases get the stored
    // error at once instead of each trying to start the server again.
    if (!tried_) {
      tried_ = true;
      dir_.emplace();
      Result<std::unique_ptr<PostgresServer>> s = PostgresServer::Start(dir_->Str());
      if (s) {
        server_ = std::move(*s);
      } else {
        error_ = s.error();
      }
    }
    // The stored error keeps its kind, which is what lets SKIP_OR_FAIL_UNLESS tell a missing
    // installation (skip) from a server that would not start (fail) in every later case as well.
    if (!server_) return Fail(error_);
    return server_.get();
  }

  // A new, empty database: its name.
  Result<std::string> FreshDatabase() {
    Result<PostgresServer*> pg = Server();
    if (!pg) return Fail(pg.error());
    // The counter goes up before the name is made and never comes down, so the first database is
    // case_1 and a name isn't used twice in one run, even after its database was dropped or could
    // not be created.
    std::string name = "case_" + std::to_string(++databases_);
    if (Status st = (*pg)->CreateDatabase(name); !st) return Fail(st.error());
    return name;
  }

 private:
  bool tried_ = false;
  // Optional so that the folder is made by the first call of Server, and a run that needs no
  // PostgreSQL case makes none.
  std::optional<TempDir> dir_;
  std::unique_ptr<PostgresServer> server_;
  // Meaningful only once tried_ is set and server_ is still null.
  Error error_;
  int databases_ = 0;
};

// GoogleTest takes ownership of a registered environment and deletes it itself, so this pointer
// must not be deleted. It is set during static initialisation, before any case runs; the engines'
// functions read it only when called.
Postgres* const kPostgres =
    static_cast<Postgres*>(::testing::AddGlobalTestEnvironment(new Postgres));

// One storage engine under test: makes a fresh place for a case's data (a
// file or a database), opens the store kept there (opening it again reaches
// the same data) and lets the place go.
struct Engine {
  // Also the suffix of the case names, through the generator given to INSTANTIATE_TEST_SUITE_P, so
  // it may hold only letters, digits and underscores.
  std::string name;
  // An error of kind NotFound skips the case; any other fails it.
  std::function<Result<std::string>(const TempDir&)> fresh;
  std::function<Result<std::unique_ptr<Store>>(const std::string& place)> open;
  // Called after the fixture has closed its store on the place.
  std::function<void(const std::string& place)> drop;
  // Behind the store's back, with no store open: turns the data back into
  // the schema version before the audit trail was added.
  std::function<Status(const std::string& place)> withoutAuditTrail;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// Undoes the newest schema step by hand: drops its table and lowers user_version by one. With
// three versions the file goes from 3 to 2, so the next open applies version 3 alone. This holds
// as long as the audit trail is the last entry of the schema list; with a newer version after it,
// the number written here would no longer match the tables.
Status SqliteWithoutAuditTrail(const std::string& path) {
  sqlite3* db = nullptr;
  auto fail = [&] {
    // The message belongs to the connection, so it is read before the connection is closed.
    // sqlite3_open usually hands out a handle even when it fails, which is why this path closes it
    // too.
    Status st = Fail(sqlite3_errmsg(db));
    sqlite3_close(db);
    return st;
  };
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return fail();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK) return fail();
  const std::int64_t version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  // sqlite3_close refuses to close a connection that still has an unfinalized statement, so the
  // statement ends here, right after its value was read.
  sqlite3_finalize(st);
  const std::string sql =
      "DROP TABLE audit_log; PRAGMA user_version = " + std::to_string(version - 1);
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  sqlite3_close(db);
  return {};
}

// The place is just a path: nothing is created until OpenSqliteStore makes the file. Dropping does
// nothing because the file lies in the case's own TempDir.
Engine Sqlite() {
  return {"SQLite",
          [](const TempDir& dir) -> Result<std::string> { return dir.File("corvane.db"); },
          OpenSqliteStore, [](const std::string&) {}, SqliteWithoutAuditTrail};
}

// The place is a database name, not a connection string; the string is built from the running
// server at each open. The lambdas reach the server only when called, so building this value for
// the parameter list starts nothing.
Engine Postgresql() {
  return {"PostgreSQL", [](const TempDir&) { return kPostgres->FreshDatabase(); },
          [](const std::string& db) -> Result<std::unique_ptr<Store>> {
            Result<PostgresServer*> pg = kPostgres->Server();
            if (!pg) return Fail(pg.error());
            return OpenPostgresStore((*pg)->ConnInfo(db));
          },
          [](const std::string& db) {
            // The result is dropped on purpose with the cast: a database left behind at the end of
            // a case says nothing about the store under test.
            if (Result<PostgresServer*> pg = kPostgres->Server()) (void)(*pg)->DropDatabase(db);
          },
          [](const std::string& db) -> Status {
            Result<PostgresServer*> pg = kPostgres->Server();
            if (!pg) return Fail(pg.error());
            return (*pg)->Exec(
                db, "DROP TABLE audit_log; UPDATE schema_version SET version = version - 1");
          }};
}

// Unwraps a result, or records a failure and returns an empty T so that the case runs on: an
// optional comes back as nothing, a vector as empty, a number as 0. ADD_FAILURE is used because
// the fatal macros return without a value and can't stand in a function that returns one.
template <class T>
T Must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return T{};
  }
  return std::move(*r);
}

// The overload for operations that report only success or an error.
void Must(const Status& st) {
  if (!st) ADD_FAILURE() << st.error().Text();
}

// Makes both hashes from one tag, "access-a" and "refresh-a" for "a", so a case can name either
// half later. They are readable text because the store treats a hash as an opaque string. The two
// share one expiry. A tag that was stored can't be used for another pair, since hashes are unique
// in the database.
NewTokenPair Pair(const std::string& tag, std::int64_t expiresAt = kLater) {
  return {"access-" + tag, expiresAt, "refresh-" + tag, expiresAt};
}

// Skips the case when PostgreSQL is not installed, fails it when the server
// could not start or the database could not be made.
#define SKIP_OR_FAIL_UNLESS(place)                                                             \
  if (!(place)) {                                                                              \
    if ((place).error().Kind() == ErrorKind::NotFound) GTEST_SKIP() << (place).error().Text(); \
    FAIL() << (place).error().Text();                                                          \
  }

// Each case gets a place of its own, so ids, names and keys from one case can't collide with
// another's.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The macro returns from SetUp when there is no place, leaving place_ empty and store_ null.
  // GoogleTest then leaves out the body but still calls TearDown, which has to cope with that
  // state.
  void SetUp() override {
    Result<std::string> place = GetParam().fresh(dir_);
    SKIP_OR_FAIL_UNLESS(place);
    place_ = *place;
    store_ = Open();
  }
  void TearDown() override {
    // The store's connections are closed first: PostgreSQL ordinarily refuses to drop a database
    // that still has sessions.
    store_.reset();
    if (!place_.empty()) GetParam().drop(place_);
  }

  // A failure to open is recorded here and null returned, so a case that opens a store again
  // checks the pointer with ASSERT_TRUE before it goes on where a null would crash it.
  std::unique_ptr<Store> Open() {
    Result<std::unique_ptr<Store>> s = GetParam().open(place_);
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  void Reopen() {
    // The old store is closed before the new one opens, so what the case reads next comes from the
    // stored data and not from anything the old object held.
    store_.reset();
    store_ = Open();
  }

  // The password hash follows from the name ("hash-alice" for "alice"); cases that check or
  // replace a hash count on it.
  std::int64_t User(const std::string& name) {
    return Must(store_->AddUser(name, "hash-" + name, kNow));
  }
  // The values follow the field order of NewMachine by position, so a field added in the middle of
  // that struct must be added here too. The tag makes the key hash and the proxy name distinct,
  // which the schema demands of every machine.
  NewMachine Machine(std::int64_t user, const std::string& tag) {
    return {user,           "pc-" + tag,     "Windows 11",   "0.6.0", "key-" + tag,
            "proxy-" + tag, "secret-" + tag, "relay-" + tag, kNow};
  }
  MachineRow AddMachine(std::int64_t user, const std::string& tag) {
    return Must(store_->AddMachine(Machine(user, tag)));
  }
  // Asks at kNow, so a pair that expires at kNow already counts as dead here.
  std::optional<std::int64_t> TokenUser(const std::string& tag) {
    return Must(store_->AccessTokenUser("access-" + tag, kNow));
  }
  // Presents the refresh token of `tag` and offers the pair of `nextTag` as its successor. That
  // pair is stored only when the outcome is Rotated, which cases check by asking for its access
  // token afterwards.
  RefreshOutcome Rotate(const std::string& tag, const std::string& nextTag) {
    return Must(store_->RotateRefreshToken("refresh-" + tag, Pair(nextTag), kNow)).outcome;
  }
  // A ticket of the user's machine, redeemed: the session.
  SessionRow Connect(std::int64_t user, std::int64_t machine, const std::string& code,
                     std::int64_t at = kNow) {
    // The code must be new to the database, as ticket codes are unique there, and `at` must lie
    // before kLater or the ticket would have expired.
    Must(store_->AddTicket(code, user, machine, kLater));
    auto r = Must(store_->RedeemTicket(code, user, at, 40000, "203.0.113.7"));
    if (!r) ADD_FAILURE() << "ticket was not redeemed";
    return r ? r->session : SessionRow{};
  }
  // Passing false counts ended sessions as well as running ones.
  std::size_t SessionCount() { return Must(store_->ListSessions(false)).size(); }

  // Declared first and so destroyed last, after the store that may have its file in this folder.
  TempDir dir_;
  std::string place_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, TextIsStoredAndListedAsGiven) {
  // Each name would be damaged by a different shortcut: quotes by SQL built from strings, % and _
  // by a LIKE comparison, non-ASCII letters by a wrong encoding, outer spaces by trimming. The
  // name with a NUL is built with its length, 3 + 1 + 6 = 10 bytes, because a plain literal would
  // end at the NUL.
  const std::vector<std::string> names = {
      "Robert'); DROP TABLE users;--",
      "quote\" and back\\slash",
      "50%_off' OR '1'='1",
      "Zoë 名前",
      std::string("nul\0inside", 10),
      " padded ",
  };
  std::vector<std::int64_t> ids;
  for (const std::string& name : names) {
    ids.push_back(User(name));
    // The name is the machine's tag as well, so the same text also passes through the key hash,
    // proxy name, secret and relay token.
    MachineRow m = AddMachine(ids.back(), name);
    EXPECT_EQ(m.name, "pc-" + name);
    Must(store_->AddAudit({name, "user add " + name, kNow}));
  }
  // From here on the values are read by a newly opened store.
  Reopen();
  std::vector<OwnedMachine> owned = Must(store_->ListAllMachines());
  std::vector<AuditRow> trail = Must(store_->ListAudit());
  ASSERT_EQ(owned.size(), names.size());
  ASSERT_EQ(trail.size(), names.size());
  std::vector<UserRow> users = Must(store_->ListUsers());
  ASSERT_EQ(users.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(users[i].name, names[i]);
    EXPECT_EQ(users[i].passwordHash, "hash-" + names[i]);
    std::optional<UserRow> found = Must(store_->FindUser(names[i]));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->id, ids[i]);
    std::vector<MachineRow> machines = Must(store_->ListMachines(ids[i]));
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0].name, "pc-" + names[i]);
    EXPECT_EQ(machines[0].proxyName, "proxy-" + names[i]);
    EXPECT_EQ(owned[i], (OwnedMachine{machines[0], names[i]}));
    // The trail is newest first and the names are in the order added, so the index is turned
    // round: with six names, i = 0 reads trail[5]. All entries have the time kNow, so the order
    // rests on the one added last coming first.
    const AuditEntry& entry = trail[names.size() - 1 - i].entry;
    EXPECT_EQ(entry, (AuditEntry{names[i], "user add " + names[i], kNow}));
  }
  // None of these is a stored name, but each would find one under a looser comparison: the first
  // as injected SQL, the second as a wildcard, the third if case were ignored, the last if a
  // stored name were cut off at its NUL.
  for (const char* probe : {"' OR '1'='1", "%", "ROBERT'); DROP TABLE USERS;--", "nul"}) {
    EXPECT_FALSE(Must(store_->FindUser(probe))) << probe;
  }
}

TEST_P(StoreTest, TakenNamesAndKeysAreConflicts) {
  std::int64_t alice = User("alice");
  AddMachine(alice, "a");
  // Each of the two differs from machine "a" in everything unique but one value, so a refusal can
  // come from that value alone.
  NewMachine sameKey = Machine(alice, "b"), sameProxy = Machine(alice, "c");
  sameKey.keyHash = "key-a";
  sameProxy.proxyName = "proxy-a";
  // No account has this id, so the insert breaks the reference to users, not a uniqueness rule.
  NewMachine noOwner = Machine(alice + 100, "d");

  Result<std::int64_t> dupUser = store_->AddUser("alice", "x", kNow);
  ASSERT_FALSE(dupUser);
  EXPECT_EQ(dupUser.error().Kind(), ErrorKind::Conflict);
  EXPECT_THAT(dupUser.error().Text(), ::testing::StartsWith("storage: "));

  struct Case {
    const char* what;
    NewMachine m;
    bool conflict;
  };
  for (const Case& c : {Case{"same key", sameKey, true}, Case{"same proxy", sameProxy, true},
                        Case{"unknown user", noOwner, false}}) {
    Result<MachineRow> r = store_->AddMachine(c.m);
    ASSERT_FALSE(r) << c.what;
    // Compares two booleans: the taken key and proxy name must give Conflict, while the unknown
    // owner must fail with some other kind, so that a caller doesn't take it for a name clash.
    EXPECT_EQ(r.error().Kind() == ErrorKind::Conflict, c.conflict) << c.what;
  }
  // The three refused inserts left no row behind.
  EXPECT_EQ(Must(store_->ListMachines(alice)).size(), 1u);
}

// Two lower-case digits a byte: 'K' is 0x4b, so 0x4b >> 4 = 4 gives '4' and 0x4b & 15 = 11 gives
// 'b'. The loop variable is unsigned so that a byte above 127 can't become a negative index.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// An engine's own message may quote the row it refused; no error text may
// carry a stored secret, as it is or hex-encoded.
TEST_P(StoreTest, ErrorsQuoteNoStoredSecret) {
  std::int64_t alice = User("alice");
  NewMachine m = Machine(alice, "a");
  // These values are unlike any other text in the case, so finding one in an error message can
  // only mean that the message quoted it.
  m.keyHash = "keyhash-Zq7w";
  m.secretKey = "stcp-secret-Xw9p";
  m.relayToken = "relay-token-Vb4k";
  MachineRow row = Must(store_->AddMachine(m));
  Must(store_->AddTicket("ticket-code-Kp2m", alice, row.id, kLater));
  Must(store_->AddTokenFamily(alice, Pair("Rt5n"), kNow));
  const std::vector<std::string> secrets = {m.keyHash,     m.secretKey,        m.relayToken,
                                            "access-Rt5n", "ticket-code-Kp2m", "refresh-Rt5n"};

  struct Case {
    const char* what;
    std::function<Error(Store&)> fail;
    ErrorKind kind;
  };
  auto errorOf = [](const auto& r) { return r ? Error("no error") : r.error(); };
  const std::vector<Case> cases = {
      {"same key",
       [&](Store& s) {
         NewMachine again = m;
         // A fresh proxy name leaves the key hash as the one value that clashes.
         again.proxyName = "proxy-other";
         return errorOf(s.AddMachine(again));
       },
       ErrorKind::Conflict},
      {"status refused",
       [&](Store& s) { return errorOf(s.PatchMachine(alice, row.id, {}, "bogus")); },
       ErrorKind::Generic},
      {"same ticket code",
       [&](Store& s) { return errorOf(s.AddTicket("ticket-code-Kp2m", alice, row.id, kLater)); },
       ErrorKind::Conflict},
      {"same token", [&](Store& s) { return errorOf(s.AddTokenFamily(alice, Pair("Rt5n"), kNow)); },
       ErrorKind::Conflict},
  };
  for (const Case& c : cases) {
    Error e = c.fail(*store_);
    EXPECT_THAT(e.Text(), ::testing::StartsWith("storage: ")) << c.what;
    EXPECT_EQ(e.Kind(), c.kind) << c.what << ": " << e.Text();
    // Every error is searched for all six secrets, not just the one its call passed, since a
    // message that quotes a whole row would show its neighbours too.
    for (const std::string& secret : secrets) {
      EXPECT_THAT(e.Text(), Not(HasSubstr(secret))) << c.what;
      EXPECT_THAT(e.Text(), Not(HasSubstr(Hex(secret)))) << c.what;
    }
  }
}

TEST_P(StoreTest, PasswordHashIsReplacedOnlyWhileUnchanged) {
  std::int64_t alice = User("alice");
  // A stale old hash is a success that changes nothing: a rehash that lost the race to a password
  // change isn't an error for the sign-in.
  Must(store_->UpdatePasswordHash(alice, "stale", "rehash-1"));
  EXPECT_EQ(Must(store_->UserById(alice))->passwordHash, "hash-alice");
  Must(store_->UpdatePasswordHash(alice, "hash-alice", "rehash-2"));
  EXPECT_EQ(Must(store_->UserById(alice))->passwordHash, "rehash-2");
}

TEST_P(StoreTest, AccessTokenNamesItsLiveAccountOnly) {
  std::int64_t alice = User("alice");
  Must(store_->AddTokenFamily(alice, Pair("live"), kNow));
  // Expiry is exclusive: a token that ends at kNow is no longer valid at kNow.
  Must(store_->AddTokenFamily(alice, Pair("ends-now", kNow), kNow));
  EXPECT_EQ(TokenUser("live"), alice);
  EXPECT_EQ(TokenUser("ends-now"), std::nullopt);
  EXPECT_EQ(TokenUser("unknown"), std::nullopt);
  // A refresh token's hash must not pass as an access token, though both come from the same live
  // pair.
  EXPECT_EQ(Must(store_->AccessTokenUser("refresh-live", kNow)), std::nullopt);

  // A sign-in that passed its password check just before the account was
  // disabled still stores its pair; the pair must not work.
  Must(store_->SetDisabled("alice", true));
  Must(store_->AddTokenFamily(alice, Pair("late"), kNow));
  EXPECT_EQ(TokenUser("late"), std::nullopt);
}

TEST_P(StoreTest, RefreshRotatesOnceAndReuseRevokesTheFamily) {
  std::int64_t alice = User("alice");
  Must(store_->AddTokenFamily(alice, Pair("a"), kNow));
  Must(store_->AddTokenFamily(alice, Pair("other-device"), kNow));

  // Called directly rather than through Rotate, because the account id in the result is checked
  // too.
  RefreshResult first = Must(store_->RotateRefreshToken("refresh-a", Pair("a2"), kNow));
  EXPECT_EQ(first.outcome, RefreshOutcome::Rotated);
  EXPECT_EQ(first.userId, alice);
  EXPECT_EQ(TokenUser("a2"), alice);

  // "a" was spent by the rotation above, so presenting it again revokes the family. The second
  // repeat must still read Reused, not Rejected: being spent takes precedence over being revoked.
  EXPECT_EQ(Rotate("a", "a3"), RefreshOutcome::Reused);
  EXPECT_EQ(Rotate("a", "a4"), RefreshOutcome::Reused);
  // "a" and "a2" were stored and are revoked now; "a3" was offered with the reused token and must
  // not have been stored at all.
  for (const char* tag : {"a", "a2", "a3"}) EXPECT_EQ(TokenUser(tag), std::nullopt) << tag;
  // The refresh token of "a2" was never spent, only revoked with its family, hence Rejected and
  // not Reused.
  EXPECT_EQ(Rotate("a2", "a5"), RefreshOutcome::Rejected);

  // The second sign-in of the same account is a family of its own and keeps working, rotation
  // included.
  EXPECT_EQ(TokenUser("other-device"), alice);
  EXPECT_EQ(Rotate("other-device", "other-device2"), RefreshOutcome::Rotated);
}

TEST_P(StoreTest, RefreshThatDoesNotQualifyStoresNothing) {
  struct Case {
    const char* what;
    std::int64_t expiresAt;
    // Runs after the family "refresh-<name>" is stored; returns the refresh
    // token to present.
    std::function<std::string(Store&, std::int64_t, const std::string&)> before;
  };
  // For the cases that present the very token the loop stored.
  auto own = [](Store&, std::int64_t, const std::string& n) { return "refresh-" + n; };
  const std::vector<Case> cases = {
      {"unknown", kLater, [](Store&, std::int64_t, auto&) { return std::string("refresh-x"); }},
      {"expires now", kNow, own},
      {"revoked", kLater,
       [&](Store& s, std::int64_t u, auto& n) {
         Must(s.RevokeUserTokens(u));
         return own(s, u, n);
       }},
      {"account disabled", kLater,
       [](Store& s, std::int64_t u, const std::string& n) {
         Must(s.SetDisabled(n, true));
         // Stored after the disabling revoked the account's tokens, as by a
         // sign-in that passed its password check just before.
         Must(s.AddTokenFamily(u, Pair(n + "-late"), kNow));
         return "refresh-" + n + "-late";
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // An account for each case ("u0", "u1" and so on), so a revocation or disabling in one can't
    // influence the next.
    std::string tag = "u" + std::to_string(i);
    std::int64_t user = User(tag);
    Must(store_->AddTokenFamily(user, Pair(tag, c.expiresAt), kNow));
    std::string presented = c.before(*store_, user, tag);
    RefreshResult r = Must(store_->RotateRefreshToken(presented, Pair(tag + "-next"), kNow));
    EXPECT_EQ(r.outcome, RefreshOutcome::Rejected) << c.what;
    // The successor pair must be unusable as well; a rejected call that still stored it would have
    // handed out a working token.
    EXPECT_EQ(TokenUser(tag + "-next"), std::nullopt) << c.what;
  }
}

TEST_P(StoreTest, AccountChangesRevokeEveryTokenOfThatAccountOnly) {
  struct Case {
    const char* what;
    std::function<Result<bool>(Store&, std::int64_t, const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"password", [](Store& s, std::int64_t u, auto&) { return s.SetPassword(u, "new"); }},
      {"disable", [](Store& s, std::int64_t, auto& n) { return s.SetDisabled(n, true); }},
      {"disable and enable",
       [](Store& s, std::int64_t, auto& n) {
         // Enabling the account again must not bring the old tokens back, so the disabling has to
         // revoke them for good rather than merely hide them while the account is off.
         Must(s.SetDisabled(n, true));
         return s.SetDisabled(n, false);
       }},
      {"delete", [](Store& s, std::int64_t, auto& n) { return s.DeleteUser(n); }},
      {"revoke",
       [](Store& s, std::int64_t u, auto&) -> Result<bool> {
         // RevokeUserTokens returns a bare status; it is turned into the true that the other
         // changes give, so one loop can check them all.
         if (Status st = s.RevokeUserTokens(u); !st) return Fail(st.error());
         return true;
       }},
  };
  std::int64_t bystander = User("bystander");
  Must(store_->AddTokenFamily(bystander, Pair("bystander"), kNow));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string name = "victim" + std::to_string(i);
    std::int64_t victim = User(name);
    // Two families for each victim, to show that a change reaches all the account's sign-ins and
    // not just the latest.
    Must(store_->AddTokenFamily(victim, Pair(name + "-laptop"), kNow));
    Must(store_->AddTokenFamily(victim, Pair(name + "-phone"), kNow));
    EXPECT_TRUE(Must(cases[i].change(*store_, victim, name))) << cases[i].what;
    for (const std::string& device : {name + "-laptop", name + "-phone"}) {
      EXPECT_EQ(TokenUser(device), std::nullopt) << cases[i].what;
      // Rejected also covers the deleted account, whose tokens are gone and therefore unknown.
      EXPECT_EQ(Rotate(device, device + "-next"), RefreshOutcome::Rejected) << cases[i].what;
    }
  }
  // Checked after all five changes, so a statement that forgot to name its account would show
  // here.
  EXPECT_EQ(TokenUser("bystander"), bystander);

  // A missing account is an ordinary answer of false, not an error.
  EXPECT_FALSE(Must(store_->SetPassword(bystander + 1000, "x")));
  EXPECT_FALSE(Must(store_->SetDisabled("nobody", true)));
  EXPECT_FALSE(Must(store_->DeleteUser("nobody")));
}

TEST_P(StoreTest, MachineLifecycle) {
  std::int64_t alice = User("alice");
  MachineRow m = AddMachine(alice, "a");
  EXPECT_GT(m.id, 0);
  EXPECT_EQ(m.userId, alice);
  EXPECT_EQ(m.status, "active");
  EXPECT_EQ(m.configVersion, 1);
  EXPECT_EQ(m.createdAt, kNow);
  EXPECT_EQ(m.rdpAvailable, std::nullopt);
  EXPECT_EQ(m.lastSeenAt, std::nullopt);
  EXPECT_EQ(m.secretKey, "secret-a");
  EXPECT_EQ(m.relayToken, "relay-a");
  EXPECT_EQ(Must(store_->MachineByKey("key-a")), m);
  EXPECT_EQ(Must(store_->MachineByProxyName("proxy-a")), m);
  EXPECT_EQ(Must(store_->UserMachine(alice, m.id)), m);

  // Rises by one with each beat (kNow + 1, + 2, + 3), so a beat that wasn't recorded would show an
  // old time.
  std::int64_t t = kNow;
  // The last beat reports nothing and must replace the stored false by unknown; an update that
  // kept the old value for a missing one would fail here.
  for (std::optional<bool> rdp :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    std::optional<MachineRow> beat = Must(store_->RecordHeartbeat("key-a", ++t, "0.7.0", rdp));
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->lastSeenAt, t);
    EXPECT_EQ(beat->agentVersion, "0.7.0");
    EXPECT_EQ(beat->rdpAvailable, rdp);
    // The row a beat returns and the row read afterwards have to agree. In SQLite they come from
    // different SQL, a RETURNING list and a join.
    EXPECT_EQ(Must(store_->MachineByKey("key-a")), beat);
  }
  // An unknown key gives nothing, without an error.
  EXPECT_EQ(Must(store_->RecordHeartbeat("key-unknown", t, "0.7.0", true)), std::nullopt);

  std::optional<MachineRow> rotated = Must(store_->RotateSecret(alice, m.id, "secret-2"));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->secretKey, "secret-2");
  // Raised from 1 to 2 by the new secret.
  EXPECT_EQ(rotated->configVersion, 2);

  // An empty optional leaves its field alone: this call changes the name, the next one the status,
  // and each keeps what the other set.
  std::optional<MachineRow> renamed = Must(store_->PatchMachine(alice, m.id, "den", {}));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "den");
  EXPECT_EQ(renamed->status, "active");
  std::optional<MachineRow> revoked = Must(store_->PatchMachine(alice, m.id, {}, "revoked"));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->name, "den");
  EXPECT_EQ(revoked->status, "revoked");
  // The bad status is an error, and the read below shows that the row kept its earlier one.
  EXPECT_FALSE(store_->PatchMachine(alice, m.id, {}, "bogus"));
  EXPECT_EQ(Must(store_->UserMachine(alice, m.id))->status, "revoked");

  EXPECT_TRUE(Must(store_->DeleteMachine(alice, m.id)));
  EXPECT_FALSE(Must(store_->DeleteMachine(alice, m.id)));
  EXPECT_EQ(Must(store_->MachineByKey("key-a")), std::nullopt);
  EXPECT_EQ(Must(store_->MachineByProxyName("proxy-a")), std::nullopt);
}

// The administrator reaches every account's machine by its id. Each change
// and its audit entry are written together; a change that finds no machine
// records nothing.
TEST_P(StoreTest, AdministratorChangesAnyAccountsMachineWithItsAuditEntry) {
  std::int64_t alice = User("alice");
  std::int64_t bob = User("bob");
  MachineRow a = AddMachine(alice, "a");
  MachineRow b = AddMachine(bob, "b");
  // Machine b gets a beat first, so that the rows returned by the changes below are compared with
  // their last-beat values too, which SQLite keeps in a separate table. The row with the beat
  // becomes the base of the comparisons.
  std::optional<MachineRow> beat = Must(store_->RecordHeartbeat("key-b", kNow + 1, "0.7.0", true));
  ASSERT_TRUE(beat);
  b = *beat;
  EXPECT_EQ(Must(store_->ListAllMachines()), (std::vector<OwnedMachine>{{a, "alice"}, {b, "bob"}}));

  auto entry = [](const char* action, std::int64_t at) {
    return AuditEntry{"root (sudo: carol)", action, at};
  };
  // Copying the row and changing one field makes the comparison strict: disabling may alter the
  // status and nothing else, not even the configuration version.
  MachineRow revoked = b;
  revoked.status = "revoked";
  EXPECT_EQ(Must(store_->AdminSetMachineDisabled(b.id, true, entry("disable", kNow + 2))), revoked);
  EXPECT_EQ(Must(store_->MachineByProxyName("proxy-b")), revoked);
  // Enabling gives back exactly the row from before the disabling.
  EXPECT_EQ(Must(store_->AdminSetMachineDisabled(b.id, false, entry("enable", kNow + 3))), b);

  MachineRow rotated = b;
  rotated.secretKey = "secret-new";
  rotated.configVersion = b.configVersion + 1;
  EXPECT_EQ(Must(store_->AdminRotateSecret(b.id, "secret-new", entry("rotate", kNow + 4))),
            rotated);
  EXPECT_EQ(Must(store_->UserMachine(bob, b.id)), rotated);

  // As the owner's deletion: the machine's sessions stay in the trail.
  SessionRow session = Connect(alice, a.id, "code");
  EXPECT_TRUE(Must(store_->AdminDeleteMachine(a.id, entry("delete", kNow + 5))));
  EXPECT_EQ(Must(store_->UserMachine(alice, a.id)), std::nullopt);
  // Deleting the machine sets the session's reference to NULL, which reads as 0; the machine's
  // name in the session stays.
  session.machineId = 0;
  EXPECT_EQ(Must(store_->ListSessions(false)), std::vector<SessionRow>{session});

  // One id that existed until a moment ago and one that was never given out; both must behave the
  // same.
  for (std::int64_t missing : {a.id, b.id + 100}) {
    EXPECT_EQ(Must(store_->AdminSetMachineDisabled(missing, true, entry("x", kNow))), std::nullopt);
    EXPECT_EQ(Must(store_->AdminRotateSecret(missing, "x", entry("x", kNow))), std::nullopt);
    EXPECT_FALSE(Must(store_->AdminDeleteMachine(missing, entry("x", kNow))));
  }
  EXPECT_EQ(Must(store_->ListAllMachines()), (std::vector<OwnedMachine>{{rotated, "bob"}}));

  // Newest first; of entries made at one time, the one added last.
  Must(store_->AddAudit(entry("same time", kNow + 5)));
  // Added last but with the earliest time, so it has to be listed last: the order goes by time
  // first and by id only among equal times.
  Must(store_->AddAudit(entry("clock set back", kNow)));
  std::vector<AuditRow> trail = Must(store_->ListAudit());
  std::vector<AuditEntry> entries;
  for (const AuditRow& r : trail) entries.push_back(r.entry);
  EXPECT_EQ(entries,
            (std::vector<AuditEntry>{entry("same time", kNow + 5), entry("delete", kNow + 5),
                                     entry("rotate", kNow + 4), entry("enable", kNow + 3),
                                     entry("disable", kNow + 2), entry("clock set back", kNow)}));
  // Four changes and two direct entries. The six calls on missing machines passed entries of their
  // own, and none of those may be here.
  ASSERT_EQ(trail.size(), 6u);
  EXPECT_GT(trail[0].id, trail[1].id);
  // The last in the list has a higher id than the first, which shows that the ids follow the order
  // of adding and not the time.
  EXPECT_GT(trail[5].id, trail[0].id);
}

// A database from before the audit trail gains it when it is opened, and
// keeps everything else.
TEST_P(StoreTest, AnExistingDatabaseGainsTheAuditTrail) {
  std::int64_t alice = User("alice");
  MachineRow m = AddMachine(alice, "a");
  SessionRow session = Connect(alice, m.id, "code");
  // This entry is lost with the dropped table; the empty trail checked after the reopening shows
  // that the table was really made anew.
  Must(store_->AddAudit({"root", "user add alice", kNow}));
  store_.reset();
  Must(GetParam().withoutAuditTrail(place_));

  store_ = Open();
  ASSERT_TRUE(store_);
  EXPECT_EQ(Must(store_->FindUser("alice"))->id, alice);
  EXPECT_EQ(Must(store_->UserMachine(alice, m.id)), m);
  EXPECT_EQ(Must(store_->ListSessions(false)), std::vector<SessionRow>{session});
  EXPECT_EQ(Must(store_->ListAudit()), std::vector<AuditRow>{});
  // The trail must be usable, not just present: the change and its entry go through the new table
  // in one transaction.
  EXPECT_TRUE(Must(store_->AdminSetMachineDisabled(m.id, true, {"root", "disable", kNow})));
  EXPECT_EQ(Must(store_->ListAudit()).size(), 1u);
}

TEST_P(StoreTest, HeartbeatsRecordedTogetherKeepEachMachinesLatest) {
  std::int64_t alice = User("alice");
  MachineRow a = AddMachine(alice, "a");
  MachineRow b = AddMachine(alice, "b");
  // key-b comes twice and its later place in the list must win, with kNow + 4, "0.7.3" and an
  // unknown RDP state in place of true. key-gone belongs to no machine and must be skipped without
  // failing the beats around it.
  Must(store_->RecordHeartbeats({
      {"key-b", kNow + 1, "0.7.0", true},
      {"key-a", kNow + 2, "0.7.1", false},
      {"key-gone", kNow + 3, "0.7.2", true},
      {"key-b", kNow + 4, "0.7.3", std::nullopt},
  }));
  // An empty batch is a success.
  Must(store_->RecordHeartbeats({}));

  // Only what a heartbeat reports changes.
  auto beaten = [](MachineRow m, std::int64_t at, const char* version, std::optional<bool> rdp) {
    // Builds the expected row from the one before the beat, so a change to any other column would
    // be noticed.
    m.lastSeenAt = at;
    m.agentVersion = version;
    m.rdpAvailable = rdp;
    return m;
  };
  EXPECT_EQ(Must(store_->MachineByKey("key-a")), beaten(a, kNow + 2, "0.7.1", false));
  EXPECT_EQ(Must(store_->MachineByKey("key-b")), beaten(b, kNow + 4, "0.7.3", std::nullopt));
  // The beat for key-gone created no machine.
  EXPECT_EQ(Must(store_->ListMachines(alice)).size(), 2u);
}

TEST_P(StoreTest, AnotherAccountsMachineAndSessionAreMissing) {
  std::int64_t owner = User("owner");
  std::int64_t intruder = User("intruder");
  MachineRow m = AddMachine(owner, "a");
  SessionRow session = Connect(owner, m.id, "code-1");
  // A second ticket, left unspent, for the intruder to try.
  Must(store_->AddTicket("code-2", owner, m.id, kLater));

  struct Case {
    const char* what;
    std::function<bool(Store&)> reportsMissing;
  };
  // The cases run in this order on one store, and each attempt must leave the owner's data as it
  // was, since the checks after the loop compare it all at once.
  const std::vector<Case> cases = {
      {"list", [&](Store& s) { return Must(s.ListMachines(intruder)).empty(); }},
      {"get", [&](Store& s) { return !Must(s.UserMachine(intruder, m.id)); }},
      {"patch", [&](Store& s) { return !Must(s.PatchMachine(intruder, m.id, "x", "revoked")); }},
      {"rotate", [&](Store& s) { return !Must(s.RotateSecret(intruder, m.id, "stolen")); }},
      {"delete", [&](Store& s) { return !Must(s.DeleteMachine(intruder, m.id)); }},
      {"ticket",
       [&](Store& s) {
         Status st = s.AddTicket("code-3", intruder, m.id, kLater);
         return !st && st.error().Kind() == ErrorKind::NotFound;
       }},
      {"redeem", [&](Store& s) { return !Must(s.RedeemTicket("code-2", intruder, kNow, 1, "x")); }},
      {"end session", [&](Store& s) { return !Must(s.EndSession(intruder, session.id, kNow)); }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.reportsMissing(*store_)) << c.what;

  // Equality of the whole row covers the patch, the new secret and the deletion that were refused.
  EXPECT_EQ(Must(store_->UserMachine(owner, m.id)), m);
  EXPECT_EQ(Must(store_->ListSessions(true)), std::vector<SessionRow>{session});
  // The owner can still redeem the ticket, so the intruder's failed attempt didn't spend it. This
  // comes last because it adds a session.
  EXPECT_TRUE(Must(store_->RedeemTicket("code-2", owner, kNow, 1, "x")));
}

TEST_P(StoreTest, RedeemMakesOneSessionFromTheTicket) {
  std::int64_t alice = User("alice");
  MachineRow m = AddMachine(alice, "a");
  Must(store_->AddTicket("code", alice, m.id, kLater));

  // The time passed here becomes the session's start, which is why it differs from the kNow used
  // for the other rows.
  std::optional<RedeemResult> r =
      Must(store_->RedeemTicket("code", alice, kNow + 5, 40001, "198.51.100.4:5555"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->machine, m);
  const SessionRow& s = r->session;
  EXPECT_GT(s.id, 0);
  EXPECT_EQ(s.userId, alice);
  EXPECT_EQ(s.userName, "alice");
  EXPECT_EQ(s.machineId, m.id);
  EXPECT_EQ(s.machineName, "pc-a");
  EXPECT_EQ(s.bindPort, 40001);
  EXPECT_EQ(s.clientAddr, "198.51.100.4:5555");
  EXPECT_EQ(s.startedAt, kNow + 5);
  EXPECT_EQ(s.endedAt, std::nullopt);
  EXPECT_EQ(Must(store_->ListSessions(true)), std::vector<SessionRow>{s});

  // The ticket is spent, so the second try gives nothing, although its time still lies before the
  // expiry.
  EXPECT_FALSE(Must(store_->RedeemTicket("code", alice, kNow + 6, 40002, "x")));
  EXPECT_EQ(SessionCount(), 1u);
}

TEST_P(StoreTest, TicketsThatDoNotQualifyRedeemNothing) {
  struct Case {
    const char* what;
    std::int64_t expiresAt;
    // Runs before the redeem; returns the account that presents the code.
    std::function<std::int64_t(Store&, std::int64_t owner, std::int64_t machine,
                               const std::string& ownerName)>
        before;
    std::string presented;  // empty: the ticket's own code
  };
  // A real, enabled account, so its attempt can be refused only because the ticket isn't its own.
  std::int64_t stranger = User("stranger");
  auto owner = [](Store&, std::int64_t u, std::int64_t, auto&) { return u; };
  const std::vector<Case> cases = {
      {"unknown code", kLater, owner, "code-nobody"},
      {"expires now", kNow, owner, ""},
      {"spent", kLater,
       [](Store& s, std::int64_t u, std::int64_t, auto& n) {
         // This case makes a session itself while it sets things up, so the loop counts sessions
         // after `before` has run, not at its start.
         EXPECT_TRUE(Must(s.RedeemTicket("code-" + n, u, kNow, 1, "x")));
         return u;
       },
       ""},
      {"another account's", kLater,
       [&](Store&, std::int64_t, std::int64_t, auto&) { return stranger; }, ""},
      {"revoked machine", kLater,
       [](Store& s, std::int64_t u, std::int64_t m, auto&) {
         EXPECT_TRUE(Must(s.PatchMachine(u, m, {}, "revoked")));
         return u;
       },
       ""},
      {"account disabled", kLater,
       [](Store& s, std::int64_t u, std::int64_t, auto& n) {
         EXPECT_TRUE(Must(s.SetDisabled(n, true)));
         return u;
       },
       ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string name = "u" + std::to_string(i);
    std::int64_t user = User(name);
    MachineRow m = AddMachine(user, name);
    Must(store_->AddTicket("code-" + name, user, m.id, c.expiresAt));
    std::int64_t presenter = c.before(*store_, user, m.id, name);
    std::size_t sessions = SessionCount();
    std::string code = c.presented.empty() ? "code-" + name : c.presented;
    EXPECT_FALSE(Must(store_->RedeemTicket(code, presenter, kNow, 2, "y"))) << c.what;
    // A ticket that doesn't qualify must leave no session behind, even if the call correctly
    // reports nothing.
    EXPECT_EQ(SessionCount(), sessions) << c.what;
  }
}

// Two store objects on one database stand for two server processes.
TEST_P(StoreTest, OneTimeThingsHaveExactlyOneWinnerUnderContention) {
  std::unique_ptr<Store> second = Open();
  ASSERT_TRUE(second);
  std::int64_t alice = User("alice");
  MachineRow m = AddMachine(alice, "a");
  Must(store_->AddTicket("code", alice, m.id, kLater));
  Must(store_->AddTokenFamily(alice, Pair("a"), kNow));

  // Eight threads, four on each store: even numbers use the first, odd ones the second. They
  // compete both inside one store and between two.
  constexpr int kThreads = 8;
  std::atomic<int> redeemed = 0, rotated = 0, reused = 0, failed = 0;
  std::atomic<bool> go = false;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    Store* s = i % 2 == 0 ? store_.get() : second.get();
    // Threads wait for `go` so that all of them exist before the first call; otherwise an early
    // thread could finish before the last was started, and there would be little contention.
    threads.emplace_back([&, s, i] {
      while (!go) std::this_thread::yield();
      auto r = s->RedeemTicket("code", alice, kNow, 40000 + i, "x");
      if (!r) ++failed;
      if (r && *r) ++redeemed;
      // Each thread offers a pair of its own, because equal hashes would fail as a conflict and be
      // counted as errors.
      auto t = s->RotateRefreshToken("refresh-a", Pair("next" + std::to_string(i)), kNow);
      if (!t) ++failed;
      if (t && t->outcome == RefreshOutcome::Rotated) ++rotated;
      if (t && t->outcome == RefreshOutcome::Reused) ++reused;
    });
  }
  go = true;
  // Destroying a jthread joins it, so after this line the counters are final. It must come after
  // `go` is set, or the join would wait for ever.
  threads.clear();
  // Losing a race is an answer, not an error: a database that is busy or locked for a moment must
  // not fail a call.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(redeemed.load(), 1);
  EXPECT_EQ(rotated.load(), 1);
  // One thread rotates the token and the other seven find it spent: 8 - 1 = 7.
  EXPECT_EQ(reused.load(), kThreads - 1);
  EXPECT_EQ(SessionCount(), 1u);
}

TEST_P(StoreTest, SessionsEndOnceAndListNewestFirst) {
  std::int64_t alice = User("alice");
  MachineRow m = AddMachine(alice, "a");
  SessionRow s1 = Connect(alice, m.id, "c1", kNow + 1);
  SessionRow s2 = Connect(alice, m.id, "c2", kNow + 2);
  SessionRow s3 = Connect(alice, m.id, "c3", kNow + 3);

  EXPECT_TRUE(Must(store_->EndSession(alice, s2.id, kNow + 10)));
  // Ending an ended session succeeds, but the first time stays: the list below still shows kNow +
  // 10, not kNow + 20.
  EXPECT_TRUE(Must(store_->EndSession(alice, s2.id, kNow + 20)));
  EXPECT_FALSE(Must(store_->EndSession(alice, s3.id + 100, kNow)));

  auto ids = [](const std::vector<SessionRow>& rows) {
    std::vector<std::int64_t> out;
    for (const SessionRow& r : rows) out.push_back(r.id);
    return out;
  };
  std::vector<SessionRow> all = Must(store_->ListSessions(false));
  // All three are listed, the ended one included, latest start first.
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{s3.id, s2.id, s1.id}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].endedAt, kNow + 10);
  EXPECT_EQ(ids(Must(store_->ListSessions(true))), (std::vector<std::int64_t>{s3.id, s1.id}));
}

TEST_P(StoreTest, DeletingAnAccountKeepsItsSessionsUnderItsName) {
  std::int64_t alice = User("alice");
  MachineRow m = AddMachine(alice, "a");
  SessionRow session = Connect(alice, m.id, "code-1");
  Must(store_->AddTicket("code-2", alice, m.id, kLater));
  Must(store_->AddTokenFamily(alice, Pair("a"), kNow));

  EXPECT_TRUE(Must(store_->DeleteUser("alice")));
  EXPECT_FALSE(Must(store_->FindUser("alice")));
  EXPECT_FALSE(Must(store_->MachineByKey("key-a")));
  EXPECT_EQ(TokenUser("a"), std::nullopt);

  SessionRow kept = session;
  // Both references were set to NULL by the deletion and read as 0, while the names in the session
  // are unchanged.
  kept.userId = 0;
  kept.machineId = 0;
  EXPECT_EQ(Must(store_->ListSessions(false)), std::vector<SessionRow>{kept});

  // The machine's key, proxy name and the ticket's code are free again: their
  // rows are gone, and the new account does not take the old one's id.
  std::int64_t again = User("alice");
  EXPECT_NE(again, alice);
  MachineRow m2 = AddMachine(again, "a");
  EXPECT_NE(m2.id, m.id);
  Must(store_->AddTicket("code-2", again, m2.id, kLater));
}

TEST_P(StoreTest, ReopenKeepsEverything) {
  std::int64_t alice = User("alice");
  MachineRow m = AddMachine(alice, "a");
  std::optional<MachineRow> beat = Must(store_->RecordHeartbeat("key-a", kNow + 1, "0.7.0", false));
  ASSERT_TRUE(beat);
  m = *beat;
  SessionRow session = Connect(alice, m.id, "code");
  Must(store_->AddTokenFamily(alice, Pair("a"), kNow));
  EXPECT_EQ(Rotate("a", "a2"), RefreshOutcome::Rotated);
  // Taken before the reopening, to be compared with what the new store reads.
  std::vector<UserRow> users = Must(store_->ListUsers());

  Reopen();
  ASSERT_TRUE(store_);
  EXPECT_EQ(Must(store_->ListUsers()), users);
  EXPECT_EQ(Must(store_->MachineByKey("key-a")), m);
  EXPECT_EQ(Must(store_->ListSessions(true)), std::vector<SessionRow>{session});
  EXPECT_EQ(TokenUser("a2"), alice);
  // The ticket was spent by Connect before the reopening, so being spent has to be stored and not
  // just remembered. The next line asks the same of the rotated refresh token.
  EXPECT_FALSE(Must(store_->RedeemTicket("code", alice, kNow, 1, "x")));
  EXPECT_EQ(Rotate("a", "a3"), RefreshOutcome::Reused);
}

// Runs every StoreTest case once for each engine. The values are built when the tests are
// registered, which touches no database; a server is started only once a PostgreSQL case runs.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Sqlite(), Postgresql()),
                         [](const auto& info) { return info.param.name; });

// --- What only the SQLite file has ---

mode_t ModeOf(const std::string& path) {
  // lstat doesn't follow a symbolic link, so the mode is that of the path itself. The mask keeps
  // the permission bits with setuid, setgid and sticky, and drops the file type. A missing file
  // gives 0, which can't equal the mode the case expects.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SqliteStore, FilesAreTheOwnersOnly) {
  TempDir dir;
  std::string path = dir.File("corvane.db");
  // Under this umask a file created with 0666 would come out as 0644, readable by others. A
  // stricter one inherited from the environment, such as 077, would hide a missing restriction.
  mode_t old = ::umask(022);
  Result<std::unique_ptr<Store>> s = OpenSqliteStore(path);
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Text();
  // The store is still open for the checks below; SQLite normally removes the -wal file when the
  // last connection closes.
  Must((*s)->AddUser("alice", "h", kNow));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
}

TEST(SqliteStore, NewerSchemaIsRefused) {
  TempDir dir;
  std::string path = dir.File("corvane.db");
  // The store is a temporary that closes at the end of this statement, leaving a file at the
  // program's current version.
  ASSERT_TRUE(OpenSqliteStore(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Read from the file instead of written out here, so a new schema version needs no change to
  // this case. The text is copied before the statement is finalized.
  std::string current = std::to_string(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 999", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  Result<std::unique_ptr<Store>> s = OpenSqliteStore(path);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("storage: "));
  EXPECT_THAT(s.error().Text(), HasSubstr("version 999"));
  // The message has to name both versions, the file's and the program's.
  EXPECT_THAT(s.error().Text(), HasSubstr("program's " + current));
}

// A database of the first schema, where the last beat was kept in the
// machine's own row: opened by this program, every machine keeps what it last
// reported, and beats go on.
TEST(SqliteStore, MachinesKeepTheirLastBeatAcrossTheSchemaChange) {
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Just the parts of the first schema that the later steps and this case need. The machines
  // differ in their beat: one complete, one with the RDP state unknown, one that never reported.
  // user_version = 1 makes the open apply versions 2 and 3.
  ASSERT_EQ(sqlite3_exec(db, R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL)
  STRICT;
CREATE TABLE machines (id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE, name TEXT NOT NULL,
  os_info TEXT NOT NULL, agent_version TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  rdp_available INTEGER CHECK (rdp_available IN (0, 1)), last_seen_at INTEGER,
  config_version INTEGER NOT NULL, created_at INTEGER NOT NULL, key_hash TEXT NOT NULL UNIQUE,
  proxy_name TEXT NOT NULL UNIQUE, secret_key TEXT NOT NULL, relay_token TEXT NOT NULL) STRICT;
INSERT INTO users VALUES (1, 'alice', 'h', 0, 1);
INSERT INTO machines VALUES
  (1, 1, 'seen', 'Windows 11', '0.6.2', 'active', 1, 1700, 3, 1, 'key-seen', 'p1', 's1', 'r1'),
  (2, 1, 'unsure', 'Windows 11', '0.6.1', 'active', NULL, 1600, 1, 1, 'key-unsure', 'p2', 's2',
   'r2'),
  (3, 1, 'never', 'Windows 10', '0.6.0', 'revoked', NULL, NULL, 1, 1, 'key-never', 'p3', 's3',
   'r3');
PRAGMA user_version = 1;
)sql",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  Result<std::unique_ptr<Store>> s = OpenSqliteStore(path);
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<MachineRow> rows = Must((*s)->ListMachines(1));
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    std::string version;
    std::optional<bool> rdp;
    std::optional<std::int64_t> seen;
  };
  // In the order the machines were inserted. The third has no last_seen_at, so the schema step
  // gives it no row in machine_beats; its version, 0.6.0, is then read from the machine itself.
  const Want want[] = {
      {"0.6.2", true, 1700}, {"0.6.1", std::nullopt, 1600}, {"0.6.0", std::nullopt, std::nullopt}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].agentVersion, want[i].version) << rows[i].name;
    EXPECT_EQ(rows[i].rdpAvailable, want[i].rdp) << rows[i].name;
    EXPECT_EQ(rows[i].lastSeenAt, want[i].seen) << rows[i].name;
  }
  EXPECT_EQ(rows[0].configVersion, 3);
  EXPECT_EQ(rows[2].status, "revoked");

  // The first beat of a machine without a beat row, so it is inserted rather than updated. The
  // machine is revoked, which doesn't stop a beat from being recorded.
  Must((*s)->RecordHeartbeats({{"key-never", 1800, "0.7.0", false}}));
  MachineRow never = Must((*s)->MachineByKey("key-never")).value();
  EXPECT_EQ(never.lastSeenAt, 1800);
  EXPECT_EQ(never.agentVersion, "0.7.0");
}

TEST(SqliteStore, PlantedPathsAreRefusedUntouched) {
  struct Case {
    const char* what;
    // Prepares the folder; returns the file that must stay as it was.
    std::function<std::string(const TempDir&, const std::string& dbPath)> plant;
    const char* contents;  // nullptr: the file must not come to exist
  };
  // In all three cases something already exists at the path, so CreatePrivateFile gets EEXIST,
  // which it takes as success. The refusal therefore has to come from the steps after it, when the
  // connection opens or the schema is read.
  const std::vector<Case> cases = {
      {"link to a file",
       [](const TempDir& d, const std::string& db) {
         corvane::testing::WriteFile(d.File("victim"), "precious");
         std::filesystem::create_symlink(d.File("victim"), db);
         return d.File("victim");
       },
       "precious"},
      {"dangling link",
       [](const TempDir& d, const std::string& db) {
         std::filesystem::create_symlink(d.File("made-by-link"), db);
         return d.File("made-by-link");
       },
       nullptr},
      {"not a database",
       [](const TempDir&, const std::string& db) {
         corvane::testing::WriteFile(db, "just some text, long enough to fill a header...");
         return db;
       },
       "just some text, long enough to fill a header..."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string db = dir.File("corvane.db");
    // For the links this is their target, not the database path: a store that followed a link
    // would write to the target or create it.
    std::string watched = c.plant(dir, db);
    EXPECT_FALSE(OpenSqliteStore(db)) << c.what;
    if (c.contents == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(watched)) << c.what;
    } else {
      EXPECT_EQ(corvane::testing::ReadFile(watched), c.contents) << c.what;
    }
  }
}

// --- What only PostgreSQL has ---

// A libpq session of the test's own, reaching behind the store's back.
class RawSession {
 public:
  // PQconnectdb returns an object even when it can't connect; the message is read from it, and it
  // must be freed with PQfinish all the same.
  explicit RawSession(const std::string& conninfo)
      : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_.get());
  }

  // The first column of the first row as text ("" when there is none); a
  // failure is the test's.
  std::string Value(const std::string& sql) {
    // Runs commands as well as queries and waits for the end, so a statement that blocks on a lock
    // must go through Send instead.
    PgResult r(PQexec(conn_.get(), sql.c_str()), &PQclear);
    return Read(r.get(), sql);
  }

  // Sends a statement without waiting for its end; Finish waits for it.
  void Send(const std::string& sql) {
    // Finish has to follow before the next Value on this session: PQexec would otherwise wait for
    // the sent statement and throw its result away.
    if (PQsendQuery(conn_.get(), sql.c_str()) != 1) ADD_FAILURE() << PQerrorMessage(conn_.get());
  }
  // true when the statement sent succeeded.
  bool Finish() {
    bool ok = true;
    // libpq is ready for another command only after PQgetResult has returned null, so the loop
    // reads on even after a failure.
    while (PGresult* raw = PQgetResult(conn_.get())) {
      PgResult r(raw, &PQclear);
      ExecStatusType st = PQresultStatus(r.get());
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ok = false;
    }
    return ok;
  }

 private:
  using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

  std::string Read(PGresult* r, const std::string& sql) {
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
      return "";
    }
    if (PQntuples(r) == 0 || PQnfields(r) == 0) return "";
    // Copied into the returned string before the caller frees the result that owns the text.
    return PQgetvalue(r, 0, 0);
  }

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

class PostgresStoreTest : public ::testing::Test {
 protected:
  // Asks for the server first, since pg_ is needed later and its absence decides on skipping. Once
  // the server runs, failing to make a database is a plain failure.
  void SetUp() override {
    Result<PostgresServer*> pg = kPostgres->Server();
    SKIP_OR_FAIL_UNLESS(pg);
    pg_ = *pg;
    Result<std::string> db = kPostgres->FreshDatabase();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  void TearDown() override {
    // When SetUp was skipped, db_ is empty and pg_ null, so the check also guards the pointer.
    // Stores and raw sessions are locals of the case and closed by now.
    if (!db_.empty()) (void)pg_->DropDatabase(db_);
  }

  std::string ConnInfo() const { return pg_->ConnInfo(db_); }
  std::unique_ptr<Store> Open() {
    Result<std::unique_ptr<Store>> s = OpenPostgresStore(ConnInfo());
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  // Sessions of the store's on this database (the raw one asking excluded).
  int StoreSessions(RawSession& raw) {
    // Counts every session on the database except the asking one, so no second raw session may be
    // open while a case uses it.
    return std::stoi(
        raw.Value("SELECT count(*) FROM pg_stat_activity"
                  " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  }

  PostgresServer* pg_ = nullptr;
  std::string db_;
};

TEST_F(PostgresStoreTest, NewerSchemaIsRefused) {
  // Opens and closes at once, which leaves the current schema in the database.
  ASSERT_TRUE(Open());
  RawSession raw(ConnInfo());
  std::string current = raw.Value("SELECT version FROM schema_version");
  ASSERT_THAT(current, ::testing::MatchesRegex("[0-9]+"));
  raw.Value("UPDATE schema_version SET version = 999");

  Result<std::unique_ptr<Store>> s = OpenPostgresStore(ConnInfo());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), ::testing::StartsWith("storage: "));
  EXPECT_THAT(s.error().Text(), HasSubstr("version 999"));
  EXPECT_THAT(s.error().Text(), HasSubstr("program's " + current));
}

// Server instances started together on an empty database: each version is
// applied once, and every instance opens.
TEST_F(PostgresStoreTest, InstancesStartingTogetherMigrateOnce) {
  constexpr int kInstances = 8;
  // Sized before the threads start; each thread writes only to its own index, so the vectors need
  // no lock.
  std::vector<std::unique_ptr<Store>> stores(kInstances);
  std::vector<std::string> errors(kInstances);
  std::atomic<bool> go = false;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        Result<std::unique_ptr<Store>> s = OpenPostgresStore(ConnInfo());
        if (s) {
          stores[i] = std::move(*s);
        } else {
          errors[i] = s.error().Text();
        }
      });
    }
    // Must be set inside the block: at its end the threads are joined, and they would spin for
    // ever without it. After the block both vectors can be read without a race.
    go = true;
  }
  for (int i = 0; i < kInstances; ++i) ASSERT_TRUE(stores[i]) << errors[i];
  RawSession raw(ConnInfo());
  // A version recorded by two instances could show as a second row.
  EXPECT_EQ(raw.Value("SELECT count(*) FROM schema_version"), "1");
  std::int64_t alice = Must(stores[0]->AddUser("alice", "h", kNow));
  // The first and last instance see the same data.
  EXPECT_EQ(Must(stores[kInstances - 1]->FindUser("alice"))->id, alice);
}

// Many threads share a few sessions; a restart of the server cuts every one
// of them, and each is made again at its next use instead of failing a call.
TEST_F(PostgresStoreTest, FewSessionsServeManyThreadsAndOutliveARestart) {
  std::unique_ptr<Store> store = Open();
  ASSERT_TRUE(store);
  std::int64_t alice = Must(store->AddUser("alice", "h", kNow));
  // Runs `calls` lookups on each of `threads` threads and returns how many failed. A call that
  // succeeds but finds no account counts as failed too.
  auto hammer = [&](int threads, int calls) {
    std::atomic<int> failed = 0;
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < calls; ++i) {
          auto r = store->UserById(alice);
          if (!r || !*r) ++failed;
          if (!r) ADD_FAILURE() << r.error().Text();
        }
      });
    }
    // Joins the workers, so the count is complete when it is read.
    workers.clear();
    return failed.load();
  };

  EXPECT_EQ(hammer(8, 50), 0);
  {
    RawSession raw(ConnInfo());
    int sessions = StoreSessions(raw);
    // At least two sessions show that calls were served side by side, at most four that 8 threads
    // share them instead of having one each. The raw session is closed at the end of this block,
    // before the restart.
    EXPECT_GE(sessions, 2);
    EXPECT_LE(sessions, 4);
  }
  ASSERT_TRUE(pg_->Restart());
  EXPECT_EQ(hammer(8, 10), 0);
  // A write after the restart as well; the higher id shows that the earlier account still counts.
  EXPECT_GT(Must(store->AddUser("bob", "h", kNow)), alice);
}

// An account deleted while another transaction holds its ticket and waits
// for the account's row: the server aborts one of the two to break the
// deadlock, and the store runs its own again instead of failing the call.
TEST_F(PostgresStoreTest, ADeadlockedOperationIsRunAgain) {
  std::unique_ptr<Store> store = Open();
  ASSERT_TRUE(store);
  std::int64_t alice = Must(store->AddUser("alice", "h", kNow));
  MachineRow m = Must(store->AddMachine({alice, "pc", "os", "1", "key", "proxy", "s", "r", kNow}));
  Must(store->AddTicket("code", alice, m.id, kLater));
  Must(store->AddTokenFamily(alice, Pair("a"), kNow));

  // Three sessions with a part each: the gate holds the deletion back, the holder forms the
  // deadlock with it, and the watcher looks on without taking part.
  RawSession gate(ConnInfo()), holder(ConnInfo()), watcher(ConnInfo());
  // Polls until exactly this many sessions on the database wait for a lock, so the steps below
  // follow the real state of the server and not a delay.
  auto waiting = [&](int sessions) {
    return corvane::testing::Eventually([&] {
      return watcher.Value(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                 " AND wait_event_type = 'Lock'") == std::to_string(sessions);
    });
  };
  // The holder never looks for a deadlock itself, so the server breaks the
  // one below by aborting the store's transaction, however slow this machine.
  holder.Value("SET deadlock_timeout = '10min'");
  holder.Value("BEGIN");
  // The holder owns the ticket's row from here until its COMMIT.
  holder.Value("SELECT id FROM tickets FOR UPDATE");
  gate.Value("BEGIN");
  // Locks the token family, which the cascade of the deletion reaches first.
  gate.Value("SELECT id FROM token_families FOR UPDATE");

  // Empty until the thread has stored its result; read only after the join.
  std::optional<Result<bool>> deleted;
  std::jthread deleter([&] { deleted = store->DeleteUser("alice"); });
  // The deletion holds the account's row; its cascade waits at the gate
  // (the token families come before the machines and tickets).
  ASSERT_TRUE(waiting(1));
  // The new session refers to the account, so PostgreSQL must lock the account's row to check the
  // reference, and the deletion holds that row. Sent without waiting, since Value would block this
  // thread before it could open the gate.
  holder.Send(
      "INSERT INTO sessions (user_id, user_name, machine_id, machine_name, bind_port,"
      " client_addr, started_at) VALUES (" +
      std::to_string(alice) + ", 'alice', " + std::to_string(m.id) + ", 'pc', 1, 'x', 1)");
  ASSERT_TRUE(waiting(2)) << "the holder waits for the account's row";
  // Past the gate the deletion needs the holder's ticket: each waits for the
  // other.
  gate.Value("COMMIT");
  EXPECT_TRUE(holder.Finish()) << "the holder, not the deletion, was aborted";
  // Releases the ticket, so the deletion that runs again can get through, and makes the new
  // session visible to it.
  holder.Value("COMMIT");
  deleter.join();
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(*deleted) << deleted->error().Text();
  EXPECT_TRUE(**deleted);
  EXPECT_FALSE(Must(store->FindUser("alice")));
  std::vector<SessionRow> sessions = Must(store->ListSessions(false));
  ASSERT_EQ(sessions.size(), 1u);
  // The second run found the session the holder had committed meanwhile and cleared its account
  // reference, while the name stayed.
  EXPECT_EQ(sessions[0].userId, 0);
  EXPECT_EQ(sessions[0].userName, "alice");
}

TEST_F(PostgresStoreTest, ErrorsNeverQuoteTheConnectionString) {
  const std::string secret = "pw-Hq8sLx";
  struct Case {
    const char* what;
    std::string conninfo;
  };
  // In the last three cases the secret stands where libpq expects a keyword or a parameter name,
  // which its own messages tend to quote. The first two carry it as an ordinary password and fail
  // later, at the connection.
  const std::vector<Case> cases = {
      {"unknown database", pg_->ConnInfo("no_such_database") + " password=" + secret},
      {"no server", "host=/nonexistent-corvane dbname=x password=" + secret},
      {"unknown keyword", "host=/tmp password=" + secret + " " + secret + "=1"},
      {"no value", "host=/tmp password=x " + secret},
      {"URI with an unknown parameter",
       "postgresql://corvane:" + secret + "@/db?host=/tmp&" + secret + "=1"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Store>> s = OpenPostgresStore(c.conninfo);
    ASSERT_FALSE(s) << c.what;
    EXPECT_THAT(s.error().Text(), ::testing::StartsWith("storage: open: ")) << c.what;
    EXPECT_THAT(s.error().Text(), Not(HasSubstr(secret))) << c.what << ": " << s.error().Text();
  }
}

}  // namespace
}  // namespace corvane::server
