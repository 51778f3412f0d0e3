/*
 * Drives the bridge the way a page does, with arguments written as JSON text, against real
 * services and an in-process fake server. The fixture builds one State in a temporary directory,
 * the four services on it and the bridge over them. Tests go through Ok or Err, which check
 * success or failure and return the JSON or the error text, then compare the effect on the fake
 * server. They cover the table of names, a whole session from login to logout, the shortening of
 * errors, and the refusal of bad arguments.
 */
#include "console/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

using testing::FakeServer;

// Discards events, as no test here looks at them.
struct NoEvents : EventSink {
  void Emit(const std::string&, const std::string&) override {}
};

// Members are destroyed in reverse order, so the bridge goes before the services it refers to and
// the temporary directory goes after them all.
struct BridgeTest : ::testing::Test {
  testing::TempDir dir;
  // Read while the fixture is constructed, before SetUp replaces the variable.
  std::optional<std::string> oldKeyDir = platform::GetEnv("CORVANE_KEY_DIR");
  std::unique_ptr<FakeServer> server = FakeServer::Start().value();
  std::shared_ptr<State> state;
  std::unique_ptr<LoginService> login;
  std::unique_ptr<MachinesService> machines;
  std::unique_ptr<AgentService> agent;
  std::unique_ptr<ConnectService> connect;
  std::unique_ptr<Bridge> bridge;

  void SetUp() override {
    // Set before the state and services are created, so that whatever they read from it lies
    // inside the temporary directory.
    platform::SetEnv("CORVANE_KEY_DIR", dir.File("keys"));
    state = State::loadState(dir.File("console.json"));
    login = std::make_unique<LoginService>(state);
    machines = std::make_unique<MachinesService>(state);
    AgentServiceOptions agentOptions;
    agentOptions.dataDir = dir.File("data");
    // The fixture creates no such file, so the agent service is not pointed at a program installed
    // on the machine.
    agentOptions.agentPath = dir.File("no-agent");
    agent = std::make_unique<AgentService>(state, agentOptions);
    connect = std::make_unique<ConnectService>(state, std::make_shared<NoEvents>());
    bridge = std::make_unique<Bridge>(*login, *machines, *agent, *connect);
    server->AddAccount("alice", "pw");
  }
  void TearDown() override {
    // A variable that was absent is removed again rather than left empty, so later tests in the
    // process see the same environment as before.
    if (oldKeyDir) {
      platform::SetEnv("CORVANE_KEY_DIR", *oldKeyDir);
    } else {
      platform::UnsetEnv("CORVANE_KEY_DIR");
    }
  }

  // The page's call with its arguments written as a JSON array.
  Result<std::string> Call(std::string_view name, std::string_view args) {
    Result<json::Value> v = json::Parse(args);
    // Marks the test failed even under Err, which would otherwise take the error returned below
    // for the refusal it expects.
    EXPECT_TRUE(v) << args;
    if (!v) return Fail("bad test arguments");
    return bridge->Call(name, *v);
  }

  std::string Ok(std::string_view name, std::string_view args) {
    Result<std::string> r = Call(name, args);
    // The streamed text is evaluated only when the expectation fails, so r.error() is read only
    // when there is an error. Err relies on the same for *r.
    EXPECT_TRUE(r) << name << " " << args << ": " << r.error().Text();
    return r ? *r : std::string();
  }

  std::string Err(std::string_view name, std::string_view args) {
    Result<std::string> r = Call(name, args);
    EXPECT_FALSE(r) << name << " " << args << " gave " << *r;
    return r ? std::string() : r.error().Text();
  }
};

TEST_F(BridgeTest, KnowsExactlyThePageOperations) {
  const std::vector<std::string> want = {
      "LoginService.Session",
      "LoginService.SetServer",
      "LoginService.Login",
      "LoginService.Logout",
      "LoginService.InsecureUnconfirmed",
      "LoginService.ConfirmInsecure",
      "LoginService.ChangePassword",
      "MachinesService.List",
      "MachinesService.Rename",
      "MachinesService.SetStatus",
      "MachinesService.Delete",
      "MachinesService.RotateKey",
      "AgentService.Status",
      "AgentService.Bind",
      "AgentService.Unbind",
      "ConnectService.Connect",
      "ConnectService.EndSession",
  };
  // Compares order as well as content: a new table entry must be added to want at the same
  // position.
  EXPECT_EQ(bridge->Names(), want);
  for (const std::string& name : want) EXPECT_TRUE(bridge->Has(name)) << name;

  // Near misses: a real operation kept out of the table, a wrong letter case, a name that is no
  // operation, a service without an operation, and the empty name.
  for (const char* name : {"ConnectService.ServiceShutdown", "LoginService.session",
                           "MachinesService.client", "LoginService", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(bridge->Has(name));
    Result<std::string> r = Call(name, "[]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrorKind::NotFound);
  }
}

// One running story: each step depends on the state left by those before it, so the order of the
// calls matters.
TEST_F(BridgeTest, PageCallsReachTheServicesAndGiveTheirResultsAsJson) {
  EXPECT_EQ(Ok("LoginService.Session", "[]"), R"({"server":"","username":"","loggedIn":false})");
  EXPECT_EQ(Ok("LoginService.InsecureUnconfirmed", "[]"), "false");
  // No server address is set yet, so login is refused with a request to set one first.
  EXPECT_EQ(Err("LoginService.Login", R"(["alice","pw"])"), "请先设置服务端地址");
  EXPECT_EQ(Ok("LoginService.SetServer", "[\"" + server->BaseUrl() + "\"]"), "null");
  EXPECT_EQ(Err("LoginService.Login", R"(["alice","nope"])"),
            "api 401: invalid username or password");
  EXPECT_EQ(Ok("LoginService.Login", R"(["alice","pw"])"), R"("alice")");
  // Passes a null value instead of an array, which the bridge takes as an empty argument list.
  EXPECT_EQ(bridge->Call("LoginService.Session", json::Value{}).value_or(""),
            R"({"server":")" + server->BaseUrl() + R"(","username":"alice","loggedIn":true})");

  std::int64_t id = server->AddMachine("alice", "pc-1");
  const std::string ids = std::to_string(id);
  EXPECT_EQ(Ok("MachinesService.Rename", "[" + ids + ",\"pc <2>\"]"), "null");
  EXPECT_EQ(server->GetMachine(id)->name, "pc <2>");
  EXPECT_EQ(Ok("MachinesService.SetStatus", "[" + ids + ",\"revoked\"]"), "null");
  EXPECT_EQ(server->GetMachine(id)->status, "revoked");
  // Taken just before RotateKey, so the check below measures that call's effect alone.
  std::int64_t version = server->GetMachine(id)->configVersion;
  EXPECT_EQ(Ok("MachinesService.RotateKey", "[" + ids + "]"), "null");
  EXPECT_EQ(server->GetMachine(id)->configVersion, version + 1);
  EXPECT_EQ(Ok("MachinesService.List", "[]"), json::Encode(server->Machines("alice")).value());
  EXPECT_NE(Ok("MachinesService.List", "[]").find(R"("name":"pc \u003c2\u003e")"),
            std::string::npos);

  EXPECT_EQ(Ok("MachinesService.Delete", "[" + ids + "]"), "null");
  EXPECT_FALSE(server->GetMachine(id));
  EXPECT_EQ(Ok("MachinesService.List", "[]"), "[]");
  // An empty 200 body leaves no list at all, which reaches the page as null, unlike the [] of an
  // account without machines just above.
  server->RespondWith("GET", "/api/machines", 200, "");
  EXPECT_EQ(Ok("MachinesService.List", "[]"), "null");
  // The largest id goes out whole; the server's refusal comes back as its text.
  EXPECT_EQ(Err("MachinesService.Delete", "[9223372036854775807]"), "api 404: machine not found");
  // The path shows all 19 digits of 2^63-1, so the id was not rounded through a floating-point
  // number on the way.
  EXPECT_EQ(server->Requests().back().path, "/api/machines/9223372036854775807");

  EXPECT_EQ(Ok("LoginService.ChangePassword", R"(["pw","pw2"])"), "null");
  EXPECT_EQ(server->Password("alice"), "pw2");
  EXPECT_EQ(Ok("LoginService.Logout", "[]"), "null");
  // Logging out clears the user but keeps the server address.
  EXPECT_EQ(Ok("LoginService.Session", "[]"),
            R"({"server":")" + server->BaseUrl() + R"(","username":"","loggedIn":false})");
  EXPECT_EQ(Err("MachinesService.List", "[]"), "未登录");
}

// An error's text carries outside words (here the address the user typed,
// in a transport error): the page gets one line of at most kShownErrorBytes.
TEST_F(BridgeTest, AnErrorReachesThePageShort) {
  // The login error quotes this address, and 3000 letters make it longer than the limit. SetServer
  // itself does not contact the address.
  const std::string address = "http://127.0.0.1:1/" + std::string(3000, 'p');
  EXPECT_EQ(Ok("LoginService.SetServer", "[\"" + address + "\"]"), "null");
  std::string text = Err("LoginService.Login", R"(["alice","pw"])");
  // The size equals the limit exactly, so the closing ellipsis, three bytes in UTF-8, counts
  // towards it.
  EXPECT_EQ(text.size(), kShownErrorBytes);
  EXPECT_EQ(text.rfind("Post \"http://127.0.0.1:1/ppp", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("ppp…")) << text;
}

TEST_F(BridgeTest, WrongArgumentsAreRefusedBeforeAnyServiceRuns) {
  // Points the state at the fake server, so a call that slipped past the argument checks could
  // show up among its requests.
  state->setServer(server->BaseUrl());
  // The integer cases mark the edges: 1e2 equals 100 but is refused for its exponent, and
  // 9223372036854775808 is one more than 64 signed bits hold. A quoted "42" is not converted.
  struct Case {
    const char* name;
    const char* args;
    const char* text;  // nothing: any text naming the operation
  } cases[] = {
      {"LoginService.Session", R"(["x"])", "LoginService.Session: expected 0 arguments, got 1"},
      {"LoginService.SetServer", "[]", "LoginService.SetServer: expected 1 argument, got 0"},
      {"LoginService.SetServer", "[5]",
       "LoginService.SetServer: argument 1 must be a string, got number 5"},
      {"LoginService.SetServer", "[null]",
       "LoginService.SetServer: argument 1 must be a string, got null"},
      {"LoginService.Login", R"(["alice"])", nullptr},
      {"LoginService.Login", R"(["alice","pw","x"])", nullptr},
      {"LoginService.Login", R"(["alice",{"p":1}])",
       "LoginService.Login: argument 2 must be a string, got object"},
      {"LoginService.Logout", "[0]", nullptr},
      {"LoginService.ChangePassword", R"(["pw",["pw2"]])", nullptr},
      {"MachinesService.List", "[1]", nullptr},
      {"MachinesService.Rename", R"([1.5,"x"])",
       "MachinesService.Rename: argument 1 must be an integer, got number 1.5"},
      {"MachinesService.Rename", R"(["42","x"])",
       "MachinesService.Rename: argument 1 must be an integer, got string"},
      {"MachinesService.Rename", R"([1e2,"x"])", nullptr},
      {"MachinesService.Rename", R"([9223372036854775808,"x"])", nullptr},
      {"MachinesService.Rename", "[1,2]", nullptr},
      {"MachinesService.SetStatus", R"([true,"revoked"])", nullptr},
      {"MachinesService.Delete", "[]", nullptr},
      {"MachinesService.Delete", "[null]", nullptr},
      {"MachinesService.RotateKey", R"(["1"])", nullptr},
      {"AgentService.Status", "[1]", "AgentService.Status: expected 0 arguments, got 1"},
      {"AgentService.Bind", "[7]", "AgentService.Bind: argument 1 must be a string, got number 7"},
      {"AgentService.Unbind", R"([""])", nullptr},
      {"ConnectService.Connect", R"(["1","pc"])",
       "ConnectService.Connect: argument 1 must be an integer, got string"},
      {"ConnectService.Connect", "[1]", "ConnectService.Connect: expected 2 arguments, got 1"},
      {"LoginService.Session", R"({"a":1})",
       "LoginService.Session: arguments must be an array, got object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Result<std::string> r = Call(c.name, c.args);
    ASSERT_FALSE(r) << *r;
    // These names exist and only their arguments are wrong, so the error must not look like an
    // unknown method.
    EXPECT_NE(r.error().Kind(), ErrorKind::NotFound);
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().Text(), c.text);
    } else {
      EXPECT_TRUE(r.error().Text().starts_with(std::string(c.name) + ": ")) << r.error().Text();
    }
  }
  // Together these show that no refused call did any work: the fake server saw no request, and the
  // refused SetServer calls left the address as it was.
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_EQ(state->snapshot().server, server->BaseUrl());
}

}  // namespace
}  // namespace corvane::console
