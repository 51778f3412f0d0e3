// The demo's main job, run without a person: scripts/demo (without its
// console) brings up the development server, the relay, xrdp and the second
// machine bound to the demo account; the console's ConnectService then
// connects to that machine through the real relay and FreeRDP shows xrdp's
// login screen. Stopping the demo leaves nothing of it running.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/apiclient/apiclient.hpp"
#include "common/json/json.hpp"
#include "console/services/connect_service.hpp"
#include "console/services/state.hpp"
#include "realpeers/fixture.hpp"
#include "realpeers/peers.hpp"

namespace corvane::realpeers {
namespace {

// The stages of "connect:progress" events, in arrival order.
class Stages : public console::EventSink {
 public:
  void Emit(const std::string& name, const std::string& payloadJson) override {
    if (name != "connect:progress") return;
    Result<json::Value> v = json::Parse(payloadJson);
    if (!v) return;
    std::lock_guard lock(mu_);
    for (const auto& [key, value] : v->members) {
      if (key == "stage") stages_.push_back(value.text);
      if (key == "detail") last_ = value.text;
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stages_.size() >= n; });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return stages_;
  }
  std::string LastDetail() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> stages_;
  std::string last_;
};

// xrdp's login screen colour in the demo's own xrdp.ini ("dedede" as Debian
// ships it).
std::uint32_t LoginScreenColour(const std::string& ini) {
  const std::string key = "\nls_bg_color=";
  const std::size_t at = ini.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::stoul(ini.substr(at + key.size(), 6), nullptr, 16));
}

// The processes whose command line mentions the demo's directory.
std::vector<int> DemoProcesses(const std::string& dir) {
  std::vector<int> out;
  for (const auto& [pid, cmd] : RunningCommandLines()) {
    for (const std::string& arg : cmd) {
      if (arg.find(dir) != std::string::npos) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

TEST(Demo, ConnectToTheSecondMachineShowsXrdpsLoginScreen) {
  std::string why;
  std::optional<FrpPrograms> frp = FindFrp(why);
  if (!frp) GTEST_SKIP() << why;
  testing::TempDir root;
  const std::string demoDir = root.File("demo");
  ASSERT_TRUE(platform::MkdirAll(root.File("x11")));
  Result<std::unique_ptr<Xvfb>> screen = Xvfb::Start(root.File("x11"));
  ASSERT_TRUE(screen) << screen.error().Text();

  const int port = FreePort(), relayPort = FreePort(), rdpPort = FreePort(), bindPort = FreePort();
  ScopedEnv env;
  env.Set("DISPLAY", (*screen)->Display());
  env.Set("CORVANE_DEMO_DIR", demoDir);
  env.Set("CORVANE_DEMO_BIN", DEMO_BUILD_DIR);
  env.Set("CORVANE_FRP_BIN", std::filesystem::path(frp->frpc).parent_path().string());
  env.Set("CORVANE_DEMO_NO_CONSOLE", "1");
  env.Set("CORVANE_DEMO_PORT", std::to_string(port));
  env.Set("CORVANE_DEMO_FRPS_PORT", std::to_string(relayPort));
  env.Set("CORVANE_DEMO_RDP_PORT", std::to_string(rdpPort));
  env.Set("CORVANE_DEMO_BIND_PORT", std::to_string(bindPort));
  // The console's sessions run FreeRDP with the demo's settings (its trust in
  // xrdp's certificate) and keep their temporary directories in the test's.
  env.Set("XDG_CONFIG_HOME", demoDir + "/config");
  ASSERT_TRUE(platform::MkdirAll(root.File("tmp")));
  env.Set("TMPDIR", root.File("tmp"));

  const std::string output = root.File("demo.out");
  Result<Child> demo = StartChild("/bin/bash", {DEMO_SCRIPT}, output);
  ASSERT_TRUE(demo) << demo.error().Text();
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(output).find("demo ready") != std::string::npos; }, 60s))
      << ReadFile(output);
  const std::string said = ReadFile(output);
  ASSERT_NE(said.find("second machine: demo-pc-2"), std::string::npos) << said;
  EXPECT_EQ(said.find("no display"), std::string::npos) << said;

  // Signed in to the demo account, as a user of the console is.
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  apiclient::Client api = apiclient::New(server);
  Result<types::LoginResponse> login = api.Login("demo", "demo12345");
  ASSERT_TRUE(login) << login.error().Text();
  api.Token = login->token;
  Result<types::MachineList> machines = api.ListMachines();
  ASSERT_TRUE(machines) << machines.error().Text();
  std::int64_t id = 0;
  for (const types::Machine& m : *machines) {
    if (m.name == "demo-pc-2") id = m.id;
  }
  ASSERT_NE(id, 0) << "demo-pc-2 is not among the demo account's machines";
  // As the console lists it: online, with its RDP server available.
  EXPECT_TRUE(Eventually(
      [&] {
        Result<types::MachineList> now = api.ListMachines();
        if (!now) return false;
        for (const types::Machine& m : *now) {
          if (m.id == id) return m.online && m.rdpAvailable.value_or(false);
        }
        return false;
      },
      40s))
      << "demo-pc-2 is not listed online with RDP available";

  auto state = console::State::loadState(root.File("console.json"));
  state->setSession(server, login->token, login->refreshToken, "demo");
  auto stages = std::make_shared<Stages>();
  console::ConnectOptions opts;
  opts.frpcPath = frp->frpc;
  opts.rdpClient = "xfreerdp";
  console::ConnectService connect(state, stages, opts);
  ASSERT_TRUE(connect.Connect(id, "demo-pc-2"));
  ASSERT_TRUE(stages->WaitFor(4, 30s)) << ::testing::PrintToString(stages->All());
  ASSERT_EQ(stages->All(), (std::vector<std::string>{"ticket", "redeem", "visitor", "connected"}))
      << stages->LastDetail();

  const std::uint32_t colour = LoginScreenColour(ReadFile(demoDir + "/xrdp/xrdp.ini"));
  ASSERT_NE(colour, 0u);
  EXPECT_TRUE(Eventually([&] { return (*screen)->PixelsOf(colour) > 50000; }, 30s))
      << ReadFile(demoDir + "/xrdp/xrdp.log");
  std::vector<int> clients = ProcessesOf("xfreerdp", {"/v:127.0.0.1:" + std::to_string(bindPort)});
  ASSERT_EQ(clients.size(), 1u);
  testing::KillProcessId(clients[0]);  // the user closes the remote desktop
  ASSERT_TRUE(stages->WaitFor(5, 15s));
  EXPECT_EQ(stages->All().back(), "ended");

  // Ctrl+C ends the demo and everything it started.
  demo->Interrupt(20s);
  EXPECT_TRUE(Eventually([&] { return DemoProcesses(demoDir).empty(); }, 10s))
      << ::testing::PrintToString(DemoProcesses(demoDir)) << ReadFile(output);
}

}  // namespace
}  // namespace corvane::realpeers
