/*
 * Drives ServeRelayPlugin with hand-written request bodies against a SQLite store and checks the
 * JSON it answers. The fixture registers one machine, NewProxy wraps proxy fields in an envelope,
 * and Post delivers the body without a network. The single test starts from an allowed
 * registration, tries a series of refused requests, then switches the machine's status and asks
 * again.
 */
#include "server/relay/relay_plugin.hpp"

#include <gtest/gtest.h>

#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

class RelayPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    store = OpenSqliteStore(dir.File("server.db")).value();
    const std::int64_t user = store->AddUser("alice", "hash", 1).value();
    machine = store
                  ->AddMachine({.userId = user,
                                .name = "pc",
                                .osInfo = "os",
                                .agentVersion = "0.6.0",
                                .keyHash = "key-hash",
                                .proxyName = "rdp-0011",
                                .secretKey = "the-secret",
                                .relayToken = "the-relay-token",
                                .now = 1})
                  .value();
  }

  // What frps posts for a proxy, as JSON.
  static std::string NewProxy(const std::string& fields) {
    // The two closing braces end content and then the whole request, so `fields` must be bare
    // members with no trailing comma.
    return R"({"version":"0.1.0","op":"NewProxy","content":{"user":{"user":"","metas":null,"run_id":"r"},)" +
           fields + "}}";
  }

  platform::ServerResponse Post(const std::string& body) {
    platform::ServerRequest req;
    req.method = "POST";
    req.path = std::string(kRelayPluginPath);
    req.body = body;
    return ServeRelayPlugin(*store, req);
  }

  // Declared before store and so destroyed after it: the store lets go of its file before the
  // directory object ends.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  MachineRow machine;
};

TEST_F(RelayPlugin, OnlyTheMachinesOwnStcpProxyIsAllowed) {
  const std::string own =
      R"("proxy_name":"rdp-0011","proxy_type":"stcp","sk":"the-secret","metas":{"corvane":"the-relay-token"})";
  EXPECT_EQ(Post(NewProxy(own)).body, R"({"reject":false,"unchange":true})");

  struct Case {
    const char* what;
    std::string body;
    const char* reason;
  };
  // The order of the checks decides the reason: the tcp case also names a remote port, yet its
  // type is refused first. The old secret comes with the right relay token, as otherwise the token
  // check would answer.
  const Case cases[] = {
      {"tcp with a remote port",
       NewProxy(R"("proxy_name":"rdp-0011","proxy_type":"tcp","remote_port":3389)"),
       "only stcp proxies are allowed"},
      {"http", NewProxy(R"("proxy_name":"web","proxy_type":"http","custom_domains":["x"])"),
       "only stcp proxies are allowed"},
      {"another name",
       NewProxy(
           R"("proxy_name":"rdp-9999","proxy_type":"stcp","sk":"the-secret","metas":{"corvane":"the-relay-token"})"),
       "unknown or disabled machine"},
      {"no relay token",
       NewProxy(R"("proxy_name":"rdp-0011","proxy_type":"stcp","sk":"the-secret")"),
       "not this machine's agent"},
      {"an old secret",
       NewProxy(
           R"("proxy_name":"rdp-0011","proxy_type":"stcp","sk":"old","metas":{"corvane":"the-relay-token"})"),
       "outdated secret"},
      {"another operation", R"({"op":"Ping","content":{}})", "unexpected operation"},
      {"not JSON", "<html>", "unreadable request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = Post(c.body).body;
    // The whole text is compared, so the order of the keys counts as well.
    EXPECT_EQ(answer, std::string(R"({"reject":true,"reject_reason":")") + c.reason + "\"}");
  }

  // Disabled, the machine registers nothing and takes no connection.
  ASSERT_TRUE(store->PatchMachine(machine.userId, machine.id, std::nullopt, "revoked"));
  // The same body was allowed above, so the status alone causes this refusal.
  EXPECT_NE(Post(NewProxy(own)).body.find(R"("reject":true)"), std::string::npos);
  const std::string conn =
      R"({"op":"NewUserConn","content":{"proxy_name":"rdp-0011","proxy_type":"stcp","remote_addr":"1.2.3.4:5"}})";
  EXPECT_NE(Post(conn).body.find("unknown or disabled machine"), std::string::npos);
  ASSERT_TRUE(store->PatchMachine(machine.userId, machine.id, std::nullopt, "active"));
  // Active again, the machine takes the connection although the body holds no secret: this rule
  // looks only at the proxy name and the machine's status.
  EXPECT_EQ(Post(conn).body, R"({"reject":false,"unchange":true})");
  EXPECT_EQ(Post(R"({"op":"Login","content":{"version":"0.65.0"}})").body,
            R"({"reject":false,"unchange":true})");
}

}  // namespace
}  // namespace corvane::server
