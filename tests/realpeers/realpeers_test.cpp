// The product against the real frp relay and client on loopback: the
// configurations the agent and the console write are what frpc accepts, and
// a machine bound through the real agent is reachable through a real STCP
// visitor with the relay settings, proxy name and secret of a redeemed
// session; key rotation, a killed tunnel client and a stopped relay behave
// as users rely on.

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "platform/files/fs.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "realpeers/fixture.hpp"
#include "realpeers/peers.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::realpeers {
namespace {

// frpc refuses unknown keys and malformed TOML; what the agent writes (its
// log block and the server's text) and what the console writes (the visitor
// configuration) pass for relay tokens and secrets with quotes, backslashes,
// control characters and non-ASCII text, and data directories to match.
TEST_F(RealPeers, FrpcAcceptsTheConfigurationsWeWrite) {
  struct Case {
    std::string name, value, dataDir;
  } cases[] = {
      {"plain", "corvane-relay-token", "data"},
      {"quote and backslash", "se\"cr\\et\\\"", "da\"ta\\dir"},
      {"control characters", std::string("a\x01 b\tc\x7f\x1b"), "data\x01"},
      {"non-ASCII", "密钥 ключ ✓", "数据 目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetRelay({"127.0.0.1", 7000, c.value});
    std::int64_t id = server->AddMachine("alice", "pc-" + c.name);
    std::string agentConf = root.File("agent-" + c.name + ".toml");
    WriteFile(agentConf,
              agent::agentFrpcConfig(root.File(c.dataDir), server->MachineConfig(id).value()));
    VerifyResult v = FrpcVerify(frp, agentConf, root.Str());
    EXPECT_EQ(v.exitCode, 0) << v.output << ReadFile(agentConf);
    EXPECT_NE(v.output.find("syntax is ok"), std::string::npos) << v.output;

    frpcgen::Visitor vis{"127.0.0.1",
                         7000,
                         c.value,
                         "rdp-v-0a1b2c3d",
                         "rdp-1-ab",
                         c.value,
                         "",
                         13389,
                         root.File(c.dataDir) + "/visitor.log"};
    std::string visitorConf = root.File("visitor-" + c.name + ".toml");
    WriteFile(visitorConf, frpcgen::VisitorTOML(vis));
    v = FrpcVerify(frp, visitorConf, root.Str());
    EXPECT_EQ(v.exitCode, 0) << v.output << ReadFile(visitorConf);

    // The same files with one unknown key, and with a control character
    // written as a \x escape (which TOML lacks), are refused: the passes
    // above are frpc's real judgement.
    for (const std::string& file : {agentConf, visitorConf}) {
      std::string bad = file + ".bad";
      WriteFile(bad, ReadFile(file) + "unknownKey = 1\n");
      EXPECT_NE(FrpcVerify(frp, bad, root.Str()).exitCode, 0) << "unknown key accepted";
      WriteFile(bad, "serverAddr = \"a\\x01\"\n");
      EXPECT_NE(FrpcVerify(frp, bad, root.Str()).exitCode, 0) << "\\x escape accepted";
    }
  }
}

// The relay token reaches frpc exactly as frps holds it (written there
// without escapes), and a secret with quotes and backslashes is the same on
// both ends: the visitor written by VisitorTOML reaches a proxy whose secret
// is written without escapes.
TEST_F(RealPeers, QuotedValuesArriveUnchanged) {
  Result<std::unique_ptr<Frps>> f = Frps::Start(frp, root.Str(), kRelayToken);
  ASSERT_TRUE(f) << f.error().Text();
  std::unique_ptr<EchoServer> target = EchoServer::Start().value();
  const std::string secret = "s\"e\\c \\\"r\\et 秘";
  std::string proxyConf = root.File("proxy.toml");
  WriteFile(proxyConf,
            "serverAddr = '127.0.0.1'\nserverPort = " + std::to_string((*f)->Port()) +
                "\nauth.token = '" + kRelayToken +
                "'\n\n[[proxies]]\nname = 'rdp-lit'\ntype = 'stcp'\nsecretKey = '" + secret +
                "'\nlocalIP = '127.0.0.1'\nlocalPort = " + std::to_string(target->Port()) + "\n");
  Child proxy = StartFrpc(frp, proxyConf).value();

  struct Case {
    std::string name, token, secret;
    bool works;
  } cases[] = {
      {"both right", kRelayToken, secret, true},
      {"secret off by its backslashes", kRelayToken, "s\"ec \"ret 秘", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::RedeemResponse r{1, "127.0.0.1", (*f)->Port(), c.token, "rdp-lit", c.secret, FreePort()};
    Child visitor = StartVisitor(r, c.name == "both right" ? "right" : "wrong");
    ASSERT_TRUE(WaitListening(static_cast<int>(r.bindPort), 10s))
        << ReadFile(root.File("visitor-right/visitor.log"));
    if (c.works) {
      EXPECT_TRUE(Eventually([&] { return RoundTrip(static_cast<int>(r.bindPort)); }, 10s));
    } else {
      EXPECT_EQ(Answer(static_cast<int>(r.bindPort)), "");
    }
  }
  // A visitor with a token frps does not hold never logs in, so never listens.
  types::RedeemResponse r{1,         "127.0.0.1", (*f)->Port(), "relay to\\ken",
                          "rdp-lit", secret,      FreePort()};
  Child visitor = StartVisitor(r, "badtoken");
  EXPECT_TRUE(StaysClosed(static_cast<int>(r.bindPort), 3s));
  EXPECT_NE(ReadFile(root.File("visitor-badtoken/visitor.log")).find("token"), std::string::npos);
}

// A machine bound through the real agent is published by the agent's frpc
// with the server's configuration; a redeemed session's relay, proxy name,
// secret and port carry a real visitor's connections to the machine's port.
TEST_F(RealPeers, BoundMachineIsReachableThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  EXPECT_EQ(agent->FrpcPids().size(), 1u);
  EXPECT_TRUE(agent->Status().value().frpcRunning);

  types::RedeemResponse r = Redeem();
  std::optional<testing::MachineSecrets> secrets = server->Secrets(machineId);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(r.frpsAddr, "127.0.0.1");
  EXPECT_EQ(r.frpsPort, frps->Port());
  EXPECT_EQ(r.frpsToken, kRelayToken);
  EXPECT_EQ(r.serverName, secrets->proxyName);
  EXPECT_EQ(r.secretKey, secrets->secretKey);
  ASSERT_GT(r.bindPort, 0);
  EXPECT_TRUE(StaysClosed(static_cast<int>(r.bindPort), 200ms)) << "bind port is taken";

  Child visitor = StartVisitor(r, "one");
  ASSERT_TRUE(WaitListening(static_cast<int>(r.bindPort), 5s))
      << ReadFile(root.File("visitor-one/visitor.log"));
  const int before = echo->Accepted();
  EXPECT_TRUE(RoundTrip(static_cast<int>(r.bindPort)))
      << ReadFile(root.File("visitor-one/visitor.log"));
  EXPECT_TRUE(RoundTrip(static_cast<int>(r.bindPort)));
  EXPECT_GE(echo->Accepted(), before + 2);  // the visitor's readiness probe may land late
}

// After "rotate-key" the agent fetches the new configuration and restarts its
// frpc: a visitor holding the old secret no longer gets an answer, a session
// redeemed afterwards does.
TEST_F(RealPeers, RotatedKeyLocksOutOldVisitors) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  types::RedeemResponse old = Redeem();
  Child oldVisitor = StartVisitor(old, "old");
  ASSERT_TRUE(WaitListening(static_cast<int>(old.bindPort), 5s));
  ASSERT_TRUE(RoundTrip(static_cast<int>(old.bindPort)));
  const std::vector<int> frpcBefore = agent->FrpcPids();

  apiclient::Client c = apiclient::New(server->BaseUrl());
  c.Token = jwt;
  Result<types::RotateKeyResponse> rotated = c.RotateKey(machineId);
  ASSERT_TRUE(rotated) << rotated.error().Text();
  ASSERT_TRUE(Eventually(
      [&] {
        Result<types::IPCStatus> st = agent->Status();
        return st && st->configVersion == rotated->configVersion &&
               Count(agent->FrpcLog(), "start proxy success") == 2;
      },
      15s))
      << agent->Output() << agent->FrpcLog();
  EXPECT_NE(agent->Output().find("agent: 配置已更新 configVersion=" +
                                 std::to_string(rotated->configVersion) + ",frpc 已重启"),
            std::string::npos)
      << agent->Output();
  EXPECT_NE(agent->FrpcPids(), frpcBefore);
  EXPECT_NE(
      ReadFile(agent::frpcConfPath(agent->DataDir())).find(server->Secrets(machineId)->secretKey),
      std::string::npos);

  EXPECT_EQ(Answer(static_cast<int>(old.bindPort)), "");
  types::RedeemResponse fresh = Redeem();
  EXPECT_NE(fresh.secretKey, old.secretKey);
  Child newVisitor = StartVisitor(fresh, "new");
  ASSERT_TRUE(WaitListening(static_cast<int>(fresh.bindPort), 5s));
  EXPECT_TRUE(RoundTrip(static_cast<int>(fresh.bindPort)));
  // The old secret stays locked out; the new one is not a lucky first try.
  EXPECT_EQ(Answer(static_cast<int>(old.bindPort)), "");
  EXPECT_TRUE(RoundTrip(static_cast<int>(fresh.bindPort)));
}

// A killed agent frpc is started again by the agent's supervisor, and the
// next session works.
TEST_F(RealPeers, KilledTunnelClientIsRestarted) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  std::vector<int> pids = agent->FrpcPids();
  ASSERT_EQ(pids.size(), 1u);
  testing::KillProcessId(pids[0]);
  ASSERT_TRUE(Eventually(
      [&] {
        std::vector<int> now = agent->FrpcPids();
        return now.size() == 1 && now[0] != pids[0] &&
               Count(agent->FrpcLog(), "start proxy success") == 2;
      },
      15s))
      << agent->Output() << agent->FrpcLog();
  types::RedeemResponse r = Redeem();
  Child visitor = StartVisitor(r, "after-kill");
  ASSERT_TRUE(WaitListening(static_cast<int>(r.bindPort), 5s));
  EXPECT_TRUE(RoundTrip(static_cast<int>(r.bindPort)))
      << ReadFile(root.File("visitor-after-kill/visitor.log"));
}

// With the relay stopped a visitor never logs in, so its port never opens
// within the console's 5-second wait; once the relay is back on the same
// port, the same visitor becomes usable.
TEST_F(RealPeers, StoppedRelayKeepsTheVisitorClosed) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  const int relayPort = frps->Port();
  frps->Stop();
  types::RedeemResponse r = Redeem();
  Child visitor = StartVisitor(r, "norelay");
  EXPECT_TRUE(StaysClosed(static_cast<int>(r.bindPort), 5s));
  EXPECT_TRUE(visitor.Running());

  ASSERT_TRUE(platform::MkdirAll(root.File("relay-again")));
  Result<std::unique_ptr<Frps>> back =
      Frps::Start(frp, root.File("relay-again"), kRelayToken, relayPort);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(WaitListening(static_cast<int>(r.bindPort), 20s))
      << ReadFile(root.File("visitor-norelay/visitor.log"));
  EXPECT_TRUE(Eventually([&] { return RoundTrip(static_cast<int>(r.bindPort)); }, 20s))
      << agent->FrpcLog();
}

// xrdp as the machine's RDP server answers the X.224 request through the
// relay with a Connection Confirm, and FreeRDP's client under Xvfb, started
// as the console starts it, shows xrdp's login screen through the tunnel and
// ends when closed.
TEST_F(RealPeers, XrdpAnswersThroughTheTunnelAndFreerdpConnects) {
  ASSERT_NO_FATAL_FAILURE(StartXrdp());
  ASSERT_NO_FATAL_FAILURE(BringUpMachine(xrdp->Port()));
  if (xrdp->Port() == 3389) {
    EXPECT_TRUE(Eventually([&] { return agent->Status().value().rdpAvailable; }, 5s))
        << agent->Output();
  }

  types::RedeemResponse r = Redeem();
  Child visitor = StartVisitor(r, "xrdp");
  const int port = static_cast<int>(r.bindPort);
  ASSERT_TRUE(WaitListening(port, 5s));
  Result<std::string> answer = Exchange(port, kX224Request, 11);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_GE(answer->size(), 6u) << xrdp->Log();
  EXPECT_EQ(static_cast<unsigned char>((*answer)[0]), 0x03);  // TPKT version
  EXPECT_EQ(static_cast<unsigned char>((*answer)[5]), 0xd0);  // X.224 Connection Confirm

  ASSERT_NO_FATAL_FAILURE(StartScreen(port));
  Result<std::string> xfreerdp = platform::LookPath("xfreerdp");
  ASSERT_TRUE(xfreerdp) << "xfreerdp is not installed (scripts/setup installs it)";
  Result<Child> client =
      StartChild(*xfreerdp, {"/v:127.0.0.1:" + std::to_string(port)}, root.File("xfreerdp.out"));
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(Eventually([&] { return LoginScreenShown(); }, 20s))
      << ReadFile(root.File("xfreerdp.out")) << xrdp->Log();
  EXPECT_NE(xrdp->Log().find("draw login window"), std::string::npos);
  EXPECT_TRUE(client->Running());
  client->Kill();
  EXPECT_FALSE(client->Running());
}

}  // namespace
}  // namespace corvane::realpeers
