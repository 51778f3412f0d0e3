#pragma once
// The fixture of the tests against the real peers: the fake management
// server with an account, and on demand frps, the machine's RDP port, a bound
// agent with its real frpc, redeemed sessions and real visitors.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "platform/files/fs.hpp"
#include "platform/session/env.hpp"
#include "realpeers/peers.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::realpeers {

using testing::Eventually;
using testing::FakeServer;
using testing::ReadFile;
using testing::WriteFile;

// Holds quote, backslash and non-ASCII text, and no single quote (the relay's
// own configuration takes it as a literal string).
inline const std::string kRelayToken = "relay \"to\\ken\" 令牌";

inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

using ScopedEnv = testing::EnvGuard;

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    std::optional<FrpPrograms> found = FindFrp(why);
    if (!found) GTEST_SKIP() << why;
    frp = *found;
    server = FakeServer::Start().value();
    server->AddAccount("alice", "password1");
    jwt = server->IssueTokens("alice").accessToken;
  }

  // frps, the machine's RDP port (an echo service unless another port is
  // given), and a bound agent whose frpc has published the machine's proxy.
  void BringUpMachine(int rdpPort = 0) {
    Result<std::unique_ptr<Frps>> f = Frps::Start(frp, root.Str(), kRelayToken);
    ASSERT_TRUE(f) << f.error().Text();
    frps = std::move(*f);
    if (rdpPort == 0) {
      Result<std::unique_ptr<EchoServer>> e = EchoServer::Start();
      ASSERT_TRUE(e) << e.error().Text();
      echo = std::move(*e);
      rdpPort = echo->Port();
    }
    server->SetRelay({"127.0.0.1", frps->Port(), kRelayToken});
    server->SetRdpPort(rdpPort);

    Result<std::unique_ptr<AgentProcess>> a = AgentProcess::Start(
        AGENT_PATH, server->BaseUrl(), root.File("agent-data"), frp.frpc, 300ms, rdpPort);
    ASSERT_TRUE(a) << a.error().Text();
    agent = std::move(*a);
    Result<types::IPCStatus> st = agent->Bind(jwt, "pc-01");
    ASSERT_TRUE(st) << st.error().Text() << agent->Output();
    machineId = st->machineId;
    ASSERT_TRUE(
        Eventually([&] { return Count(agent->FrpcLog(), "start proxy success") == 1; }, 15s))
        << agent->FrpcLog() << agent->Output();
  }

  // Redeems a ticket for the machine as the console does.
  types::RedeemResponse Redeem() {
    apiclient::Client c = apiclient::New(server->BaseUrl());
    c.Token = jwt;
    Result<types::TicketResponse> t = c.CreateTicket(machineId);
    EXPECT_TRUE(t) << t.error().Text();
    if (!t) return {};
    Result<types::RedeemResponse> r = c.RedeemTicket(t->code);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(types::RedeemResponse{});
  }

  // A real frpc visitor for the session, configured by VisitorTOML.
  Child StartVisitor(const types::RedeemResponse& r, const std::string& tag) {
    std::string dir = root.File("visitor-" + tag);
    EXPECT_TRUE(platform::MkdirAll(dir));
    frpcgen::Visitor v{r.frpsAddr,  r.frpsPort, r.frpsToken, "rdp-v-" + tag,      r.serverName,
                       r.secretKey, "",         r.bindPort,  dir + "/visitor.log"};
    std::string conf = dir + "/visitor.toml";
    WriteFile(conf, frpcgen::VisitorTOML(v));
    Result<Child> c = StartFrpc(frp, conf);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : Child();
  }

  // Whether a fresh payload comes back whole through the visitor's port.
  static bool RoundTrip(int port) {
    std::string payload = RandomBytes(64 * 1024);
    Result<std::string> got = Exchange(port, payload, payload.size());
    return got && *got == payload;
  }

  // What a connection through the visitor's port gets back for a payload.
  static std::string Answer(int port) {
    Result<std::string> got = Exchange(port, "ping", 4, 3s);
    return got.value_or("<no connection>");
  }

  // xrdp as the machine's RDP server (see Xrdp for its port).
  void StartXrdp() {
    ASSERT_TRUE(platform::MkdirAll(root.File("xrdp")));
    Result<std::unique_ptr<Xrdp>> x = Xrdp::Start(root.File("xrdp"));
    ASSERT_TRUE(x) << x.error().Text();
    xrdp = std::move(*x);
  }

  // A screen for FreeRDP's client (DISPLAY) and a home directory (HOME)
  // whose FreeRDP settings trust xrdp's certificate at 127.0.0.1:port, as
  // after a user accepted it once.
  void StartScreen(int port) {
    ASSERT_TRUE(platform::MkdirAll(root.File("x11")));
    ASSERT_TRUE(platform::MkdirAll(root.File("home/.config/freerdp")));
    Result<std::unique_ptr<Xvfb>> x = Xvfb::Start(root.File("x11"));
    ASSERT_TRUE(x) << x.error().Text();
    screen = std::move(*x);
    WriteFile(root.File("home/.config/freerdp/known_hosts2"), xrdp->KnownHostLine(port));
    display.emplace("DISPLAY", screen->Display());
    home.emplace("HOME", root.File("home"));
  }

  // Whether the screen shows xrdp's login box (350 x 430 pixels of its colour).
  bool LoginScreenShown() const { return screen->PixelsOf(Xrdp::kLoginScreenColour) > 50000; }

  testing::TempDir root;
  FrpPrograms frp;
  std::unique_ptr<FakeServer> server;
  std::string jwt;
  std::unique_ptr<Frps> frps;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<AgentProcess> agent;
  std::int64_t machineId = 0;
  std::unique_ptr<Xrdp> xrdp;
  std::unique_ptr<Xvfb> screen;
  std::optional<ScopedEnv> display, home;
};

// The X.224 Connection Request with an RDP negotiation request that the
// console sends to prove an RDP server answers.
inline const std::string kX224Request(
    "\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x03\x00\x00\x00", 19);

}  // namespace corvane::realpeers
