/*
 * Checks address comparison with a table, then the whole trust check with the test process playing
 * the agent. The fixture listens on a loopback port and saves an endpoint file naming that port
 * and its own pid, which should pass. The other tests change one fact at a time, such as the
 * server address or the port, and expect the matching refusal.
 */
#include "console/services/agent_trust.hpp"

#include <gtest/gtest.h>

#include "platform/files/fs.hpp"
#include "platform/files/ownership.hpp"
#include "platform/net/tcp.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

TEST(AgentTrust, SameServerComparesSchemeHostPortAndPath) {
  // The second row pairs a mixed-case address without a port with a lower-case one on 443, the
  // https default; the third differs only in a trailing slash.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"HTTPS://Mgmt.Example", "https://mgmt.example:443", true},
      {"https://mgmt.example/corvane/", "https://mgmt.example/corvane", true},
      {"https://mgmt.example", "http://mgmt.example", false},
      {"https://mgmt.example", "https://mgmt.example:8443", false},
      {"https://mgmt.example", "https://evil.example", false},
      {"https://mgmt.example/a", "https://mgmt.example/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameServer(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// An endpoint file of our own naming a port this process listens on: the
// agent's situation, as far as the checks can tell.
class AgentTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MkdirAll(dir.File("data")));
    listener = std::make_unique<platform::TcpListener>(
        platform::TcpListener::Bind("127.0.0.1", 0).value());
    ASSERT_TRUE(listener->Listen(4));
    info = {listener->Port(), "token", platform::ProcessId()};
    ASSERT_TRUE(ipc::saveInfo(dir.File("data"), info));
    status.serverUrl = "http://127.0.0.1:8080";
  }
  Status Check() {
    // The agent's address has no trailing slash, so a pass here also depends on the path being
    // trimmed.
    return CheckAgentTrust(dir.File("data"), info, status, "http://127.0.0.1:8080/");
  }

  testing::TempDir dir;
  std::unique_ptr<platform::TcpListener> listener;
  ipc::Info info;
  types::IPCStatus status;
};

TEST_F(AgentTrustTest, AnAgentOfThisAccountOnTheNamedPortForTheSameServerPasses) {
  Status st = Check();
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(AgentTrustTest, AnAgentOfAnotherServerIsRefused) {
  // Port, pid and file stay as set up, so the first two checks pass and the server comparison
  // refuses.
  status.serverUrl = "http://198.51.100.9:8080";
  Status st = Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "未发送登录凭据:本机 Agent 连接的服务端 http://198.51.100.9:8080 与控制台的 "
            "http://127.0.0.1:8080/ 不一致");
}

// A stale file whose port is free, or taken by a process other than the one
// the file names.
TEST_F(AgentTrustTest, APortNobodyOrSomeoneElseListensOnIsRefused) {
  // Keeping the port bound stops the system from handing it out again during the test, yet leaves
  // no listener to find.
  auto free = platform::TcpListener::Bind("127.0.0.1", 0).value();  // bound, never listening
  info.Port = free.Port();
  ASSERT_TRUE(ipc::saveInfo(dir.File("data"), info));
  Status st = Check();
  ASSERT_FALSE(st);
  // Only the fixed part is compared, as the text in brackets comes from the lookup's own error.
  EXPECT_NE(st.error().Text().find("未发送登录凭据:端口 " + std::to_string(info.Port) +
                                   " 上监听的不是端点文件所记录的 Agent"),
            std::string::npos)
      << st.error().Text();
#ifdef _WIN32
  // Windows tells the listening process: a file naming another one is a lie.
  if (!platform::LoopbackListener(listener->Port()).value().pid) {
    GTEST_SKIP() << "this system (wine) does not tell which process owns a listening socket";
  }
  // Adding 4 gives a pid that differs from the listener's, while the port has a real listener
  // again.
  info = {listener->Port(), "token", platform::ProcessId() + 4};
  ASSERT_TRUE(ipc::saveInfo(dir.File("data"), info));
  st = Check();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("上监听的不是端点文件所记录的 Agent(监听进程 " +
                                   std::to_string(platform::ProcessId())),
            std::string::npos)
      << st.error().Text();
#endif
}

}  // namespace
}  // namespace corvane::console
