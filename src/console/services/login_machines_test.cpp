/*
 * Runs LoginService and MachinesService against a fake management server and checks the answer the
 * caller gets, the requests that reached the server, and the token pair left behind. Both services
 * share one State, so a pair stored by a sign-in, a password change or a renewal is what the next
 * call sends. A test either goes through Login or plants a session with SignedIn, then compares
 * memory and file through ExpectStored. Scripted answers and expired tokens bring about failures,
 * which must leave the stored pair alone while the address keeps its origin.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/services/login_service.hpp"
#include "console/services/machines_service.hpp"
#include "console/services/state.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

using testing::FakeServer;

// Members initialise in declaration order: `dir` must precede `path`, which lies inside it, and
// `oldKeyDir` reads the variable before SetUp overwrites it.
struct ServicesTest : ::testing::Test {
  testing::TempDir dir;
  std::optional<std::string> oldKeyDir = platform::GetEnv("CORVANE_KEY_DIR");
  std::unique_ptr<FakeServer> server = FakeServer::Start().value();
  std::string path = dir.File("console.json");
  std::shared_ptr<State> state;
  std::unique_ptr<LoginService> login;
  std::unique_ptr<MachinesService> machines;

  void SetUp() override {
    // Set before the State exists, so the directory is in place before a token can be sealed or
    // unsealed. No console.json has been written yet, so loadState starts out empty.
    platform::SetEnv("CORVANE_KEY_DIR", dir.File("keys"));
    state = State::loadState(path);
    login = std::make_unique<LoginService>(state);
    machines = std::make_unique<MachinesService>(state);
    server->AddAccount("alice", " pass word ");
  }
  void TearDown() override {
    // An empty optional means the variable was absent, which is restored by unsetting it rather
    // than by setting it to an empty string.
    if (oldKeyDir) {
      platform::SetEnv("CORVANE_KEY_DIR", *oldKeyDir);
    } else {
      platform::UnsetEnv("CORVANE_KEY_DIR");
    }
  }

  // Signed in as alice with a pair the server issued.
  testing::TokenPair SignedIn() {
    testing::TokenPair pair = server->IssueTokens("alice");
    // Goes around Login, so no sign-in request shows up in the server's record. setSession writes
    // the file at once, which lets ExpectStored check it straight away.
    state->setSession(server->BaseUrl(), pair.accessToken, pair.refreshToken, "alice");
    return pair;
  }

  // The stored pair, in memory and as a restarted console reads it.
  void ExpectStored(const std::string& token, const std::string& refresh) {
    State::Snapshot mem = state->snapshot();
    EXPECT_EQ(mem.token, token);
    EXPECT_EQ(mem.refreshToken, refresh);
    // A second State on the same path has to unseal what the first one sealed. A token that could
    // not be sealed is left out of the file, so this half would fail while the in-memory half
    // still passed.
    State::Snapshot file = State::loadState(path)->snapshot();
    EXPECT_EQ(file.token, token);
    EXPECT_EQ(file.refreshToken, refresh);
  }
};

TEST_F(ServicesTest, SignInStoresTheSessionAndReturnsTheNameAsTyped) {
  login->SetServer(server->BaseUrl());
  Result<std::string> name = login->Login("alice", " pass word ");
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "alice");

  auto reqs = server->RequestsTo("POST", "/api/auth/login");
  ASSERT_EQ(reqs.size(), 1u);
  // The blanks around the password must reach the server untrimmed.
  EXPECT_EQ(reqs[0].body, R"({"username":"alice","password":" pass word "})");
  // Login puts no token on its client, so the request carries no credentials but those in the
  // body.
  EXPECT_EQ(reqs[0].Header("Authorization"), std::nullopt);

  std::optional<testing::TokenPair> issued = server->CurrentTokens("alice");
  ASSERT_TRUE(issued);
  ExpectStored(issued->accessToken, issued->refreshToken);
  SessionInfo info = State::loadState(path)->session();
  EXPECT_EQ(info.Server, server->BaseUrl());
  EXPECT_EQ(info.Username, "alice");
  EXPECT_TRUE(info.LoggedIn);

  login->Logout();
  info = login->Session();
  EXPECT_EQ(info.Server, server->BaseUrl());
  // Logging out empties the name and the tokens but keeps the address, so signing in again needs
  // no SetServer.
  EXPECT_EQ(info.Username, "");
  EXPECT_FALSE(info.LoggedIn);
}

// Login calls setSession only after a successful answer, so a refused attempt leaves whatever
// setServer kept: the pair and name for the same origin, nothing for a different one.
TEST_F(ServicesTest, FailedSignInKeepsTheEarlierSession) {
  testing::TokenPair pair = SignedIn();
  struct Case {
    const char* name;
    // A function, not a string, so that a case's scripted answer is installed only when the loop
    // reaches it. Set up while building the table, the 500 would also answer the wrong-password
    // case.
    std::function<std::string()> address;
    std::optional<std::string> text;  // nothing: any transport error
  } cases[] = {
      {"wrong password", [&] { return server->BaseUrl(); },
       "api 401: invalid username or password"},
      {"server error body",
       [&] {
         server->RespondWith("POST", "/api/auth/login", 500, "boom");
         return server->BaseUrl();
       },
       "api 500: 500 Internal Server Error: boom"},  // no error record: the status names it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address = c.address();
    login->SetServer(address);
    Result<std::string> name = login->Login("alice", "wrong");
    ASSERT_FALSE(name);
    if (c.text) {
      EXPECT_EQ(name.error().Text(), *c.text);
    }
    ExpectStored(pair.accessToken, pair.refreshToken);
    SessionInfo info = State::loadState(path)->session();
    EXPECT_EQ(info.Server, address);
    EXPECT_EQ(info.Username, "alice");
  }

  // Another server never gets the tokens of this one: choosing it signs out,
  // and a sign-in there that fails leaves the console signed out.
  login->SetServer("http://127.0.0.1:1");
  ASSERT_FALSE(login->Login("alice", "wrong"));
  ExpectStored("", "");
  SessionInfo info = State::loadState(path)->session();
  EXPECT_EQ(info.Server, "http://127.0.0.1:1");
  EXPECT_EQ(info.Username, "");
}

TEST_F(ServicesTest, PlainHttpToAnotherMachineWaitsForTheUsersConsent) {
  // The .invalid domain is reserved and never resolves, so no real host is contacted.
  const std::string plain = "http://mgmt.invalid:8080";
  login->SetServer(plain);
  EXPECT_TRUE(login->InsecureUnconfirmed());
  Result<std::string> refused = login->Login("alice", "password1");
  ASSERT_FALSE(refused);
  // Consent is checked before a client is created, so the error is this text and not a transport
  // failure.
  EXPECT_EQ(refused.error().Text(), kInsecureUnconfirmed);

  login->ConfirmInsecure();
  EXPECT_FALSE(login->InsecureUnconfirmed());
  // confirmInsecure saves immediately, so a State loaded from the file already knows the address.
  EXPECT_TRUE(State::loadState(path)->insecureConfirmed(plain)) << "asked once per address";
  Result<std::string> tried = login->Login("alice", "password1");
  ASSERT_FALSE(tried);  // the name does not resolve, but the request was made
  EXPECT_NE(tried.error().Text(), kInsecureUnconfirmed);

  // Encrypted, or never leaving this machine: nothing to consent to.
  for (const std::string& address : {std::string("https://mgmt.invalid"), server->BaseUrl()}) {
    login->SetServer(address);
    EXPECT_FALSE(login->InsecureUnconfirmed()) << address;
  }
  login->SetServer("http://other.invalid");
  EXPECT_TRUE(login->InsecureUnconfirmed()) << "another address is asked again";
}

TEST_F(ServicesTest, EveryCallNeedsItsPrerequisiteAndSendsNothingWithout) {
  // With no address stored, Login stops at its first check, ahead of the consent check and the
  // request.
  Result<std::string> name = login->Login("alice", " pass word ");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "请先设置服务端地址");

  login->SetServer(server->BaseUrl());  // an address but no sign-in
  std::int64_t id = server->AddMachine("alice", "pc");
  // Each entry reduces its call to an Error, so calls with different result types share one loop.
  // This relies on each of them failing, since a successful result has no error to read.
  const std::function<Error()> calls[] = {
      [&] { return login->ChangePassword(" pass word ", "new").error(); },
      [&] { return machines->List().error(); },
      [&] { return machines->Rename(id, "x").error(); },
      [&] { return machines->SetStatus(id, "revoked").error(); },
      [&] { return machines->Delete(id).error(); },
      [&] { return machines->RotateKey(id).error(); },
  };
  for (const auto& call : calls) EXPECT_EQ(call().Text(), "未登录");
  // The token check comes before a client is built. AddMachine acts on the fake server directly
  // and leaves no request behind.
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_FALSE(login->Session().LoggedIn);
}

TEST_F(ServicesTest, ChangePasswordReplacesTheStoredTokens) {
  testing::TokenPair before = SignedIn();

  corvane::Status wrong = login->ChangePassword("nope", "next");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "api 400: old password is incorrect");
  ExpectStored(before.accessToken, before.refreshToken);

  ASSERT_TRUE(login->ChangePassword(" pass word ", "next"));
  auto reqs = server->RequestsTo("POST", "/api/auth/change-password");
  // The refused attempt counts too, so index 1 is the change that succeeded.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"oldPassword":" pass word ","newPassword":"next"})");
  // The change is authorised with the old token; the new pair arrives only in its answer.
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + before.accessToken);
  std::optional<testing::TokenPair> after = server->CurrentTokens("alice");
  ASSERT_TRUE(after);
  EXPECT_NE(after->accessToken, before.accessToken);
  ExpectStored(after->accessToken, after->refreshToken);
  // updateTokens touches just the two tokens, so address and name carry over.
  SessionInfo info = login->Session();
  EXPECT_EQ(info.Server, server->BaseUrl());
  EXPECT_EQ(info.Username, "alice");
  EXPECT_EQ(server->Password("alice"), "next");

  // The answer's pair replaces the stored one as it is, even when empty.
  server->RespondWith("POST", "/api/auth/change-password", 200,
                      R"({"token":"","refreshToken":""})");
  ASSERT_TRUE(login->ChangePassword("next", "third"));
  ExpectStored("", "");
  // LoggedIn is derived from a non-empty access token, so an empty pair signs the user out. The
  // name stays, unlike after Logout, which clears it.
  EXPECT_FALSE(login->Session().LoggedIn);
  EXPECT_EQ(login->Session().Username, "alice");
}

// A 401 here goes straight back to the caller: no refresh request is sent and updateTokens is not
// reached, so the expired pair stays stored.
TEST_F(ServicesTest, ExpiredTokenOnPasswordChangeIsNotRenewed) {
  testing::TokenPair pair = SignedIn();
  server->ExpireAccessTokens();
  corvane::Status st = login->ChangePassword(" pass word ", "next");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "api 401: token expired");
  EXPECT_TRUE(server->RequestsTo("/api/auth/refresh").empty());
  ExpectStored(pair.accessToken, pair.refreshToken);
}

TEST_F(ServicesTest, ExpiredTokenIsRenewedOnceAndTheNewPairStored) {
  SignedIn();
  std::int64_t id = server->AddMachine("alice", "pc-1");
  server->ExpireAccessTokens();

  // The first attempt carries the expired token; the client then renews the pair, hands it to the
  // token saver and still delivers the list.
  Result<std::optional<types::MachineList>> list = machines->List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_TRUE(*list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].id, id);
  EXPECT_EQ((**list)[0].name, "pc-1");
  EXPECT_EQ(server->RequestsTo("/api/auth/refresh").size(), 1u);

  std::optional<testing::TokenPair> renewed = server->CurrentTokens("alice");
  ASSERT_TRUE(renewed);
  ExpectStored(renewed->accessToken, renewed->refreshToken);

  // The next call starts from the renewed pair.
  ASSERT_TRUE(machines->RotateKey(id));
  // RotateKey builds its own client from a new snapshot, so it sends the renewed token and the
  // refresh count stays at 1.
  EXPECT_EQ(server->Requests().back().Header("Authorization"), "Bearer " + renewed->accessToken);
  EXPECT_EQ(server->RequestsTo("/api/auth/refresh").size(), 1u);
}

TEST_F(ServicesTest, FailedRenewalIsAnExpiredSignInAndKeepsTheTokens) {
  testing::TokenPair pair = SignedIn();
  server->ExpireAccessTokens();
  server->RespondWithError("POST", "/api/auth/refresh", 401, "refresh token revoked");
  Result<std::optional<types::MachineList>> list = machines->List();
  ASSERT_FALSE(list);
  // The outer 401 wraps the refresh call's own error, so both reasons reach the caller.
  EXPECT_EQ(list.error().Text(),
            "api 401: 登录态无效且自动续期失败: api 401: refresh token revoked");
  EXPECT_EQ(list.error().ApiStatus(), 401);
  ExpectStored(pair.accessToken, pair.refreshToken);
}

TEST_F(ServicesTest, MachineActionsSendOneMemberAndPassErrorsOn) {
  SignedIn();
  std::int64_t id = server->AddMachine("alice", "pc-1");
  const std::string route = "/api/machines/" + std::to_string(id);

  ASSERT_TRUE(machines->Rename(id, " new & name "));
  ASSERT_TRUE(machines->SetStatus(id, "revoked"));
  auto patches = server->RequestsTo("PATCH", route);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].body, R"({"name":" new \u0026 name "})");
  EXPECT_EQ(patches[1].body, R"({"status":"revoked"})");
  EXPECT_EQ(server->GetMachine(id)->name, " new & name ");
  EXPECT_EQ(server->GetMachine(id)->status, "revoked");

  // Read before the rotation, so the check for one step up does not depend on the starting
  // version.
  std::int64_t version = server->GetMachine(id)->configVersion;
  ASSERT_TRUE(machines->RotateKey(id));
  EXPECT_EQ(server->RequestsTo("POST", route + "/rotate-key").size(), 1u);
  EXPECT_EQ(server->GetMachine(id)->configVersion, version + 1);

  // Values go out unchecked; the server's refusal comes back as its text.
  corvane::Status bad = machines->SetStatus(id, "paused");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "api 400: status must be active or revoked");

  ASSERT_TRUE(machines->Delete(id));
  auto deletes = server->RequestsTo("DELETE", route);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, "");
  EXPECT_FALSE(server->GetMachine(id));
  // The machine is gone by now, so the server's 404 must come through unchanged.
  corvane::Status gone = machines->Rename(id, "again");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "api 404: machine not found");
}

TEST_F(ServicesTest, ListTellsNoListApartFromAnEmptyOne) {
  SignedIn();
  struct Case {
    const char* body;
    // Kept apart from 0: "[]" gives a list of size 0, while "null" gives no list at all, and both
    // count as success.
    std::optional<std::size_t> size;  // nothing: no list
  } cases[] = {{"", std::nullopt}, {"null", std::nullopt}, {" null\n", std::nullopt}, {"[]", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server->RespondWith("GET", "/api/machines", 200, c.body);
    Result<std::optional<types::MachineList>> list = machines->List();
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->has_value(), c.size.has_value());
    // Looks at the size only when both sides have a list, so a mismatch fails the check above
    // without dereferencing an empty optional.
    if (c.size && *list) {
      EXPECT_EQ((*list)->size(), *c.size);
    }
  }

  // A wrongly typed field, here an id given as a string, fails the whole call instead of yielding
  // a partial list.
  server->RespondWith("GET", "/api/machines", 200, R"([{"id":"1"}])");
  EXPECT_FALSE(machines->List());
  // Text after a complete JSON value is an error too, even though "[]" alone would decode.
  server->RespondWith("GET", "/api/machines", 200, "[] x");
  EXPECT_FALSE(machines->List());
}

}  // namespace
}  // namespace corvane::console
