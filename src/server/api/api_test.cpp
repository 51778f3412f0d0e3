// The server's operations through the real HTTP client the agent and the
// console use, on a real SQLite database: the clients' whole life cycle, and
// tables of what an attacker would try.

#include "server/api/api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/frpccheck/frpccheck.hpp"
#include "common/keys/keys.hpp"
#include "platform/net/http_client.hpp"
#include "server/accounts/password.hpp"
#include "server/accounts/secret.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

using apiclient::Client;

// A running server on loopback over a database in a temporary folder; its
// clock is the test's, and every log line is kept.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](const std::string& line) {
      std::lock_guard lock(logMu);
      logText += line;
    });
    Start();
    ASSERT_TRUE(store->AddUser("alice", passwords->Hash("alice-password").value(), Now()));
    ASSERT_TRUE(store->AddUser("bob", passwords->Hash("bob-password").value(), Now()));
  }

  void TearDown() override {
    Stop();
    log::SetSink({});
  }

  std::int64_t Now() const { return clock.load(); }

  void Start() {
    Result<std::unique_ptr<Store>> s = OpenSqliteStore(dir.File("server.db"));
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    if (!passwords) {
      passwords =
          PasswordHasher::Create({.opsLimit = 1, .memLimit = 8192, .maxConcurrent = 4}).value();
    }
    ApiSettings settings;
    settings.relay = Relay{"relay.example", 7000, "relay-token-for-tests"};
    settings.now = [this] { return clock.load(); };
    api = std::make_unique<Api>(*store, *passwords, settings);
    Result<std::unique_ptr<platform::HttpServer>> srv = platform::HttpServer::Start(
        {}, [this](const platform::ServerRequest& r) { return api->Serve(r); });
    ASSERT_TRUE(srv) << srv.error().Text();
    server = std::move(*srv);
    base = "http://127.0.0.1:" + std::to_string(server->Port());
  }

  void Stop() {
    server.reset();
    api.reset();
    store.reset();
  }

  Client NewClient() const { return apiclient::New(base); }

  Client SignedIn(const std::string& user) const {
    Client c = NewClient();
    Result<types::LoginResponse> r = c.Login(user, user + "-password");
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      c.Token = r->token;
      c.RefreshToken = r->refreshToken;
    }
    return c;
  }

  struct Bound {
    std::int64_t id = 0;
    Client agent;
    std::string config;
  };
  Bound BindMachine(const Client& user, const std::string& name) const {
    Client c = user;
    c.MachineKey = keys::NewMachineKey();
    Result<types::BindResponse> r = c.Bind(name, "Windows 11 Pro", "0.6.0");
    EXPECT_TRUE(r) << r.error().Text();
    Client agent = NewClient();
    agent.MachineKey = c.MachineKey;
    return Bound{r ? r->machineId : 0, agent, r ? r->config : ""};
  }

  std::string Log() {
    std::lock_guard lock(logMu);
    return logText;
  }

  testing::TempDir dir;
  std::atomic<std::int64_t> clock{1'800'000'000'000};
  std::unique_ptr<PasswordHasher> passwords;
  std::unique_ptr<Store> store;
  std::unique_ptr<Api> api;
  std::unique_ptr<platform::HttpServer> server;
  std::string base;
  std::mutex logMu;
  std::string logText;
};

int StatusOf(const Error& e) { return e.ApiStatus(); }

// The status of a failed call; 0 for a success.
template <class R>
int Outcome(const R& result) {
  return result ? 0 : result.error().ApiStatus();
}

// The console and the agent as they go through a machine's life.
TEST_F(ServerFixture, ClientsGoThroughAMachinesLife) {
  Client alice = SignedIn("alice");
  ASSERT_TRUE(alice.ListMachines().value().empty());

  Bound pc = BindMachine(alice, "office-pc");
  ASSERT_GT(pc.id, 0);
  EXPECT_TRUE(frpccheck::CheckServerConfig(pc.config, 3389))
      << frpccheck::CheckServerConfig(pc.config, 3389).error().Text();
  EXPECT_NE(pc.config.find("loginFailExit = false"), std::string::npos);

  types::Machine m = alice.ListMachines().value().at(0);
  EXPECT_EQ(m.name, "office-pc");
  EXPECT_EQ(m.status, "active");
  EXPECT_FALSE(m.online);
  EXPECT_FALSE(m.rdpAvailable.has_value());
  EXPECT_FALSE(m.lastSeenAt.has_value());

  Result<types::HeartbeatResponse> beat = pc.agent.HeartbeatFull(1, "0.6.1", true);
  ASSERT_TRUE(beat) << beat.error().Text();
  EXPECT_FALSE(beat->configUpdated);
  m = alice.ListMachines().value().at(0);
  EXPECT_TRUE(m.online);
  EXPECT_EQ(m.rdpAvailable, std::optional<bool>(true));
  EXPECT_EQ(m.agentVersion, "0.6.1");
  clock += 91'000;  // online means a heartbeat within 90 s
  EXPECT_FALSE(alice.ListMachines().value().at(0).online);

  ASSERT_TRUE(alice.PatchMachine(pc.id, "renamed", std::nullopt));
  EXPECT_EQ(alice.ListMachines().value().at(0).name, "renamed");

  // A rotation: the next heartbeat says so, and the new configuration
  // carries a new secret that the next redeem hands out.
  const std::string oldConfig = pc.agent.AgentConfig().value().config;
  ASSERT_EQ(alice.RotateKey(pc.id).value().configVersion, 2);
  EXPECT_TRUE(pc.agent.HeartbeatFull(1, "0.6.1", true).value().configUpdated);
  types::AgentConfigResponse cfg = pc.agent.AgentConfig().value();
  EXPECT_EQ(cfg.configVersion, 2);
  EXPECT_NE(cfg.config, oldConfig);
  EXPECT_FALSE(pc.agent.HeartbeatFull(2, "0.6.1", true).value().configUpdated);

  types::TicketResponse ticket = alice.CreateTicket(pc.id).value();
  Result<types::RedeemResponse> redeemed = alice.RedeemTicket(ticket.code);
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  EXPECT_EQ(redeemed->frpsAddr, "relay.example");
  EXPECT_EQ(redeemed->frpsPort, 7000);
  EXPECT_EQ(redeemed->frpsToken, "relay-token-for-tests");
  EXPECT_NE(cfg.config.find("name = \"" + redeemed->serverName + "\""), std::string::npos);
  EXPECT_NE(cfg.config.find("secretKey = \"" + redeemed->secretKey + "\""), std::string::npos);
  EXPECT_GE(redeemed->bindPort, 20000);
  EXPECT_LE(redeemed->bindPort, 29999);

  Result<std::vector<SessionRow>> active = store->ListSessions(true);
  ASSERT_EQ(active.value().size(), 1u);
  EXPECT_EQ(active->at(0).clientAddr, "127.0.0.1");
  EXPECT_EQ(active->at(0).machineName, "renamed");
  ASSERT_TRUE(alice.EndSession(redeemed->sessionId));
  EXPECT_TRUE(store->ListSessions(true).value().empty());

  ASSERT_TRUE(alice.DeleteMachine(pc.id));
  EXPECT_TRUE(alice.ListMachines().value().empty());
  Result<types::HeartbeatResponse> gone = pc.agent.HeartbeatFull(2, "0.6.1", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(StatusOf(gone.error()), 401);
  EXPECT_EQ(gone.error().ApiMessage(), "机器密钥无效(机器不存在或已被删除)");
}

// The console's stored sign-in and the agent's key outlive a restart of the
// server, and the machine list is the same.
TEST_F(ServerFixture, SignInsAndMachinesSurviveARestart) {
  Client alice = SignedIn("alice");
  Bound pc = BindMachine(alice, "pc");
  ASSERT_TRUE(pc.agent.HeartbeatFull(1, "0.6.0", false));
  const types::MachineList before = alice.ListMachines().value();

  Stop();
  Start();
  Client again = NewClient();  // the console's stored pair, against the new process
  again.Token = alice.Token;
  again.RefreshToken = alice.RefreshToken;
  Result<types::MachineList> after = again.ListMachines();
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->at(0).name, before.at(0).name);
  EXPECT_EQ(after->at(0).id, before.at(0).id);
  pc.agent.BaseURL = base;
  EXPECT_TRUE(pc.agent.HeartbeatFull(1, "0.6.0", false));

  // An expired access token renews with the stored refresh token.
  clock += 16 * 60 * 1000;
  std::string saved;
  again.TokenSaver = [&](const std::string& token, const std::string&) { saved = token; };
  ASSERT_TRUE(again.ListMachines());
  EXPECT_FALSE(saved.empty());
}

// Every user operation on another account's machine, session or ticket reads
// as if it did not exist, and changes nothing.
TEST_F(ServerFixture, AnotherAccountsThingsAreNotFound) {
  Client alice = SignedIn("alice");
  Client bob = SignedIn("bob");
  Bound pc = BindMachine(alice, "alice-pc");
  const std::string aliceTicket = alice.CreateTicket(pc.id).value().code;
  types::RedeemResponse session =
      alice.RedeemTicket(alice.CreateTicket(pc.id).value().code).value();

  struct Case {
    const char* what;
    std::function<int()> attempt;
  };
  const Case cases[] = {
      {"rename", [&] { return Outcome(bob.PatchMachine(pc.id, "mine", std::nullopt)); }},
      {"disable", [&] { return Outcome(bob.PatchMachine(pc.id, std::nullopt, "revoked")); }},
      {"delete", [&] { return Outcome(bob.DeleteMachine(pc.id)); }},
      {"rotate", [&] { return Outcome(bob.RotateKey(pc.id)); }},
      {"ticket", [&] { return Outcome(bob.CreateTicket(pc.id)); }},
      {"redeem alice's ticket", [&] { return Outcome(bob.RedeemTicket(aliceTicket)); }},
      {"end alice's session", [&] { return Outcome(bob.EndSession(session.sessionId)); }},
      {"missing machine", [&] { return Outcome(bob.DeleteMachine(pc.id + 1000)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.attempt(), 404);
  }
  EXPECT_TRUE(bob.ListMachines().value().empty());
  types::Machine m = alice.ListMachines().value().at(0);
  EXPECT_EQ(m.name, "alice-pc");
  EXPECT_EQ(m.status, "active");
  EXPECT_EQ(m.configVersion, 1);
  EXPECT_EQ(store->ListSessions(true).value().size(), 1u);
  // Bob's try did not spend Alice's ticket.
  EXPECT_TRUE(alice.RedeemTicket(aliceTicket));
}

// Spent, expired and unknown codes get the same answer; a ticket is good once.
TEST_F(ServerFixture, TicketsAreGoodOnceAndForAShortTime) {
  Client alice = SignedIn("alice");
  Bound pc = BindMachine(alice, "pc");
  const std::string spent = alice.CreateTicket(pc.id).value().code;
  ASSERT_TRUE(alice.RedeemTicket(spent));
  const std::string expired = alice.CreateTicket(pc.id).value().code;
  clock += 61'000;

  for (const std::string& code : {spent, expired, std::string("not-a-ticket"), std::string()}) {
    SCOPED_TRACE(code);
    Result<types::RedeemResponse> r = alice.RedeemTicket(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), 404);
    EXPECT_EQ(r.error().ApiMessage(), "票据无效、已过期或已使用");
  }

  // Many redeems of one code at the same instant: exactly one session.
  const std::string code = alice.CreateTicket(pc.id).value().code;
  std::atomic<int> won = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (alice.RedeemTicket(code)) ++won;
    });
  }
  threads.clear();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(store->ListSessions(false).value().size(), 2u);
}

// A disabled machine's agent is refused and no ticket is issued for it; its
// owner can enable it again.
TEST_F(ServerFixture, ADisabledMachineIsRefused) {
  Client alice = SignedIn("alice");
  Bound pc = BindMachine(alice, "pc");
  const std::string ticket = alice.CreateTicket(pc.id).value().code;
  ASSERT_EQ(alice.PatchMachine(pc.id, std::nullopt, "revoked").value().status, "revoked");

  Result<types::HeartbeatResponse> beat = pc.agent.HeartbeatFull(1, "0.6.0", true);
  ASSERT_FALSE(beat);
  EXPECT_EQ(StatusOf(beat.error()), 403);
  EXPECT_EQ(beat.error().ApiMessage(), "机器已被停用");
  EXPECT_EQ(StatusOf(pc.agent.AgentConfig().error()), 403);
  EXPECT_EQ(StatusOf(alice.CreateTicket(pc.id).error()), 403);
  EXPECT_EQ(StatusOf(alice.RedeemTicket(ticket).error()), 404) << "a ticket issued before";
  EXPECT_FALSE(alice.ListMachines().value().at(0).lastSeenAt.has_value());

  ASSERT_TRUE(alice.PatchMachine(pc.id, std::nullopt, "active"));
  EXPECT_TRUE(pc.agent.HeartbeatFull(1, "0.6.0", true));

  // Accepted beats are too many to log one by one; a refused one is logged.
  const std::string log = Log();
  EXPECT_NE(log.find("POST /api/agent/heartbeat 403 "), std::string::npos) << log;
  EXPECT_EQ(log.find("POST /api/agent/heartbeat 200 "), std::string::npos) << log;
}

// A refresh token renews once; presented again it revokes its whole family,
// the access token made from it included.
TEST_F(ServerFixture, ARefreshTokenUsedTwiceRevokesItsFamily) {
  Client alice = SignedIn("alice");
  const std::string firstRefresh = alice.RefreshToken;
  clock += 16 * 60 * 1000;
  ASSERT_TRUE(alice.ListMachines());  // renews through the first refresh token
  ASSERT_NE(alice.RefreshToken, firstRefresh);
  const std::string renewedAccess = alice.Token;

  Client thief = NewClient();
  thief.Token = "stale";
  thief.RefreshToken = firstRefresh;
  Result<types::MachineList> stolen = thief.ListMachines();
  ASSERT_FALSE(stolen);
  EXPECT_EQ(StatusOf(stolen.error()), 401);

  Client after = NewClient();
  after.Token = renewedAccess;
  EXPECT_EQ(StatusOf(after.ListMachines().error()), 401) << "the family's access token";
  after.Token = "stale-too";
  after.RefreshToken = alice.RefreshToken;
  EXPECT_EQ(StatusOf(after.ListMachines().error()), 401) << "the family's newest refresh token";
  // Another sign-in is a family of its own.
  EXPECT_TRUE(SignedIn("alice").ListMachines());
}

// Unknown users and wrong passwords read the same; repeated failures from one
// address are slowed down, also for the real owner, with a clear text (the
// rules per account and per address: throttle_test.cpp).
TEST_F(ServerFixture, SignInFailuresAreAlikeAndThrottled) {
  Client c = NewClient();
  Result<types::LoginResponse> unknown = c.Login("nobody", "whatever-password");
  Result<types::LoginResponse> wrong = c.Login("alice", "wrong-password");
  ASSERT_FALSE(unknown);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(unknown.error().Text(), "api 401: 用户名或密码错误");
  EXPECT_EQ(wrong.error().Text(), unknown.error().Text());

  for (int i = 0; i < 3; ++i) ASSERT_EQ(StatusOf(c.Login("alice", "wrong").error()), 401);
  Result<types::LoginResponse> slowed = c.Login("alice", "alice-password");
  ASSERT_FALSE(slowed);
  EXPECT_EQ(StatusOf(slowed.error()), 429);
  EXPECT_NE(slowed.error().ApiMessage().find("登录失败次数过多"), std::string::npos);
}

// Mended: a sign-in used to clear only its account's count, so the owner's own
// typos kept counting at the address and one more typo after signing in
// locked the owner out. The account that proved its password from here is
// spared the address's count; another account from here is not.
TEST_F(ServerFixture, TheOwnerWhoSignedInIsNotLockedOutByTheAddress) {
  Client c = NewClient();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(StatusOf(c.Login("alice", "typo").error()), 401);
  ASSERT_TRUE(c.Login("alice", "alice-password"));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(StatusOf(c.Login("alice", "typo").error()), 401);
  EXPECT_TRUE(c.Login("alice", "alice-password")) << "six failures at the address, two of hers";
  EXPECT_EQ(StatusOf(c.Login("bob", "bob-password").error()), 429) << "the address still counts";
}

// Passwords, tokens, machine keys and ticket codes are in the database only as
// hashes; no secret is in any log line.
TEST_F(ServerFixture, SecretsAreHashedAtRestAndNeverLogged) {
  Client alice = SignedIn("alice");
  Bound pc = BindMachine(alice, "pc");
  ASSERT_TRUE(pc.agent.HeartbeatFull(1, "0.6.0", true));
  const std::string code = alice.CreateTicket(pc.id).value().code;
  types::RedeemResponse r = alice.RedeemTicket(code).value();
  const std::string oldRefresh = alice.RefreshToken;
  clock += 16 * 60 * 1000;
  ASSERT_TRUE(alice.ListMachines());

  Stop();  // the database whole in its main file
  std::string db = testing::ReadFile(dir.File("server.db"));
  for (const char* suffix : {"-wal", "-shm"})
    db += testing::ReadFile(dir.File("server.db") + suffix);
  const std::string log = Log();
  struct Secret {
    const char* what;
    std::string value;
    bool keptInTheDatabase;
  };
  const Secret secrets[] = {
      {"password", "alice-password", false},
      {"access token", alice.Token, false},
      {"refresh token", oldRefresh, false},
      {"renewed refresh token", alice.RefreshToken, false},
      {"machine key", pc.agent.MachineKey, false},
      {"ticket code", code, false},
      {"STCP secret", r.secretKey, true},
      {"relay token", r.frpsToken, false},
  };
  for (const Secret& s : secrets) {
    SCOPED_TRACE(s.what);
    ASSERT_FALSE(s.value.empty());
    EXPECT_EQ(log.find(s.value), std::string::npos);
    EXPECT_EQ(db.find(s.value) != std::string::npos, s.keptInTheDatabase);
  }
  EXPECT_NE(db.find(HashSecret(pc.agent.MachineKey)), std::string::npos);
  EXPECT_NE(log.find("POST /api/tickets/redeem 200"), std::string::npos);
}

// Names with quotes, SQL words and non-ASCII text are kept as they were sent.
TEST_F(ServerFixture, NamesAreStoredAsSent) {
  Client alice = SignedIn("alice");
  const std::string names[] = {"Robert'); DROP TABLE machines;--", "a \"quoted\" name",
                               "财务部的电脑 <&>", "x' OR '1'='1"};
  for (const std::string& name : names) BindMachine(alice, name);
  types::MachineList list = alice.ListMachines().value();
  ASSERT_EQ(list.size(), std::size(names));
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].name, names[i]);

  Client agent = alice;
  agent.MachineKey = keys::NewMachineKey();
  for (const std::string& bad : {std::string(), std::string(129, 'n')}) {
    Result<types::BindResponse> r = agent.Bind(bad, "os", "0.6.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), 400);
  }
}

// A password change ends every other sign-in of the account and keeps the one
// that made it going with a new pair.
TEST_F(ServerFixture, APasswordChangeEndsOtherSignIns) {
  Client phone = SignedIn("alice");
  Client desk = SignedIn("alice");
  Result<types::LoginResponse> wrongOld = desk.ChangePassword("nope", "a-new-password");
  ASSERT_FALSE(wrongOld);
  EXPECT_EQ(wrongOld.error().Text(), "api 400: 原密码错误");
  EXPECT_EQ(StatusOf(desk.ChangePassword("alice-password", "short").error()), 400);
  ASSERT_TRUE(desk.ChangePassword("alice-password", "a-new-password"));
  EXPECT_TRUE(desk.ListMachines());
  phone.RefreshToken.clear();
  EXPECT_EQ(StatusOf(phone.ListMachines().error()), 401);
  EXPECT_TRUE(NewClient().Login("alice", "a-new-password"));
}

TEST_F(ServerFixture, HealthAndUnknownPaths) {
  auto http = apiclient::NewHTTP(base, std::chrono::seconds(5));
  platform::HttpRequest req;
  req.method = "GET";
  req.url = base + "/healthz";
  Result<platform::HttpResponse> health = http->Send(req);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  req.url = base + "/api/nothing";
  EXPECT_EQ(http->Send(req).value().status, 404);
  req.url = base + "/api/auth/login";
  EXPECT_EQ(http->Send(req).value().status, 405);
}

}  // namespace
}  // namespace corvane::server
