// The console's remote sessions against the real peers, as a user runs them:
// frps on loopback, xrdp as the machine's RDP server, the real agent bound
// with its real frpc, and the console's ConnectService starting a real frpc
// visitor and FreeRDP's client under Xvfb.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/services/visitor.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "realpeers/console_fixture.hpp"
#include "realpeers/fixture.hpp"
#include "realpeers/peers.hpp"

namespace corvane::realpeers {
namespace {

// A whole session: the visitor listens, xrdp answers the probe through the
// relay, FreeRDP shows xrdp's login screen; once the user closes it the
// visitor and the session directory are gone, the server's session is ended
// and "ended" arrives.
TEST_F(ConsoleSessions, SessionThroughXrdpAndFreerdp) {
  ASSERT_NO_FATAL_FAILURE(StartXrdp());
  ASSERT_NO_FATAL_FAILURE(BringUpMachine(xrdp->Port()));
  const int port = FreePort();
  server->SetBindPort(port);
  ASSERT_NO_FATAL_FAILURE(StartScreen(port));
  StartConsole();

  ASSERT_TRUE(service->Connect(machineId, "pc-01"));
  ASSERT_TRUE(events->WaitFor(4, 20s)) << ::testing::PrintToString(events->Stages());
  ASSERT_EQ(events->Stages(),
            (std::vector<std::string>{"ticket", "redeem", "visitor", "connected"}))
      << events->Events().back().detail;
  EXPECT_EQ(Visitors().size(), 1u);
  ASSERT_EQ(SessionDirs().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return LoginScreenShown(); }, 20s)) << xrdp->Log();
  // Its window is titled with the machine's name.
  EXPECT_TRUE(Eventually(
      [] {
        auto search = platform::Process::Start("xdotool", {"search", "--name", "^pc-01$"});
        return search && search->Wait().value_or(1) == 0;
      },
      5s));
  std::vector<int> clients = Clients(port);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_FALSE(events->WaitFor(5, 0ms));  // the session lasts while the client runs

  testing::KillProcessId(clients[0]);  // the user closes the remote desktop
  ASSERT_TRUE(events->WaitFor(5, 15s));
  std::vector<Progress::Event> all = events->Events();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].stage, "ended");
  EXPECT_EQ(all[4].detail, "会话已回收");
  for (const Progress::Event& e : all) {
    EXPECT_EQ(e.machineId, machineId);
    EXPECT_EQ(e.name, "pc-01");
  }
  EXPECT_TRUE(Visitors().empty());
  EXPECT_TRUE(SessionDirs().empty());
  std::vector<testing::SessionRecord> sessions = server->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].ended);
}

// With the relay stopped the flow ends with the tunnel time-out and leaves
// nothing behind; the server's session stays open.
TEST_F(ConsoleSessions, StoppedRelayEndsWithTheTunnelTimeout) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  frps->Stop();
  StartConsole();
  ASSERT_TRUE(service->Connect(machineId, "pc-01"));
  ASSERT_TRUE(events->WaitFor(3, 20s));
  EXPECT_TRUE(Eventually([&] { return Visitors().size() == 1; }, 3s));  // waiting for its port
  ASSERT_TRUE(events->WaitFor(4, 20s));
  std::vector<Progress::Event> all = events->Events();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(events->Stages(), (std::vector<std::string>{"ticket", "redeem", "visitor", "error"}));
  EXPECT_EQ(all[3].detail, "隧道就绪超时(目标机或 frps 不可达)");
  EXPECT_TRUE(Visitors().empty());
  EXPECT_TRUE(SessionDirs().empty());
  EXPECT_FALSE(events->WaitFor(5, 500ms));
  ASSERT_EQ(server->Sessions().size(), 1u);
  EXPECT_FALSE(server->Sessions()[0].ended);
}

// The console reads the visitor's start from its log where the system does
// not tell who holds a port (wine): the words of the real frpc, for a port it
// got and for one another program holds.
TEST_F(ConsoleSessions, TheRealVisitorLogsWhetherItListens) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  Result<platform::TcpListener> held = platform::TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(held && held->Listen(4));
  const int heldPort = held->Port();
  server->SetBindPort(heldPort);
  Child blocked = StartVisitor(Redeem(), "held");
  server->SetBindPort(FreePort());
  Child listening = StartVisitor(Redeem(), "free");

  const std::string heldLog = root.File("visitor-held") + "/visitor.log";
  const std::string freeLog = root.File("visitor-free") + "/visitor.log";
  ASSERT_TRUE(Eventually(
      [&] { return Count(ReadFile(heldLog), console::kVisitorStartErrorLine) == 1; }, 10s))
      << ReadFile(heldLog);
  EXPECT_EQ(Count(ReadFile(heldLog), "listen tcp 127.0.0.1:" + std::to_string(heldPort) +
                                         ": bind: address already in use"),
            1u)
      << ReadFile(heldLog);
  EXPECT_EQ(Count(ReadFile(heldLog), console::kVisitorStartedLine), 0u);
  ASSERT_TRUE(
      Eventually([&] { return Count(ReadFile(freeLog), console::kVisitorStartedLine) == 1; }, 10s))
      << ReadFile(freeLog);
}

// After the agent's frpc was killed, and after a key rotation, the next
// session through the console is connected: the echo service answers the
// probe with its own first byte, and `true` stands in for a remote desktop
// client that the user closes at once.
TEST_F(ConsoleSessions, NextSessionWorksAfterKilledFrpcAndRotation) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  StartConsole("true");
  std::vector<int> pids = agent->FrpcPids();
  ASSERT_EQ(pids.size(), 1u);
  testing::KillProcessId(pids[0]);
  ASSERT_TRUE(Eventually([&] { return Count(agent->FrpcLog(), "start proxy success") == 2; }, 15s))
      << agent->Output();

  apiclient::Client c = apiclient::New(server->BaseUrl());
  c.Token = jwt;
  Result<types::RotateKeyResponse> rotated = c.RotateKey(machineId);
  ASSERT_TRUE(rotated) << rotated.error().Text();
  ASSERT_TRUE(Eventually([&] { return Count(agent->FrpcLog(), "start proxy success") == 3; }, 15s))
      << agent->Output();

  ASSERT_TRUE(service->Connect(machineId, "pc-01"));
  ASSERT_TRUE(events->WaitFor(5, 20s)) << events->Events().back().detail;
  EXPECT_EQ(events->Stages(),
            (std::vector<std::string>{"ticket", "redeem", "visitor", "connected", "ended"}))
      << events->Events().back().detail;
  EXPECT_TRUE(SessionDirs().empty());
}

}  // namespace
}  // namespace corvane::realpeers
