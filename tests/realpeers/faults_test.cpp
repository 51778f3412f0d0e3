// The fault suite: the chain broken on purpose around a real relay, the real
// frpc and the agent program, with short heartbeats. The relay goes down and
// comes back, the management server refuses, hangs and answers what no
// server should, the key is rotated while its configuration fetch fails,
// frpc is killed again and again, the RDP server goes away and comes back.
// Each time the tunnel keeps working or comes back, the agent's status
// answers at once and says what is wrong in a short line, and nothing is
// left behind. How long each recovery took is printed ("fault suite: ...").

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "common/apiclient/apiclient.hpp"
#include "platform/files/fs.hpp"
#include "realpeers/console_fixture.hpp"
#include "realpeers/fixture.hpp"
#include "realpeers/peers.hpp"

namespace corvane::realpeers {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Faults : public ConsoleSessions {
 protected:
  // How long the condition took to hold, in milliseconds; -1 when it did not
  // within the limit.
  static double Within(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    if (!Eventually(condition, limit)) return -1;
    return MsSince(start);
  }
  static void Figure(const std::string& what, double ms) {
    std::printf("fault suite: %s: %.0f ms\n", what.c_str(), ms);
    std::fflush(stdout);
  }

  std::string LastError() {
    Result<types::IPCStatus> st = agent->Status();
    return st ? st->lastError : "<no status: " + st.error().Text() + ">";
  }
  // The longest of a few status requests: the agent answers at once
  // whatever its heartbeat is going through.
  double SlowestStatusMs() {
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      EXPECT_TRUE(agent->Status());
      slowest = std::max(slowest, MsSince(start));
    }
    return slowest;
  }
  std::string LastHeartbeat() const {
    std::vector<testing::RecordedRequest> beats =
        server->RequestsTo("POST", "/api/agent/heartbeat");
    return beats.empty() ? "" : beats.back().body;
  }
  // A session's visitor, listening.
  Child OpenVisitor(const types::RedeemResponse& r, const std::string& tag) {
    Child visitor = StartVisitor(r, tag);
    EXPECT_TRUE(WaitListening(static_cast<int>(r.bindPort), 5s))
        << ReadFile(root.File("visitor-" + tag + "/visitor.log"));
    return visitor;
  }
};

// The relay dies: a connect then fails with an event and leaves no visitor
// and no folder. It comes back on its port: the agent's frpc logs in again,
// an open session's visitor gets through again, and a new connect succeeds.
TEST_F(Faults, RelayKilledAndRestarted) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  const int relayPort = frps->Port();
  types::RedeemResponse r = Redeem();
  Child visitor = OpenVisitor(r, "open");
  ASSERT_TRUE(RoundTrip(static_cast<int>(r.bindPort)));

  frps->Stop();
  StartConsole("true");  // a desktop client that the user closes at once
  const auto connecting = Clock::now();
  ASSERT_TRUE(service->Connect(machineId, "pc-01"));
  ASSERT_TRUE(events->WaitFor(4, 20s)) << ::testing::PrintToString(events->Stages());
  Figure("connect with the relay down: failure shown after", MsSince(connecting));
  EXPECT_EQ(events->Stages(), (std::vector<std::string>{"ticket", "redeem", "visitor", "error"}));
  EXPECT_TRUE(Visitors().empty());
  EXPECT_TRUE(SessionDirs().empty());
  EXPECT_TRUE(agent->Status().value().frpcRunning) << "the agent's frpc waits for the relay";

  ASSERT_TRUE(platform::MkdirAll(root.File("relay-again")));
  Result<std::unique_ptr<Frps>> back =
      Frps::Start(frp, root.File("relay-again"), kRelayToken, relayPort);
  ASSERT_TRUE(back) << back.error().Text();
  frps = std::move(*back);
  const double loggedIn =
      Within([&] { return Count(agent->FrpcLog(), "start proxy success") == 2; }, 40s);
  EXPECT_GE(loggedIn, 0) << agent->FrpcLog();
  Figure("relay restarted: the agent's frpc published again after", loggedIn);
  const double through = Within([&] { return RoundTrip(static_cast<int>(r.bindPort)); }, 30s);
  EXPECT_GE(through, 0) << ReadFile(root.File("visitor-open/visitor.log"));
  Figure("relay restarted: the open session's visitor through again after", loggedIn + through);

  ASSERT_TRUE(service->Connect(machineId, "pc-01"));
  ASSERT_TRUE(events->WaitFor(9, 20s)) << ::testing::PrintToString(events->Stages());
  std::vector<std::string> stages = events->Stages();
  EXPECT_EQ(std::vector<std::string>(stages.begin() + 4, stages.end()),
            (std::vector<std::string>{"ticket", "redeem", "visitor", "connected", "ended"}));
  EXPECT_TRUE(SessionDirs().empty());
}

// The management server refuses, then hangs: the tunnel keeps working,
// frpc is left alone, the status answers at once and says why; once the
// server is back the heartbeats resume. Then a key rotation whose
// configuration the server at first refuses to hand out: the running tunnel
// keeps the old one until the fetch succeeds, then the old secret is refused
// and the new one goes through.
TEST_F(Faults, ServerRefusingHangingAndRotatingTheKey) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  types::RedeemResponse old = Redeem();
  Child oldVisitor = OpenVisitor(old, "old");
  const int oldPort = static_cast<int>(old.bindPort);
  ASSERT_TRUE(RoundTrip(oldPort));
  const std::vector<int> frpc = agent->FrpcPids();

  server->RespondWithError("POST", "/api/agent/heartbeat", 503, "maintenance",
                           testing::FaultTimes::Always);
  const double refused =
      Within([&] { return LastError() == "heartbeat: api 503: maintenance"; }, 10s);
  EXPECT_GE(refused, 0) << LastError();
  Figure("server refusing: the status says so after", refused);
  EXPECT_TRUE(RoundTrip(oldPort));

  server->ClearFaults();
  const std::size_t before = server->RequestsTo("/api/agent/heartbeat").size();
  server->DelayBy("POST", "/api/agent/heartbeat", 60s, testing::FaultTimes::Always);
  ASSERT_TRUE(server->WaitForRequests("/api/agent/heartbeat", before + 1, 10s));
  const double slowest = SlowestStatusMs();
  EXPECT_LT(slowest, 500);
  Figure("server hanging: slowest status", slowest);
  EXPECT_TRUE(RoundTrip(oldPort));
  EXPECT_EQ(agent->FrpcPids(), frpc);

  server->ClearFaults();
  // The heartbeat that hangs ends at the agent's request time-out (15 s).
  const double resumed = Within([&] { return LastError().empty(); }, 30s);
  EXPECT_GE(resumed, 0) << LastError();
  Figure("server back: heartbeats succeed again after", resumed);
  EXPECT_EQ(agent->FrpcPids(), frpc);

  server->RespondWithError("POST", "/api/agent/config", 500, "db down",
                           testing::FaultTimes::Always);
  apiclient::Client user = apiclient::New(server->BaseUrl());
  user.Token = jwt;
  const auto rotating = Clock::now();
  Result<types::RotateKeyResponse> rotated = user.RotateKey(machineId);
  ASSERT_TRUE(rotated) << rotated.error().Text();
  EXPECT_GE(Within([&] { return LastError() == "apply-config: api 500: db down"; }, 10s), 0)
      << LastError();
  EXPECT_TRUE(RoundTrip(oldPort)) << "the old configuration stays while the new one is refused";
  server->ClearFaults();
  const double applied = Within(
      [&] {
        Result<types::IPCStatus> st = agent->Status();
        return st && st->configVersion == rotated->configVersion &&
               Count(agent->FrpcLog(), "start proxy success") == 2;
      },
      15s);
  EXPECT_GE(applied, 0) << agent->Output();
  Figure("key rotation (its first fetch refused): new secret published after", MsSince(rotating));
  EXPECT_EQ(Answer(oldPort), "");
  types::RedeemResponse fresh = Redeem();
  Child newVisitor = OpenVisitor(fresh, "new");
  EXPECT_TRUE(RoundTrip(static_cast<int>(fresh.bindPort)));
  EXPECT_EQ(Answer(oldPort), "");
}

// frpc killed again and again is started again each time; the RDP server
// stopped and started is reported unavailable, then available (status and
// heartbeat); answers no server should give (oversized, not JSON, cut off,
// no answer at all) leave a short last error and a tunnel that keeps
// working; when the agent stops, no frpc is left.
TEST_F(Faults, TunnelClientRdpServerAndHostileAnswers) {
  ASSERT_NO_FATAL_FAILURE(BringUpMachine());
  for (int round = 1; round <= 3; ++round) {
    const std::vector<int> pids = agent->FrpcPids();
    ASSERT_EQ(pids.size(), 1u);
    testing::KillProcessId(pids[0]);
    const double restarted = Within(
        [&] {
          std::vector<int> now = agent->FrpcPids();
          return now.size() == 1 && now[0] != pids[0] &&
                 Count(agent->FrpcLog(), "start proxy success") ==
                     static_cast<std::size_t>(round + 1);
        },
        15s);
    ASSERT_GE(restarted, 0) << agent->Output();
    Figure("frpc killed (" + std::to_string(round) + "): published again after", restarted);
  }
  types::RedeemResponse r = Redeem();
  Child visitor = OpenVisitor(r, "after-kills");
  const int port = static_cast<int>(r.bindPort);
  EXPECT_TRUE(RoundTrip(port));

  const int rdpPort = echo->Port();
  echo.reset();
  const double down = Within(
      [&] {
        return !agent->Status().value().rdpAvailable &&
               LastHeartbeat().find("\"rdpAvailable\":false") != std::string::npos;
      },
      10s);
  EXPECT_GE(down, 0) << LastHeartbeat();
  Figure("RDP server stopped: reported unavailable after", down);
  Result<std::unique_ptr<EchoServer>> again = EchoServer::Start(rdpPort);
  ASSERT_TRUE(again) << again.error().Text();
  echo = std::move(*again);
  const double up = Within(
      [&] {
        return agent->Status().value().rdpAvailable &&
               LastHeartbeat().find("\"rdpAvailable\":true") != std::string::npos;
      },
      10s);
  EXPECT_GE(up, 0) << LastHeartbeat();
  Figure("RDP server started: reported available after", up);

  const std::string conf = ReadFile(agent::frpcConfPath(agent->DataDir()));
  const std::vector<int> frpc = agent->FrpcPids();
  struct Case {
    const char* what;
    int status;  // 0: the connection drops without an answer
    std::string body;
    std::string lastError;  // its beginning
  } cases[] = {
      {"oversized error page", 500, "<html>" + std::string(20 << 20, 'x'),
       "heartbeat: api 500: 500 Internal Server Error: <html>xxx"},
      {"oversized answer", 200, "{}" + std::string(20 << 20, ' '),
       "heartbeat: Post \"" + server->BaseUrl() + "/api/agent/heartbeat\": the answer is longer"},
      {"not JSON", 200, "<html>ok</html>", "heartbeat: "},
      {"cut off", 200, R"({"configVersion":1,"status":"ok","configUpd)", "heartbeat: "},
      {"no answer", 0, "", "heartbeat: Post \"" + server->BaseUrl() + "/api/agent/heartbeat\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status == 0) {
      server->DropConnection("POST", "/api/agent/heartbeat", testing::FaultTimes::Always);
    } else {
      server->RespondWith("POST", "/api/agent/heartbeat", c.status, c.body,
                          testing::FaultTimes::Always);
    }
    const double shown = Within([&] { return LastError().rfind(c.lastError, 0) == 0; }, 10s);
    EXPECT_GE(shown, 0) << LastError();
    const std::string lastError = LastError();
    EXPECT_LE(lastError.size(), agent::kLastErrorBytes);
    EXPECT_LT(SlowestStatusMs(), 500);
    EXPECT_TRUE(RoundTrip(port));
    server->ClearFaults();
    // (The status may still tell of frpc's last exit, the kills above.)
    const double recovered =
        Within([&] { return LastError().rfind("heartbeat: ", 0) == std::string::npos; }, 10s);
    EXPECT_GE(recovered, 0) << LastError();
    Figure(std::string("hostile answer (") + c.what + ", last error " +
               std::to_string(lastError.size()) + " bytes): heartbeats succeed again after",
           recovered);
  }
  EXPECT_EQ(ReadFile(agent::frpcConfPath(agent->DataDir())), conf);
  EXPECT_EQ(agent->FrpcPids(), frpc);

  agent->Stop();
  EXPECT_TRUE(agent->FrpcPids().empty());
}

}  // namespace
}  // namespace corvane::realpeers
