/*
 * Runs the client against a FakeServer and checks both ends of each exchange: the requests the
 * server recorded, and the results, tokens and error texts the caller receives. Each test makes
 * its own Fixture, so accounts, scripted answers and recorded requests are not carried from one
 * test to the next. Clients get their tokens straight from the server instead of logging in, which
 * keeps the request record down to the calls under test. Scripted answers, delays and token expiry
 * must be set before the call they are meant to affect.
 */
#include "common/apiclient/apiclient.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "support/lib/fake_server.hpp"

namespace corvane::apiclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// One server with the single account alice. Her password1 is what the login and password tests
// send, so changing it here breaks them.
struct Fixture {
  std::unique_ptr<FakeServer> server = FakeServer::Start().value();
  Fixture() { server->AddAccount("alice", "password1"); }

  // A client holding alice's current pair, whose saver records what it is told.
  Client UserClient(std::vector<std::pair<std::string, std::string>>* saved = nullptr) {
    // Issuing the pair directly leaves no login request in the record, and the tests that compare
    // the full request list depend on that.
    testing::TokenPair pair = server->IssueTokens("alice");
    Client c = New(server->BaseUrl());
    c.Token = pair.accessToken;
    c.RefreshToken = pair.refreshToken;
    if (saved != nullptr) {
      // The mutex sits behind a shared_ptr because std::function needs a copyable callable, and
      // because copies of the client, which may run on other threads, must take the same lock. The
      // vector is held by plain pointer, so it has to outlive every client that can still renew.
      c.TokenSaver = [saved, mu = std::make_shared<std::mutex>()](const std::string& t,
                                                                  const std::string& r) {
        std::lock_guard lock(*mu);
        saved->emplace_back(t, r);
      };
    }
    return c;
  }
};

// Runs the console operations in an order the server can accept: the ticket is made before it is
// redeemed, the session comes from the redemption, and the machine is deleted last because the
// other calls need it.
TEST(ApiClient, OperationsSendTheirPathsHeadersAndBodies) {
  Fixture f;
  Client c = f.UserClient();
  std::int64_t id = f.server->AddMachine("alice", "pc-1", "k1");

  ASSERT_TRUE(c.ListMachines());
  ASSERT_TRUE(c.PatchMachine(id, "new & name", std::nullopt));
  ASSERT_TRUE(c.PatchMachine(id, std::nullopt, "active"));
  ASSERT_TRUE(c.RotateKey(id));
  Result<types::TicketResponse> ticket = c.CreateTicket(id);
  ASSERT_TRUE(ticket);
  Result<types::RedeemResponse> redeemed = c.RedeemTicket(ticket->code);
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  ASSERT_TRUE(c.EndSession(redeemed->sessionId));
  ASSERT_TRUE(c.DeleteMachine(id));

  const std::string p = "/api/machines/" + std::to_string(id);
  // The expected requests in call order, compared by index with the record. A body of nullopt
  // means that neither a body nor a Content-Type header may be sent.
  struct Want {
    std::string method, path;
    std::optional<std::string> body;
  } wants[] = {
      {"GET", "/api/machines", std::nullopt},
      {"PATCH", p, R"({"name":"new \u0026 name"})"},
      {"PATCH", p, R"({"status":"active"})"},
      {"POST", p + "/rotate-key", std::nullopt},
      {"POST", p + "/connect-tickets", std::nullopt},
      {"POST", "/api/tickets/redeem", R"({"code":")" + ticket->code + R"("})"},
      {"POST", "/api/sessions/" + std::to_string(redeemed->sessionId) + "/end", std::nullopt},
      {"DELETE", p, std::nullopt},
  };
  auto reqs = f.server->Requests();
  ASSERT_EQ(reqs.size(), std::size(wants));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(wants[i].method + " " + wants[i].path);
    EXPECT_EQ(reqs[i].method, wants[i].method);
    EXPECT_EQ(reqs[i].path, wants[i].path);
    EXPECT_EQ(reqs[i].Header("User-Agent"), "corvane/0.6.0");
    // The token is read after all the calls. It still matches the first request because nothing
    // expired it, so no renewal replaced it.
    EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer " + c.Token);
    EXPECT_EQ(reqs[i].Header("X-Machine-Key"), std::nullopt);
    if (wants[i].body) {
      EXPECT_EQ(reqs[i].body, *wants[i].body);
      EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(reqs[i].body, "");
      EXPECT_EQ(reqs[i].Header("Content-Type"), std::nullopt);
    }
  }
  // Shows that the end request changed the server's own session, beyond having the right path.
  EXPECT_EQ(f.server->Sessions().at(0).ended, true);
}

// Binding carries both the user's token and the new machine key; afterwards the agent identifies
// itself by the key alone. The three requests are checked in that order.
TEST(ApiClient, AgentRequestsUseTheMachineKey) {
  Fixture f;
  const std::string key(64, 'a');
  Client bind = New(f.server->BaseUrl());
  bind.Token = f.server->IssueTokens("alice").accessToken;
  bind.MachineKey = key;
  Result<types::BindResponse> bound = bind.Bind("pc", "linux/amd64 host=pc", "0.6.0");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_GT(bound->machineId, 0);
  EXPECT_EQ(f.server->Secrets(bound->machineId)->machineKey, key);

  Client agent = New(f.server->BaseUrl());
  agent.MachineKey = key;
  // Sending back the version that binding returned means the agent is up to date, so the server
  // must report no new configuration.
  Result<types::HeartbeatResponse> hb = agent.HeartbeatFull(bound->configVersion, "0.6.0", false);
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_FALSE(hb->configUpdated);
  ASSERT_TRUE(agent.AgentConfig());

  auto reqs = f.server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + bind.Token);
  EXPECT_EQ(reqs[0].Header("X-Machine-Key"), key);
  // Bodies are compared as whole strings, so the order of the fields counts as well as their
  // values.
  EXPECT_EQ(reqs[0].body, R"({"name":"pc","osInfo":"linux/amd64 host=pc","agentVersion":"0.6.0"})");
  EXPECT_EQ(reqs[1].Header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].Header("X-Machine-Key"), key);
  EXPECT_EQ(reqs[1].body, R"({"configVersion":)" + std::to_string(bound->configVersion) +
                              R"(,"agentVersion":"0.6.0","rdpAvailable":false})");
  EXPECT_EQ(reqs[2].path, "/api/agent/config");
  EXPECT_EQ(reqs[2].Header("Content-Type"), std::nullopt);
}

// Two clients with the same expired pair must spend its refresh token once. Whichever comes second
// has to wait for the running renewal and take over its result instead of sending its own.
TEST(ApiClient, ConcurrentStaleClientsRenewOnce) {
  Fixture f;
  std::vector<std::pair<std::string, std::string>> saved;
  Client a = f.UserClient(&saved);
  // The copy shares the saver too, so both clients report into the same vector.
  Client b = a;  // made from the same stored session
  const std::string stale = a.Token;
  f.server->ExpireAccessTokens();
  f.server->ClearRequests();
  // The renewal is slow, so the second client meets its 401 while it runs.
  f.server->DelayBy("POST", "/api/auth/refresh", 300ms);

  // Each thread has its own Client, as one value may not be used by two threads at a time. Both
  // futures are collected before the tokens and the vector are read.
  auto ra = std::async(std::launch::async, [&] { return a.ListMachines(); });
  auto rb = std::async(std::launch::async, [&] { return b.ListMachines(); });
  ASSERT_TRUE(ra.get());
  ASSERT_TRUE(rb.get());

  EXPECT_EQ(f.server->RequestsTo("/api/auth/refresh").size(), 1u);
  auto lists = f.server->RequestsTo("GET", "/api/machines");
  // Each client lists twice, once refused and once after renewal. The slow renewal holds back both
  // retries until both refusals are in, so entries 0 and 1 carry the stale token and entries 2 and
  // 3 the new one.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[2].Header("Authorization"), "Bearer " + a.Token);
  EXPECT_EQ(lists[3].Header("Authorization"), "Bearer " + a.Token);
  EXPECT_NE(a.Token, stale);
  EXPECT_EQ(a.Token, b.Token);
  EXPECT_EQ(a.RefreshToken, b.RefreshToken);
  // One renewal still gives two saver calls, because each client applies the pair to itself and
  // tells its saver.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], (std::pair{a.Token, a.RefreshToken}));
  EXPECT_EQ(saved[1], saved[0]);
}

// Only a successful renewal may be remembered. If a failure were kept, the second client would
// fail without asking the server.
TEST(ApiClient, FailedRenewalIsNotReused) {
  Fixture f;
  Client a = f.UserClient();
  Client b = a;
  f.server->ExpireAccessTokens();
  f.server->RespondWithError("POST", "/api/auth/refresh", 401, "refresh token revoked");

  Result<types::MachineList> first = a.ListMachines();
  ASSERT_FALSE(first);
  // The text nests two errors: the outer 401 of the listing and, after the explanation, the
  // renewal's own. The status stays 401, so callers can still recognise a lost login.
  EXPECT_EQ(first.error().Text(),
            "api 401: 登录态无效且自动续期失败: api 401: refresh token revoked");
  EXPECT_EQ(first.error().ApiStatus(), 401);

  // The scripted refusal was used up by the first client, so this renewal reaches the server's
  // normal handling and succeeds, making two refresh requests in all.
  ASSERT_TRUE(b.ListMachines());
  EXPECT_EQ(f.server->RequestsTo("/api/auth/refresh").size(), 2u);
}

// Covers three calls that must end in failure without a renewal: a path under /api/auth/, a client
// without a refresh token, and a login with a wrong password.
TEST(ApiClient, NoRenewalWhenNotAllowed) {
  Fixture f;
  Client auth = f.UserClient();
  Client noRefresh = f.UserClient();
  noRefresh.RefreshToken.clear();
  f.server->ExpireAccessTokens();

  // This client does hold a refresh token, so the path alone is what rules out the renewal.
  Result<types::LoginResponse> changed = auth.ChangePassword("password1", "password2");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().ApiStatus(), 401);
  Result<types::TicketResponse> ticket = noRefresh.CreateTicket(1);
  ASSERT_FALSE(ticket);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(ticket.error().Text().rfind("api 401: ", 0), 0u) << ticket.error().Text();
  Client anon = New(f.server->BaseUrl());
  EXPECT_FALSE(anon.Login("alice", "wrong"));
  EXPECT_TRUE(f.server->RequestsTo("/api/auth/refresh").empty());
}

TEST(ApiClient, LoginAndChangePasswordApplyTokens) {
  Fixture f;
  Client anon = New(f.server->BaseUrl());
  Result<types::LoginResponse> login = anon.Login("alice", "password1");
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(f.server->RequestsTo("/api/auth/login").at(0).body,
            R"({"username":"alice","password":"password1"})");

  std::vector<std::pair<std::string, std::string>> saved;
  Client c = f.UserClient(&saved);
  Result<types::LoginResponse> changed = c.ChangePassword("password1", "password2");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(c.Token, changed->token);
  EXPECT_EQ(c.RefreshToken, changed->refreshToken);
  // The saver must be told exactly once, with the same access token that the result and the client
  // now hold.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, changed->token);
}

// An error answer's message is the server's reason from its error record,
// short and on one line; any other body is named by its status and its
// first bytes. Nothing of a broken or hostile answer is kept whole.
TEST(ApiClient, AnswerReading) {
  Fixture f;
  Client c = f.UserClient();
  // At 100000 bytes this is under the listing's 1 MiB limit, so the record is still decoded and
  // only the message is cut.
  const std::string longReason(100000, 'r');
  // The cut lengths count the three UTF-8 bytes of the ellipsis. A server reason is kept to 512
  // bytes, 509 + 3. A raw body is kept to 64: 6 for the tag, 55 letters and 3, or a bracket, 60
  // spaces and 3. An empty reason counts as none and falls back to the status and body.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {404, R"({"error":"machine not found"})", "api 404: machine not found"},
      {403, R"({"error":""})", R"(api 403: 403 Forbidden: {"error":""})"},
      {500, "", "api 500: 500 Internal Server Error"},
      {502, "<html>bad gateway</html>", "api 502: 502 Bad Gateway: <html>bad gateway</html>"},
      {503, R"({"error":"line one\nline two\u001b[31m"})", "api 503: line one\\nline two\\x1b[31m"},
      {500, R"({"error":")" + longReason + R"("})", "api 500: " + longReason.substr(0, 509) + "…"},
      {500, "<html>" + std::string(200, 'x'),
       "api 500: 500 Internal Server Error: <html>" + std::string(55, 'x') + "…"},
      // Past the call's limit: only the status and the first bytes.
      {500, "[" + std::string(2 << 20, ' '),
       "api 500: 500 Internal Server Error: [" + std::string(60, ' ') + "…"},
  };
  for (const auto& k : cases) {
    f.server->RespondWith("GET", "/api/machines", k.status, k.body);
    Result<types::MachineList> r = c.ListMachines();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.want);
    EXPECT_EQ(r.error().ApiStatus(), k.status);
  }
  // An empty success answer is not an error: nothing is decoded and the list stays empty.
  f.server->RespondWith("GET", "/api/machines", 200, "");
  Result<types::MachineList> empty = c.ListMachines();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Each operation reads what its record can need: an answer of exactly its
// limit is read and decoded, one byte more fails the call with a clear text.
TEST(ApiClient, EachOperationReadsAtMostItsLimit) {
  Fixture f;
  Client user = f.UserClient();
  Client agent = New(f.server->BaseUrl());
  agent.MachineKey = "k1";
  f.server->AddMachine("alice", "pc-1", "k1");
  // The run functions drop the decoded value and keep only the error, so operations with different
  // result types fit one table.
  struct Case {
    std::string method, path;
    std::size_t limit;
    std::function<Status()> run;
  } cases[] = {
      {"POST", "/api/agent/heartbeat", kHeartbeatAnswerBytes,
       [&] {
         auto r = agent.HeartbeatFull(1, "0.6.0", true);
         return r ? Status{} : Fail(r.error());
       }},
      {"POST", "/api/agent/config", kConfigAnswerBytes,
       [&] {
         auto r = agent.AgentConfig();
         return r ? Status{} : Fail(r.error());
       }},
      {"GET", "/api/machines", kMaxAnswerBytes,
       [&] {
         auto r = user.ListMachines();
         return r ? Status{} : Fail(r.error());
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // The padding is blank because JSON allows trailing spaces. Either record is two characters,
    // so limit - 2 spaces fill the limit exactly, for the heartbeat 2 + 4094 = 4096, and limit - 1
    // gives 4097.
    const std::string record = k.path == "/api/machines" ? "[]" : "{}";
    f.server->RespondWith(k.method, k.path, 200, record + std::string(k.limit - 2, ' '));
    Status fits = k.run();
    EXPECT_TRUE(fits) << fits.error().Text();
    f.server->RespondWith(k.method, k.path, 200, record + std::string(k.limit - 1, ' '));
    Status over = k.run();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(),
              platform::TransportErrorPrefix(k.method, f.server->BaseUrl() + k.path) +
                  ": the answer is longer than the " + std::to_string(k.limit) +
                  " bytes this request reads");
    // The server answered 200, so there is no API status to report; the failure counts as one of
    // transport.
    EXPECT_EQ(over.error().ApiStatus(), 0);
  }
}

TEST(ApiClient, OverallTimeoutCoversASilentServer) {
  Fixture f;
  Client c = f.UserClient();
  // Replaces the usual 15 second client so that the test stays short.
  c.HTTP = NewHTTP(c.BaseURL, 300ms);
  f.server->DelayBy("GET", "/api/machines", 3s);
  auto start = std::chrono::steady_clock::now();
  Result<types::MachineList> r = c.ListMachines();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Timeout)) << r.error().Text();
  // The bound lies between the 300 ms time-out and the 3 s delay. Ending below it proves that the
  // client gave up by itself, with room left for a slow machine.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace corvane::apiclient
