// The console's remote sessions against the real peers, as a user runs them:
// frps on loopback, xrdp as the machine's RDP server, the real agent bound
// with its real frpc, and the console's ConnectService starting a real frpc
// visitor and FreeRDP's client under Xvfb.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/json/json.hpp"
#include "console/services/connect_service.hpp"
#include "console/services/state.hpp"
#include "realpeers/fixture.hpp"
#include "realpeers/peers.hpp"

namespace corvane::realpeers {
namespace {

namespace fs = std::filesystem;

// The "connect:progress" events of the sessions, in arrival order.
class Progress : public console::EventSink {
 public:
  struct Event {
    std::int64_t machineId = 0;
    std::string name, stage, detail;
  };

  void Emit(const std::string& name, const std::string& payloadJson) override {
    if (name != "connect:progress") return;
    Result<json::Value> v = json::Parse(payloadJson);
    if (!v) return;
    Event e;
    for (const auto& [key, value] : v->members) {
      if (key == "machineId") e.machineId = std::stoll(value.text);
      if (key == "name") e.name = value.text;
      if (key == "stage") e.stage = value.text;
      if (key == "detail") e.detail = value.text;
    }
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }

  // Waits for the n-th event (counting from 1); false when time ran out.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    for (const Event& e : Events()) out.push_back(e.stage);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class ConsoleSessions : public RealPeers {
 protected:
  void SetUp() override {
    RealPeers::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::MkdirAll(root.File("tmp")));
    tmp.emplace("TMPDIR", root.File("tmp"));
  }

  // A console signed in as alice, its sessions using the real frpc and
  // FreeRDP's client (or another program standing in for it).
  void StartConsole(const std::string& rdpClient = "xfreerdp") {
    state = console::State::loadState(root.File("console.json"));
    state->setSession(server->BaseUrl(), jwt, "", "alice");
    events = std::make_shared<Progress>();
    console::ConnectOptions opts;
    opts.frpcPath = frp.frpc;
    opts.rdpClient = rdpClient;
    service = std::make_unique<console::ConnectService>(state, events, opts);
  }

  // The session directories the console left in its temporary directory.
  std::vector<std::string> SessionDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.File("tmp"))) {
      if (e.path().filename().string().rfind("rdp-visitor-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  // The console's visitors now running: frpc started with a configuration
  // inside the console's temporary directory.
  std::vector<int> Visitors() const {
    std::vector<int> out;
    const std::string prefix = root.File("tmp") + "/";
    for (const auto& [pid, cmd] : RunningCommandLines()) {
      if (cmd.size() == 3 && cmd[0] == frp.frpc && cmd[1] == "-c" && cmd[2].rfind(prefix, 0) == 0) {
        out.push_back(pid);
      }
    }
    return out;
  }

  // FreeRDP's clients started for 127.0.0.1:port.
  static std::vector<int> Clients(int port) {
    return ProcessesOf("xfreerdp", {"/v:127.0.0.1:" + std::to_string(port)});
  }

  std::optional<ScopedEnv> tmp;
  std::shared_ptr<console::State> state;
  std::shared_ptr<Progress> events;
  std::unique_ptr<console::ConnectService> service;
};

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
