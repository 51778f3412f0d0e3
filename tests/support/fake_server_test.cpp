// The fake management server's own contracts, which the API client, agent and
// console tests rely on: one renewal per refresh token, revoked pairs after a
// password change, configuration versions and heartbeats, one-time tickets,
// account scoping, the request log and injected faults.

#include "support/lib/fake_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "platform/net/http_client.hpp"

namespace corvane::testing {
namespace {

using platform::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs a real fake server for each test and talks to it over HTTP, checking the answers against
// the server's own view of its state. The fixture's helpers build on one another: TrySend makes
// the request, Send also expects an answer to arrive, and Login, Bind and Beat further expect
// status 200 and decode the record. Tests of refusals therefore use Send or Refresh and check the
// status themselves. State is prepared either through the API or directly on the server object,
// which also supplies secrets and the request log for comparison.
template <class R>
R DecodeOrFail(const std::string& body) {
  R record{};
  Status st = json::Decode(body, record);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text()) << " in " << body;
  return record;
}

// Decoding is checked too, so a refusal whose body is not a valid error record fails the test even
// if its status is right.
std::string ErrorText(const HttpResponse& res) {
  return DecodeOrFail<types::ErrorBody>(res.body).error;
}

// An encoding failure gives an empty string and no test failure here; it would show up later, in
// the status expected of the request.
template <class R>
std::string Json(const R& record) {
  Result<std::string> text = json::Encode(record);
  return text ? *text : std::string();
}

// The token is not checked in any way, so tests can also pass expired or invented ones.
Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
Headers MachineKey(const std::string& key) { return {{"X-Machine-Key", key}}; }

class FakeServerTest : public ::testing::Test {
 protected:
  // A new server for each test means that accounts, tokens, machines, faults and the request log
  // never carry over. The fatal assertion keeps the test body from running without a server. Two
  // accounts exist so that tests can try one user's credentials on the other's data.
  void SetUp() override {
    auto started = FakeServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    server_->AddAccount("alice", "alice-pw");
    server_->AddAccount("bob", "bob-pw");
  }

  // Fails only when no HTTP answer arrives; a 401 or 503 is a successful result here. Tests that
  // expect a broken connection must call this directly, since Send counts that as a test failure.
  Result<HttpResponse> TrySend(const std::string& method, const std::string& path,
                               std::optional<std::string> body, const Headers& headers = {}) {
    platform::HttpRequest req;
    req.method = method;
    req.url = server_->BaseUrl() + path;
    req.body = std::move(body);
    // Requests without a body carry no content type, and the caller's headers are set after this
    // one.
    if (req.body) req.headers.Set("Content-Type", "application/json");
    for (const auto& [name, value] : headers) req.headers.Set(name, value);
    return client_.Send(req);
  }

  HttpResponse Send(const std::string& method, const std::string& path,
                    std::optional<std::string> body, const Headers& headers = {}) {
    Result<HttpResponse> res = TrySend(method, path, std::move(body), headers);
    EXPECT_TRUE(res) << method << " " << path << ": " << (res ? "" : res.error().Text());
    // The expectation above does not stop the test, so a failed result must not be dereferenced;
    // the caller gets a default response and goes on.
    return res ? *res : HttpResponse{};
  }

  // For sign-ins that must succeed; a test of a refused password posts the request itself.
  types::LoginResponse Login(const std::string& user, const std::string& password) {
    HttpResponse res = Send("POST", "/api/auth/login", Json(types::LoginRequest{user, password}));
    EXPECT_EQ(res.status, 200) << res.body;
    return DecodeOrFail<types::LoginResponse>(res.body);
  }

  // Returns the raw response because callers test refusals as well as renewals. The access token
  // sent along may already have expired.
  HttpResponse Refresh(const std::string& refreshToken, const std::string& staleAccess) {
    return Send("POST", "/api/auth/refresh", Json(types::RefreshRequest{refreshToken}),
                Bearer(staleAccess));
  }

  // Binding takes two credentials at once: the bearer token names the account and the machine key
  // identifies the machine from then on.
  types::BindResponse Bind(const std::string& access, const std::string& key,
                           const std::string& name) {
    Headers h = Bearer(access);
    h.emplace_back("X-Machine-Key", key);
    HttpResponse res =
        Send("POST", "/api/machines", Json(types::BindRequest{name, "Windows 11", "0.6.0"}), h);
    EXPECT_EQ(res.status, 200) << res.body;
    return DecodeOrFail<types::BindResponse>(res.body);
  }

  // Heartbeats authenticate with the machine key alone. An empty rdp means that the agent does not
  // report the state, which differs from reporting false.
  types::HeartbeatResponse Beat(const std::string& key, std::int64_t version,
                                std::optional<bool> rdp) {
    HttpResponse res = Send("POST", "/api/agent/heartbeat",
                            Json(types::HeartbeatRequest{version, "0.6.1", rdp}), MachineKey(key));
    EXPECT_EQ(res.status, 200) << res.body;
    return DecodeOrFail<types::HeartbeatResponse>(res.body);
  }

  // The proxy is turned off so that requests to the local server do not depend on the machine's
  // proxy settings. Being declared before server_, the client is destroyed after it.
  platform::HttpClient client_{
      platform::HttpClientOptions{.timeout = std::chrono::milliseconds(5000),
                                  .useProxy = false,
                                  .maxRedirects = 10,
                                  .stop = {}}};
  std::unique_ptr<FakeServer> server_;
};

TEST_F(FakeServerTest, SignInChecksPasswordAndIssuesDistinctPairs) {
  // The password is valid, but for bob: it must match the named account, not just any account.
  HttpResponse wrong =
      Send("POST", "/api/auth/login", Json(types::LoginRequest{"alice", "bob-pw"}));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(ErrorText(wrong).empty());

  types::LoginResponse a = Login("alice", "alice-pw");
  types::LoginResponse b = Login("alice", "alice-pw");
  EXPECT_FALSE(a.token.empty());
  EXPECT_FALSE(a.refreshToken.empty());
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.refreshToken, b.refreshToken);
  EXPECT_GT(a.expiresAt.unixSeconds, json::Time::NowUtc().unixSeconds);
  // The server reports the latest pair, so after two sign-ins it must be b's.
  ASSERT_TRUE(server_->CurrentTokens("alice"));
  EXPECT_EQ(server_->CurrentTokens("alice")->accessToken, b.token);
  EXPECT_EQ(server_->CurrentTokens("alice")->refreshToken, b.refreshToken);
}

TEST_F(FakeServerTest, RefreshTokenRenewsOnceEvenWithExpiredBearer) {
  types::LoginResponse first = Login("alice", "alice-pw");
  // Only access tokens expire here; the refresh token must go on working, which the renewal below
  // shows.
  server_->ExpireAccessTokens();
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, Bearer(first.token)).status, 401);

  HttpResponse renewed = Refresh(first.refreshToken, first.token);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  types::LoginResponse second = DecodeOrFail<types::LoginResponse>(renewed.body);
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, Bearer(second.token)).status, 200);

  // A token already used and one that never existed must get the same answer, text included.
  for (const std::string& spent : {first.refreshToken, std::string("rt-never-issued")}) {
    HttpResponse again = Refresh(spent, first.token);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(ErrorText(again), "refresh token revoked");
  }
  // The renewed pair renews in turn, once.
  EXPECT_EQ(Refresh(second.refreshToken, second.token).status, 200);
  // The line above spent this token, so the same call now fails.
  EXPECT_EQ(Refresh(second.refreshToken, second.token).status, 401);
}

TEST_F(FakeServerTest, ConcurrentRenewalsOfOneTokenSucceedOnce) {
  // Issues a pair directly, without a sign-in request, so the log holds nothing but the renewals.
  const TokenPair pair = server_->IssueTokens("alice");
  std::atomic<int> ok{0};
  {
    // The vector lives in its own block because its jthreads join when it is destroyed. Past the
    // closing brace all six requests have finished and the counter is final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        if (Refresh(pair.refreshToken, pair.accessToken).status == 200) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  // Six logged requests prove that every thread reached the server, so the single success comes
  // from five refusals and not from lost calls.
  EXPECT_EQ(server_->RequestsTo("POST", "/api/auth/refresh").size(), 6u);
}

TEST_F(FakeServerTest, UserRequestsNeedAValidBearer) {
  const TokenPair expired = server_->IssueTokens("alice");
  // Expires one token by itself; the pair issued next belongs to the same account and must stay
  // valid.
  ASSERT_TRUE(server_->ExpireAccessToken(expired.accessToken));
  const TokenPair valid = server_->IssueTokens("alice");
  struct Case {
    const char* what;
    Headers headers;
    int status;
  } cases[] = {
      {"no header", {}, 401},
      {"not a bearer", {{"Authorization", "Basic " + valid.accessToken}}, 401},
      {"unknown token", Bearer("at-unknown"), 401},
      {"refresh token as bearer", Bearer(valid.refreshToken), 401},
      {"expired token", Bearer(expired.accessToken), 401},
      {"valid token", Bearer(valid.accessToken), 200},
  };
  // The token in the "not a bearer" case is a valid one, so only its scheme can cause the refusal.
  // Likewise the refresh token is genuine but of the wrong kind.
  for (const Case& c : cases) {
    HttpResponse res = Send("GET", "/api/machines", std::nullopt, c.headers);
    EXPECT_EQ(res.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_FALSE(ErrorText(res).empty()) << c.what;
    }
  }
  EXPECT_FALSE(server_->IsAccessTokenValid(expired.accessToken));
  EXPECT_TRUE(server_->IsAccessTokenValid(valid.accessToken));
}

TEST_F(FakeServerTest, PasswordChangeReplacesThePair) {
  types::LoginResponse old = Login("alice", "alice-pw");
  const std::string path = "/api/auth/change-password";

  HttpResponse wrong =
      Send("POST", path, Json(types::ChangePasswordRequest{"nope", "new-pw"}), Bearer(old.token));
  // A wrong current password gives 400 because the bearer is valid; 401 is left for the request
  // below, which has no bearer at all.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Send("POST", path, Json(types::ChangePasswordRequest{"alice-pw", "new-pw"})).status,
            401);

  HttpResponse changed = Send(
      "POST", path, Json(types::ChangePasswordRequest{"alice-pw", "new-pw"}), Bearer(old.token));
  // The same old token and password still work here, so the two refused attempts changed nothing.
  ASSERT_EQ(changed.status, 200) << changed.body;
  types::LoginResponse fresh = DecodeOrFail<types::LoginResponse>(changed.body);

  // Both halves of the old pair must stop working: the access token here and the refresh token on
  // the next line.
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, Bearer(old.token)).status, 401);
  EXPECT_EQ(Refresh(old.refreshToken, old.token).status, 401);
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, Bearer(fresh.token)).status, 200);
  EXPECT_EQ(server_->Password("alice"), "new-pw");
  EXPECT_EQ(Send("POST", "/api/auth/login", Json(types::LoginRequest{"alice", "alice-pw"})).status,
            401);
  // The helper itself expects 200, so this call is the check that the new password signs in.
  Login("alice", "new-pw");
}

TEST_F(FakeServerTest, BindingServesTheStcpConfigurationOfTheRelay) {
  // The port is 7443 and not the usual 7000, so finding it in the configuration shows that the
  // value came from these settings.
  server_->SetRelay(RelaySettings{"relay.example", 7443, "relay-secret"});
  const TokenPair alice = server_->IssueTokens("alice");
  // The ampersand checks that a name with a special character comes back unchanged from GetMachine
  // below.
  types::BindResponse bound = Bind(alice.accessToken, "key-1", "office & lab");
  ASSERT_GT(bound.machineId, 0);

  std::optional<MachineSecrets> secrets = server_->Secrets(bound.machineId);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->user, "alice");
  EXPECT_EQ(secrets->machineKey, "key-1");
  EXPECT_NE(secrets->proxyName, secrets->secretKey);
  // The whole text is compared, so key order, quoting and the blank line all count. The relay
  // values come from SetRelay above, the name and key from the stored secrets, and local port 3389
  // is what the server uses when no test sets another.
  EXPECT_EQ(bound.config,
            "serverAddr = \"relay.example\"\n"
            "serverPort = 7443\n"
            "auth.token = \"relay-secret\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"" +
                secrets->proxyName +
                "\"\n"
                "type = \"stcp\"\n"
                "secretKey = \"" +
                secrets->secretKey +
                "\"\n"
                "localIP = \"127.0.0.1\"\n"
                "localPort = 3389\n");

  std::optional<types::Machine> m = server_->GetMachine(bound.machineId);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "office & lab");
  EXPECT_EQ(m->osInfo, "Windows 11");
  EXPECT_EQ(m->status, "active");
  EXPECT_EQ(m->configVersion, bound.configVersion);
  // Binding alone does not count as contact; the time stays empty until a heartbeat arrives.
  EXPECT_FALSE(m->lastSeenAt);

  // A bind needs both a user and a machine key, and a key is one machine's.
  EXPECT_EQ(
      Send("POST", "/api/machines", Json(types::BindRequest{"x", "y", "z"}), MachineKey("key-2"))
          .status,
      401);
  // With a valid user but no machine key the request is malformed, hence 400, while the missing
  // user above gave 401.
  EXPECT_EQ(Send("POST", "/api/machines", Json(types::BindRequest{"x", "y", "z"}),
                 Bearer(alice.accessToken))
                .status,
            400);
  Headers dup = Bearer(alice.accessToken);
  dup.emplace_back("X-Machine-Key", "key-1");
  // The key is already taken by the first machine, even though the account is the same, so the
  // answer is a conflict.
  EXPECT_EQ(Send("POST", "/api/machines", Json(types::BindRequest{"x", "y", "z"}), dup).status,
            409);
  // One machine remains, which shows that none of the three refused binds left a record behind.
  EXPECT_EQ(server_->Machines("alice").size(), 1u);
}

TEST_F(FakeServerTest, HeartbeatReflectsAgentAndRotationAsksForNewConfig) {
  const TokenPair alice = server_->IssueTokens("alice");
  types::BindResponse bound = Bind(alice.accessToken, "key-1", "pc");
  // Kept from before the rotation, to show later that the secret really changed.
  const std::string oldSecret = server_->Secrets(bound.machineId)->secretKey;

  types::HeartbeatResponse beat = Beat("key-1", bound.configVersion, false);
  // The agent reports the version it was given at binding, so there is nothing new to fetch.
  EXPECT_FALSE(beat.configUpdated);
  EXPECT_EQ(beat.status, "active");
  types::Machine m = *server_->GetMachine(bound.machineId);
  EXPECT_TRUE(m.online);
  EXPECT_TRUE(m.lastSeenAt);
  EXPECT_EQ(m.agentVersion, "0.6.1");
  // Comparing with an optional that holds false tells "reported as unavailable" apart from "not
  // reported".
  EXPECT_EQ(m.rdpAvailable, std::optional<bool>(false));
  Beat("key-1", bound.configVersion, std::nullopt);
  // This checks that the optional is empty, not that it holds false: a heartbeat without the value
  // clears the earlier report.
  EXPECT_FALSE(server_->GetMachine(bound.machineId)->rdpAvailable);

  HttpResponse rotated =
      Send("POST", "/api/machines/" + std::to_string(bound.machineId) + "/rotate-key", std::nullopt,
           Bearer(alice.accessToken));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::int64_t newVersion =
      DecodeOrFail<types::RotateKeyResponse>(rotated.body).configVersion;
  // Rotation raises the version by exactly one, so a machine bound at version 1 would now be at 2.
  EXPECT_EQ(newVersion, bound.configVersion + 1);

  // The agent still reports the old version, and that mismatch is what makes the server ask for a
  // fetch.
  beat = Beat("key-1", bound.configVersion, true);
  EXPECT_TRUE(beat.configUpdated);
  EXPECT_EQ(beat.configVersion, newVersion);

  HttpResponse cfg = Send("POST", "/api/agent/config", std::nullopt, MachineKey("key-1"));
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  types::AgentConfigResponse config = DecodeOrFail<types::AgentConfigResponse>(cfg.body);
  EXPECT_EQ(config.configVersion, newVersion);
  const std::string newSecret = server_->Secrets(bound.machineId)->secretKey;
  EXPECT_NE(newSecret, oldSecret);
  // The fetched configuration must contain the new secret; a higher version with the old text
  // would leave the agent on the old key.
  EXPECT_NE(config.config.find("secretKey = \"" + newSecret + "\""), std::string::npos);
  // Once the agent reports the new version the request to update stops, which closes the cycle.
  EXPECT_FALSE(Beat("key-1", newVersion, true).configUpdated);

  // A change made by a test control is seen the same way.
  EXPECT_EQ(server_->BumpConfigVersion(bound.machineId), newVersion + 1);
  // The server is now one version ahead of newVersion, so the heartbeat that was up to date two
  // checks earlier is out of date again.
  EXPECT_TRUE(Beat("key-1", newVersion, true).configUpdated);

  // A missing key and an unknown one are refused alike, on both agent endpoints.
  for (const Headers& h : {Headers{}, MachineKey("key-unknown")}) {
    EXPECT_EQ(
        Send("POST", "/api/agent/heartbeat", Json(types::HeartbeatRequest{1, "0.6.0", true}), h)
            .status,
        401);
    EXPECT_EQ(Send("POST", "/api/agent/config", std::nullopt, h).status, 401);
  }
}

TEST_F(FakeServerTest, MachinesAreScopedToTheirAccount) {
  const TokenPair alice = server_->IssueTokens("alice");
  const TokenPair bob = server_->IssueTokens("bob");
  const std::int64_t id = server_->AddMachine("alice", "pc", "key-a");
  const std::string base = "/api/machines/" + std::to_string(id);

  HttpResponse list = Send("GET", "/api/machines", std::nullopt, Bearer(bob.accessToken));
  EXPECT_EQ(list.status, 200);
  // Bob's list is empty with status 200: other accounts' machines are left out, not reported as an
  // error.
  EXPECT_TRUE(DecodeOrFail<types::MachineList>(list.body).empty());
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> body;
  } foreign[] = {
      {"PATCH", base, R"({"name":"mine"})"},
      {"DELETE", base, std::nullopt},
      {"POST", base + "/rotate-key", std::nullopt},
      {"POST", base + "/connect-tickets", std::nullopt},
      {"PATCH", "/api/machines/999", R"({"name":"none"})"},
  };
  // Bob gets the same status and text for alice's machine as for number 999, which does not exist,
  // so the answer does not tell him which numbers are in use.
  for (const Case& c : foreign) {
    HttpResponse res = Send(c.method, c.path, c.body, Bearer(bob.accessToken));
    EXPECT_EQ(res.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(ErrorText(res), "machine not found");
  }
  // The unchanged name shows that the foreign patch had no effect, and version 1 that the foreign
  // rotation had none, since a rotation would have made it 2.
  EXPECT_EQ(server_->GetMachine(id)->name, "pc");
  EXPECT_EQ(server_->GetMachine(id)->configVersion, 1);

  // A patch changes only the members it carries.
  HttpResponse renamed = Send("PATCH", base, R"({"name":"desk"})", Bearer(alice.accessToken));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(DecodeOrFail<types::Machine>(renamed.body).name, "desk");
  HttpResponse disabled = Send("PATCH", base, R"({"status":"revoked"})", Bearer(alice.accessToken));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  types::Machine m = DecodeOrFail<types::Machine>(disabled.body);
  // The second patch carried only a status, so the name set by the first must survive it.
  EXPECT_EQ(m.name, "desk");
  EXPECT_EQ(m.status, "revoked");
  // A status the server does not know is refused with 400, although the machine is alice's own.
  EXPECT_EQ(Send("PATCH", base, R"({"status":"paused"})", Bearer(alice.accessToken)).status, 400);

  EXPECT_EQ(Send("DELETE", base, std::nullopt, Bearer(alice.accessToken)).status, 200);
  EXPECT_FALSE(server_->GetMachine(id));
  // Deleting the machine also ends its key: the agent's next heartbeat is treated like one from an
  // unknown machine.
  EXPECT_EQ(Send("POST", "/api/agent/heartbeat", Json(types::HeartbeatRequest{1, "0.6.0", true}),
                 MachineKey("key-a"))
                .status,
            401);
}

TEST_F(FakeServerTest, TicketRedeemsOnceIntoASession) {
  server_->SetRelay(RelaySettings{"relay.example", 7000, "relay-secret"});
  const TokenPair alice = server_->IssueTokens("alice");
  const TokenPair bob = server_->IssueTokens("bob");
  const std::int64_t id = server_->AddMachine("alice", "pc");
  // Read directly from the server, so the redeemed session can be compared with what the machine
  // itself would use.
  const MachineSecrets secrets = *server_->Secrets(id);

  HttpResponse issued = Send("POST", "/api/machines/" + std::to_string(id) + "/connect-tickets",
                             std::nullopt, Bearer(alice.accessToken));
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string code = DecodeOrFail<types::TicketResponse>(issued.body).code;
  ASSERT_FALSE(code.empty());

  const std::string redeem = Json(types::RedeemRequest{code});
  // Another account cannot spend it, and does not use it up.
  EXPECT_EQ(Send("POST", "/api/tickets/redeem", redeem, Bearer(bob.accessToken)).status, 404);

  // Coming after bob's refused attempt, this success shows that his try did not spend the ticket.
  HttpResponse first = Send("POST", "/api/tickets/redeem", redeem, Bearer(alice.accessToken));
  ASSERT_EQ(first.status, 200) << first.body;
  types::RedeemResponse r = DecodeOrFail<types::RedeemResponse>(first.body);
  EXPECT_GT(r.sessionId, 0);
  EXPECT_EQ(r.frpsAddr, "relay.example");
  EXPECT_EQ(r.frpsPort, 7000);
  EXPECT_EQ(r.frpsToken, "relay-secret");
  // The console's side must get the same proxy name and secret as the machine's configuration, or
  // the two ends could not meet at the relay.
  EXPECT_EQ(r.serverName, secrets.proxyName);
  EXPECT_EQ(r.secretKey, secrets.secretKey);
  // No fixed port was set, so the server picks one itself; it must be a usable number from 1 to
  // 65535, not 0.
  EXPECT_GT(r.bindPort, 0);
  EXPECT_LE(r.bindPort, 65535);

  HttpResponse second = Send("POST", "/api/tickets/redeem", redeem, Bearer(alice.accessToken));
  // A spent ticket answers 404, the same status that a stranger's attempt gets.
  EXPECT_EQ(second.status, 404);
  EXPECT_FALSE(ErrorText(second).empty());

  const std::string end = "/api/sessions/" + std::to_string(r.sessionId) + "/end";
  EXPECT_EQ(Send("POST", end, std::nullopt, Bearer(bob.accessToken)).status, 404);
  // Exactly one session exists after three redeem attempts, so the refused ones created none. The
  // assertion is fatal because the next lines index the list.
  ASSERT_EQ(server_->Sessions().size(), 1u);
  // Checked between the two end requests, to show that bob's refused one did not end alice's
  // session.
  EXPECT_FALSE(server_->Sessions()[0].ended);
  EXPECT_EQ(Send("POST", end, std::nullopt, Bearer(alice.accessToken)).status, 200);
  EXPECT_TRUE(server_->Sessions()[0].ended);
  EXPECT_EQ(server_->Sessions()[0].machineId, id);
}

TEST_F(FakeServerTest, RecordsEveryRequestWithHeadersAndBody) {
  // None of these three requests has valid credentials or a known path to rely on; logging must
  // not depend on the request being accepted.
  Send("POST", "/api/agent/heartbeat?x=1", R"({"configVersion":3})",
       {{"X-Machine-Key", "k"}, {"User-Agent", "corvane/0.6.0"}});
  Send("GET", "/api/machines", std::nullopt, Bearer("t"));
  Send("GET", "/no/such/path", std::nullopt);

  std::vector<RecordedRequest> all = server_->Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/api/agent/heartbeat");
  // The target keeps the query string, while the path leaves it out so that lookups by path still
  // match.
  EXPECT_EQ(all[0].target, "/api/agent/heartbeat?x=1");
  EXPECT_EQ(all[0].body, R"({"configVersion":3})");
  // The header was sent as X-Machine-Key and is looked up in lower case, so names must match
  // regardless of case.
  EXPECT_EQ(all[0].Header("x-machine-key"), "k");
  EXPECT_EQ(all[0].Header("User-Agent"), "corvane/0.6.0");
  // This header was added by TrySend because the request had a body, not by the test.
  EXPECT_EQ(all[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(all[0].Header("Authorization"));
  EXPECT_EQ(all[1].Header("Authorization"), "Bearer t");
  EXPECT_TRUE(all[1].body.empty());

  EXPECT_EQ(server_->RequestsTo("/api/machines").size(), 1u);
  EXPECT_EQ(server_->RequestsTo("POST", "/api/machines").size(), 0u);
  EXPECT_EQ(server_->RequestsTo("GET", "/no/such/path").size(), 1u);
  // With a wait of zero this succeeds only if the request is already in the log; the next line
  // asks for one more than was sent and must time out.
  EXPECT_TRUE(server_->WaitForRequests("/api/machines", 1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(server_->WaitForRequests("/api/machines", 2, std::chrono::milliseconds(50)));
  server_->ClearRequests();
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(FakeServerTest, InjectedAnswersApplyOnceOrUntilCleared) {
  const TokenPair alice = server_->IssueTokens("alice");
  const Headers auth = Bearer(alice.accessToken);

  // Without a repeat argument the fault is used up by one request, so the second GET gets the
  // normal answer.
  server_->RespondWithError("GET", "/api/machines", 503, "maintenance");
  HttpResponse faulted = Send("GET", "/api/machines", std::nullopt, auth);
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(ErrorText(faulted), "maintenance");
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, auth).status, 200);
  // Another method on the same path is not affected.
  server_->RespondWith("POST", "/api/machines", 500, "", FaultTimes::Always);
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, auth).status, 200);

  server_->RespondWith("GET", "/api/machines", 403, "plain text", FaultTimes::Always);
  // Two rounds show that this fault stays after its first use, and the body must arrive exactly as
  // given, with no JSON around it.
  for (int i = 0; i < 2; ++i) {
    HttpResponse res = Send("GET", "/api/machines", std::nullopt, auth);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "plain text");
  }
  server_->ClearFaults();
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, auth).status, 200);
  // Faulted requests are logged too: one 503, one normal, one beside the POST fault, two 403s and
  // one after clearing make six.
  EXPECT_EQ(server_->RequestsTo("GET", "/api/machines").size(), 6u);
}

TEST_F(FakeServerTest, InjectedDelayAndDroppedConnection) {
  const TokenPair alice = server_->IssueTokens("alice");
  const Headers auth = Bearer(alice.accessToken);

  // A delay only postpones the normal answer, so the status must still be 200 and at least 300 ms
  // must pass.
  server_->DelayBy("GET", "/api/machines", std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, auth).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  server_->DropConnection("GET", "/api/machines");
  // Dropping the connection gives no HTTP answer at all, so TrySend is used and its failure is the
  // expected result.
  Result<HttpResponse> dropped = TrySend("GET", "/api/machines", std::nullopt, auth);
  EXPECT_FALSE(dropped) << "status " << (dropped ? dropped->status : 0);
  // The drop applied to one request only, and the client can still reach the server afterwards.
  EXPECT_EQ(Send("GET", "/api/machines", std::nullopt, auth).status, 200);
}

TEST_F(FakeServerTest, DestructionCutsAnInjectedDelayShort) {
  // A minute is far longer than the test may take, so finishing early proves that the wait was cut
  // short.
  server_->DelayBy("GET", "/api/machines", std::chrono::milliseconds(60000));
  platform::HttpRequest req;
  req.url = server_->BaseUrl() + "/api/machines";
  std::atomic<bool> answered{false};
  // The request runs on its own thread because it blocks while the server holds back the answer.
  // It captures locals by reference, which works because the thread is joined before they go away.
  std::jthread caller([&] {
    (void)client_.Send(req);
    answered = true;
  });
  // Waits until the server has logged the request; destroying it sooner could miss the delay and
  // prove nothing.
  ASSERT_TRUE(server_->WaitForRequests("/api/machines", 1, std::chrono::seconds(10)));
  auto start = std::chrono::steady_clock::now();
  // Destroys the server now instead of at the end of the test, so the time taken can be measured;
  // server_ must not be used after this.
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The flag is set after Send returns, so it can be read reliably only once the thread has ended.
  // Whether Send succeeded does not matter here, only that it came back.
  caller.join();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace corvane::testing
