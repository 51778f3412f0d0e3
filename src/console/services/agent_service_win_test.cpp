// The local agent service where the agent is installed as a service of the
// service control manager (wine runs services too): the console has the
// manager start the service instead of starting agent.exe itself.

#include <gtest/gtest.h>

#include <filesystem>

#include "console/services/agent_service.hpp"
#include "console/services/state.hpp"
#include "platform/files/fs.hpp"
#include "platform/secrets/random.hpp"
#include "platform/service/service_control.hpp"
#include "platform/service/service_install.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exercises the console against a real Windows service. Each test installs a copy of the agent
// under a throwaway service name, with its program and data in a temporary directory and a fake
// management server to talk to. The test body then goes through AgentService alone, so the service
// manager's state shows who started the agent. Teardown removes the service before the members are
// destroyed, so its program and data directory still exist while it is being removed.
class AgentServiceInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::FakeServer::Start().value();
    server->AddAccount("alice", "password1");
    state = State::loadState(root.File("console.json"));
    fs::create_directories(root.Path() / "bin");
    const std::string agent = root.File("bin\\agent.exe");
    fs::copy_file(platform::FsPath(testing::NativeBuildPath(AGENT_PATH)), platform::FsPath(agent));
    fs::copy_file(platform::FsPath(testing::FakeFrpcPath()),
                  platform::FsPath(root.File("bin\\frpc.exe")));
    dataDir = root.File("data");
    // Service names are machine-wide; the random suffix keeps runs from colliding.
    name = "corvane-test-" + platform::RandomHex(4);
    platform::ServiceDefinition definition;
    definition.name = name;
    definition.displayName = "Corvane test " + name;
    definition.command = {agent, "-service", "-server", server->BaseUrl(), "-data", dataDir};
    // A virtual account, which Windows derives from the service name and which needs no password.
    definition.account = "NT SERVICE\\" + name;
    ASSERT_TRUE(platform::InstallService(definition, 30s));
  }
  void TearDown() override { EXPECT_TRUE(platform::RemoveService(name, 30s)); }

  testing::TempDir root;
  std::unique_ptr<testing::FakeServer> server;
  std::shared_ptr<State> state;
  std::string dataDir, name;
};

TEST_F(AgentServiceInstalled, AStoppedServiceIsStartedByTheServiceManager) {
  testing::TokenPair tokens = server->IssueTokens("alice");
  // Bind needs a signed-in session, and its server address must match the one in the service's
  // command.
  state->setSession(server->BaseUrl(), tokens.accessToken, tokens.refreshToken, "alice");
  AgentServiceOptions options;
  // Must equal the service's -data argument, since the endpoint file is looked for there.
  options.dataDir = dataDir;
  // Never started: with the service installed the console starts no agent.
  options.agentPath = root.File("nowhere\\agent.exe");
  options.serviceName = name;
  options.readyWait = 20s;
  AgentService agents(state, options);
  // Installing leaves the service stopped, so Running after the Status call shows that the call
  // started it.
  ASSERT_EQ(platform::QueryServiceState(name), platform::ServiceState::Stopped);

  Result<types::IPCStatus> status = agents.Status();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(status->bound);
  EXPECT_EQ(platform::QueryServiceState(name), platform::ServiceState::Running);

  corvane::Status bound = agents.Bind("office-pc");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(server->RequestsTo("POST", "/api/machines").size(), 1u);
  EXPECT_TRUE(agents.Status().value().bound);
}

}  // namespace
}  // namespace corvane::console
