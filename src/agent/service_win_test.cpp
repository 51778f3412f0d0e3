// The agent program as a service of the service control manager (wine runs
// services too): the states it reports, its control channel while it runs,
// the stop control taking the interrupt's way out, and a start that fails
// reported as a failure.

#include <windows.h>
// The rest need windows.h first.
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <filesystem>

#include "agent/service.hpp"
#include "base/pathutil.hpp"
#include "common/ipc/ipc.hpp"
#include "platform/files/fs.hpp"
#include "platform/handle_win.hpp"
#include "platform/process/process.hpp"
#include "platform/secrets/random.hpp"
#include "platform/service/service_control.hpp"
#include "platform/service/service_install.hpp"
#include "platform/winstr.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ServiceState;
using testing::Eventually;

// Whether a process runs the program at `path`.
bool RunningFrom(const std::string& path) {
  platform::WinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    platform::WinHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    if (process && QueryFullProcessImageNameW(process.get(), 0, image, &size) &&
        fs::equivalent(fs::path(image), platform::FsPath(path))) {
      return true;
    }
  }
  return false;
}

// The code the service reported when it stopped: its own when it failed.
DWORD ServiceExitCode(const std::string& name) {
  platform::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  platform::ServiceHandle service(
      OpenServiceW(manager.get(), platform::Widen(name).c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return ~0u;
  return status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode
                                                                : status.dwWin32ExitCode;
}

// One test service of its own name, running a copy of the agent with the
// fake frp client beside it, removed again at the end.
class AgentAsService : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::FakeServer::Start().value();
    server->AddAccount("alice", "password1");
    fs::create_directories(root.Path() / "bin");
    agent = root.File("bin\\agent.exe");
    frpc = root.File("bin\\frpc.exe");
    fs::copy_file(platform::FsPath(testing::NativeBuildPath(AGENT_PATH)), platform::FsPath(agent));
    fs::copy_file(platform::FsPath(testing::FakeFrpcPath()), platform::FsPath(frpc));
    dataDir = root.File("data");
    name = "corvane-test-" + platform::RandomHex(4);
  }
  void TearDown() override {
    EXPECT_TRUE(platform::RemoveService(name, 30s));
    if (hand) {
      (void)hand->Kill();
      (void)hand->Wait();
    }
  }

  void Install() {
    platform::ServiceDefinition definition;
    definition.name = name;
    definition.displayName = "Corvane test " + name;
    definition.command = {agent,   "-service", "-server",    server->BaseUrl(),
                          "-data", dataDir,    "-heartbeat", "300ms"};
    definition.account = "NT SERVICE\\" + name;
    definition.restartDelays = {60s};
    ASSERT_TRUE(platform::InstallService(definition, 30s));
  }
  bool InState(ServiceState want) {
    return Eventually([&] { return platform::QueryServiceState(name) == want; }, 30s);
  }
  std::string Log() const { return testing::ReadFile(pathutil::Join(dataDir, kServiceLogName)); }

  // The agent run by hand on the same data directory, without frpc.
  void StartByHand() {
    hand.emplace(platform::Process::Start(
                     agent,
                     {"run", "-server", server->BaseUrl(), "-data", dataDir, "-frpc-disabled"},
                     {.hideWindow = false, .newProcessGroup = false, .outputPath = ""})
                     .value());
    ASSERT_TRUE(Eventually([&] { return ipc::LoadInfo(dataDir).has_value(); }, 30s));
  }

  testing::TempDir root;
  std::unique_ptr<testing::FakeServer> server;
  std::string agent, frpc, dataDir, name;
  std::optional<platform::Process> hand;
};

TEST_F(AgentAsService, RunsUntilStoppedThenLeavesNothingBehind) {
  Install();
  EXPECT_EQ(platform::QueryServiceState(name), ServiceState::Stopped);
  ASSERT_TRUE(platform::StartInstalledService(name));
  ASSERT_TRUE(InState(ServiceState::Running));
  ASSERT_TRUE(Eventually([&] { return ipc::Client::Dial(dataDir).has_value(); }, 30s)) << Log();

  Result<ipc::Client> client = ipc::Client::Dial(dataDir);
  ASSERT_TRUE(client);
  Result<types::IPCStatus> bound =
      client->Bind(server->IssueTokens("alice").accessToken, "service", "");
  ASSERT_TRUE(bound) << bound.error().Text() << Log();
  EXPECT_TRUE(bound->bound);
  ASSERT_TRUE(Eventually([&] { return RunningFrom(frpc); }, 30s));

  // STOP: the run loop's stop, as an interrupt gives it by hand.
  ASSERT_TRUE(platform::RemoveService(name, 30s));
  EXPECT_EQ(platform::QueryServiceState(name), ServiceState::Absent);
  EXPECT_FALSE(platform::Exists(ipc::infoPath(dataDir)));
  EXPECT_TRUE(Eventually([&] { return !RunningFrom(frpc); }));
  EXPECT_NE(Log().find("agent: 未绑定,等待控制台经 IPC 发起绑定(数据目录 " + dataDir + ")"),
            std::string::npos)
      << Log();
  // The single-instance lock went with it.
  StartByHand();
}

TEST_F(AgentAsService, AStartThatFailsIsReportedWithItsCode) {
  StartByHand();
  Install();
  ASSERT_TRUE(platform::StartInstalledService(name));
  ASSERT_TRUE(Eventually([&] { return Log().find("agent 初始化失败") != std::string::npos; }, 30s));
  ASSERT_TRUE(InState(ServiceState::Stopped));
  EXPECT_EQ(ServiceExitCode(name), 1u);
  EXPECT_NE(Log().find("已有 Agent 实例在运行"), std::string::npos) << Log();
}

}  // namespace
}  // namespace corvane::agent
