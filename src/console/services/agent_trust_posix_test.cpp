#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/services/agent_trust.hpp"
#include "platform/files/fs.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

// A process of another account listening on a loopback port: a squatter on
// the port an agent left.
class OtherAccountListener {
 public:
  OtherAccountListener() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int s = -1;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0 &&
          (s = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
          ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0 &&
          ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        int port = ntohs(addr.sin_port);
        (void)!::write(fds[1], &port, sizeof port);
      }
      ::close(fds[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~OtherAccountListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class AgentTrustPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another account needs root";
    ASSERT_TRUE(platform::MkdirAll(dir.File("data")));
    status.serverUrl = "http://127.0.0.1:8080";
  }
  Status Check(const ipc::Info& info) {
    if (Status saved = ipc::saveInfo(dir.File("data"), info); !saved) return saved;
    return CheckAgentTrust(dir.File("data"), info, status, "http://127.0.0.1:8080");
  }
  std::string InfoPath() const { return ipc::infoPath(dir.File("data")); }

  testing::TempDir dir;
  types::IPCStatus status;
};

TEST_F(AgentTrustPosixTest, TheSquatterOfAPortGetsNoToken) {
  OtherAccountListener squatter;
  ASSERT_GT(squatter.Port(), 0);
  Status st = Check({squatter.Port(), "token", platform::ProcessId()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "未发送登录凭据:端口 " + std::to_string(squatter.Port()) +
                                   " 上监听的不是端点文件所记录的 Agent(监听账户 65534,"
                                   "端点文件所有者 0)");
}

TEST_F(AgentTrustPosixTest, AnEndpointFileOfAnotherAccountOrOpenToOthersIsRefused) {
  OtherAccountListener other;  // the planted file points at its port
  ASSERT_GT(other.Port(), 0);
  ASSERT_TRUE(ipc::saveInfo(dir.File("data"), {other.Port(), "token", 1}));
  ASSERT_EQ(::chown(InfoPath().c_str(), kOtherUid, kOtherUid), 0);
  Status planted = CheckAgentTrust(dir.File("data"), {other.Port(), "token", 1}, status,
                                   "http://127.0.0.1:8080");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().Text(), "未发送登录凭据:本机 Agent 的端点文件 " + InfoPath() +
                                        " 不属于当前用户或系统账户(所有者 65534)");

  ASSERT_EQ(::chown(InfoPath().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(InfoPath().c_str(), 0666), 0);
  Status open = CheckAgentTrust(dir.File("data"), {other.Port(), "token", 1}, status,
                                "http://127.0.0.1:8080");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(),
            "未发送登录凭据:本机 Agent 的端点文件 " + InfoPath() + " 可被其他账户修改");
}

}  // namespace
}  // namespace corvane::console
