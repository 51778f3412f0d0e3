// The relay the server runs, guarded by its plugin, against the real frps and
// frpc: a client that holds the relay token can publish nothing but a
// machine's own agent's proxy, and a visitor reaches the machine through it.

#include <gtest/gtest.h>

#include "common/frpcgen/frpcgen.hpp"
#include "platform/files/fs.hpp"
#include "realpeers/peers.hpp"
#include "server_process.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

using namespace servertest;

// Whether frpc with this configuration has its proxy refused: the refusal is
// in its log within the time, and no success.
bool Refused(const realpeers::FrpPrograms& frp, const testing::TempDir& dir, const std::string& tag,
             const std::string& config) {
  const std::string log = dir.File(tag + ".log");
  const std::string file = dir.File(tag + ".toml");
  testing::WriteFile(file, frpcgen::LogBlock(log) + config);
  Result<realpeers::Child> frpc = realpeers::StartFrpc(frp, file);
  if (!frpc) return false;
  const bool errorSeen =
      Eventually([&] { return ReadFile(log).find("start error") != std::string::npos; }, 10s);
  return errorSeen && ReadFile(log).find("start proxy success") == std::string::npos;
}

std::string RelayPart(int port, const std::string& token) {
  return "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(port) +
         "\nloginFailExit = false\nauth.token = " + frpcgen::Quote(token) + "\n\n";
}

TEST(RelayGuard, OnlyAMachinesOwnAgentPublishesThroughTheRelay) {
  std::string why;
  std::optional<realpeers::FrpPrograms> frp = realpeers::FindFrp(why);
  if (!frp) GTEST_SKIP() << why;
  testing::TempDir dir;
  const std::string data = dir.File("data");
  Result<std::unique_ptr<realpeers::EchoServer>> rdp = realpeers::EchoServer::Start();
  ASSERT_TRUE(rdp) << rdp.error().Text();
  const int relayPort = realpeers::FreePort(), visitorPort = realpeers::FreePort();

  ASSERT_EQ(Command(dir, "alice-password\n", "user add -data " + data + " alice").code, 0);
  RunningServer server(
      dir, data, 0,
      {"-relay", "managed", "-frps", frp->frps, "-relay-bind", "127.0.0.1", "-relay-port",
       std::to_string(relayPort), "-rdp-port", std::to_string((*rdp)->Port()), "-visitor-ports",
       std::to_string(visitorPort) + "-" + std::to_string(visitorPort)});
  ASSERT_FALSE(server.Url().empty()) << server.Log();
  ASSERT_TRUE(realpeers::WaitListening(relayPort, 10s)) << server.Log();
  apiclient::Client alice = SignIn(server.Url(), "alice", "alice-password");

  // The real agent binds its machine; its frpc publishes the machine.
  Result<std::unique_ptr<realpeers::AgentProcess>> agent = realpeers::AgentProcess::Start(
      AGENT_PATH, server.Url(), dir.File("agent"), frp->frpc, 300ms, (*rdp)->Port());
  ASSERT_TRUE(agent) << agent.error().Text();
  Result<types::IPCStatus> bound = (*agent)->Bind(alice.Token, "office-pc");
  ASSERT_TRUE(bound) << bound.error().Text() << (*agent)->Output();
  ASSERT_TRUE(Eventually(
      [&] { return (*agent)->FrpcLog().find("start proxy success") != std::string::npos; }, 15s))
      << (*agent)->FrpcLog() << server.Log();

  // Another machine of the account, whose agent is offline: its name and,
  // from a redeem, its secret are known to any user of the account.
  apiclient::Client other = alice;
  other.MachineKey = std::string(64, 'a');
  const types::BindResponse offline = other.Bind("spare-pc", "os", "0.6.0").value();
  types::RedeemResponse known =
      alice.RedeemTicket(alice.CreateTicket(offline.machineId).value().code).value();
  const std::string token = known.frpsToken;  // every console learns it
  const std::string relay = RelayPart(relayPort, token);
  const std::string stcp =
      "[[proxies]]\nname = " + frpcgen::Quote(known.serverName) +
      "\ntype = \"stcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " + std::to_string((*rdp)->Port()) +
      "\n";
  const int squatPort = realpeers::FreePort();
  struct Attack {
    const char* what;
    std::string config;
  };
  const Attack attacks[] = {
      {"tcp-remote-port", relay +
                              "[[proxies]]\nname = \"open\"\ntype = \"tcp\"\nlocalIP = "
                              "\"127.0.0.1\"\nlocalPort = " +
                              std::to_string((*rdp)->Port()) +
                              "\nremotePort = " + std::to_string(squatPort) + "\n"},
      {"stcp-without-secret", relay + stcp},
      {"stcp-with-secret", relay + stcp + "secretKey = " + frpcgen::Quote(known.secretKey) + "\n"},
      {"stcp-with-secret-and-a-guessed-token",
       relay + stcp + "secretKey = " + frpcgen::Quote(known.secretKey) +
           "\nmetadatas.corvane = \"guess\"\n"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    EXPECT_TRUE(Refused(*frp, dir, a.what, a.config))
        << ReadFile(dir.File(std::string(a.what) + ".log"));
  }
  EXPECT_TRUE(realpeers::StaysClosed(squatPort, 500ms)) << "no port opened on the relay";
  EXPECT_NE(server.Log().find("relay refused NewProxy"), std::string::npos) << server.Log();

  // A console's visitor reaches the agent's machine through the relay.
  types::RedeemResponse session =
      alice.RedeemTicket(alice.CreateTicket(bound->machineId).value().code).value();
  ASSERT_EQ(session.bindPort, visitorPort);
  const std::string visitorDir = dir.File("visitor");
  ASSERT_TRUE(platform::MkdirAll(visitorDir));
  frpcgen::Visitor v{session.frpsAddr,
                     session.frpsPort,
                     session.frpsToken,
                     "rdp-v-test",
                     session.serverName,
                     session.secretKey,
                     "",
                     session.bindPort,
                     visitorDir + "/visitor.log"};
  testing::WriteFile(visitorDir + "/visitor.toml", frpcgen::VisitorTOML(v));
  Result<realpeers::Child> visitor = realpeers::StartFrpc(*frp, visitorDir + "/visitor.toml");
  ASSERT_TRUE(visitor) << visitor.error().Text();
  const auto roundTrip = [&] {
    Result<std::string> got = realpeers::Exchange(visitorPort, "ping", 4, 2s);
    return got && *got == "ping";
  };
  EXPECT_TRUE(Eventually(roundTrip, 10s)) << ReadFile(visitorDir + "/visitor.log");

  // frps that dies is started again, and the agent's frpc publishes anew.
  const std::vector<int> relays = realpeers::ProcessesOf("frps", {"-c", data + "/frps.toml"});
  ASSERT_EQ(relays.size(), 1u);
  testing::KillProcessId(relays[0]);
  EXPECT_TRUE(Eventually(
      [&] {
        return realpeers::ProcessesOf("frps", {"-c", data + "/frps.toml"}).size() == 1;
      },
      10s));
  EXPECT_TRUE(Eventually(roundTrip, 30s)) << "the relay is back for the visitor";

  // Disabled, the machine is cut off from visitors at once.
  ASSERT_TRUE(alice.PatchMachine(bound->machineId, std::nullopt, "revoked"));
  EXPECT_FALSE(roundTrip());
  EXPECT_NE(server.Log().find("relay refused NewUserConn"), std::string::npos);
}

}  // namespace
}  // namespace corvane::server
