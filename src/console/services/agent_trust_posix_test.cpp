/*
 * Runs the trust check against real sockets, processes and file owners. The fixture tests need
 * root, because OtherAccountListener forks a child that drops to another uid before it listens,
 * and one test hands the endpoint file to that uid. The last test stays within one account and
 * varies only the pid the file names. Expected messages are compared whole, so they also show
 * which check refused.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/services/agent_trust.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

// A process of another account listening on a loopback port: a squatter on
// the port an agent left.
class OtherAccountListener {
 public:
  // The child reports its port through the pipe and then sleeps until killed. The parent's read
  // blocks until the port arrives or the child closes its end, so a non-zero port after
  // construction means the child is already listening.
  OtherAccountListener() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int s = -1;
      // The port stays zero here, so bind lets the kernel pick a free one and getsockname reads it
      // back.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      // The group goes first, since after setuid the process no longer has the right to change it.
      // The socket is created after both, so it belongs to the other account. A failure at any
      // step skips the write, and the parent reads end of file.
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
    // Without a child pid_ is -1, and kill with -1 would signal every process this one may signal.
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
  // The pid is this live test process, so the refusal comes from the accounts alone: the socket is
  // 65534's, the file root's.
  Status st = Check({squatter.Port(), "token", platform::ProcessId()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "未发送登录凭据:端口 " + std::to_string(squatter.Port()) +
                                   " 上监听的不是端点文件所记录的 Agent(监听账户 65534,"
                                   "端点文件所有者 0)");
}

TEST_F(AgentTrustPosixTest, AnEndpointFileOfAnotherAccountOrOpenToOthersIsRefused) {
  OtherAccountListener other;  // the planted file points at its port
  ASSERT_GT(other.Port(), 0);
  // Saved directly, not through Check, which would rewrite the file between the chown and the
  // trust check.
  ASSERT_TRUE(ipc::saveInfo(dir.File("data"), {other.Port(), "token", 1}));
  ASSERT_EQ(::chown(InfoPath().c_str(), kOtherUid, kOtherUid), 0);
  Status planted = CheckAgentTrust(dir.File("data"), {other.Port(), "token", 1}, status,
                                   "http://127.0.0.1:8080");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().Text(), "未发送登录凭据:本机 Agent 的端点文件 " + InfoPath() +
                                        " 不属于当前用户或系统账户(所有者 65534)");

  // Root owns the file again, so the owner check passes and the 0666 mode is what refuses.
  ASSERT_EQ(::chown(InfoPath().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(InfoPath().c_str(), 0666), 0);
  Status open = CheckAgentTrust(dir.File("data"), {other.Port(), "token", 1}, status,
                                "http://127.0.0.1:8080");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(),
            "未发送登录凭据:本机 Agent 的端点文件 " + InfoPath() + " 可被其他账户修改");
}

// A listener of this account on the file's port must be held by the
// process the file names: when that process ended (and another program of
// the user took the port) or is some other program, the file is stale and
// no token goes to the port.
TEST(AgentTrustPosix, AListenerOfThisAccountMustBeHeldByTheNamedProcess) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::MkdirAll(dir.File("data")));
  platform::TcpListener listener = platform::TcpListener::Bind("127.0.0.1", 0).value();
  ASSERT_TRUE(listener.Listen(4));
  types::IPCStatus status;
  status.serverUrl = "http://127.0.0.1:8080";
  Result<platform::Process> unrelated = platform::Process::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(unrelated) << unrelated.error().Text();
  Result<platform::Process> ended = platform::Process::Start("/bin/true", {});
  // Waiting for the child to end leaves its pid naming no process, as the third case needs.
  ASSERT_TRUE(ended && ended->Wait());
  struct Case {
    const char* what;
    int pid;
    std::string why;  // empty: trusted
  } cases[] = {
      {"the listening process", platform::ProcessId(), ""},
      {"another program", unrelated->Pid(),
       "(记录的进程 " + std::to_string(unrelated->Pid()) + " 并未持有这个端口)"},
      {"a process that ended", ended->Pid(),
       "(记录的进程 " + std::to_string(ended->Pid()) + " 已不存在)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ipc::Info info{listener.Port(), "token", c.pid};
    ASSERT_TRUE(ipc::saveInfo(dir.File("data"), info));
    // Staleness must agree with trust: the file is stale exactly in the cases that are refused.
    EXPECT_EQ(EndpointIsStale(info), !c.why.empty());
    Status st = CheckAgentTrust(dir.File("data"), info, status, "http://127.0.0.1:8080");
    if (c.why.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "未发送登录凭据:端口 " + std::to_string(listener.Port()) +
                                       " 上监听的不是端点文件所记录的 Agent" + c.why);
    }
  }
  (void)unrelated->Kill();
  (void)unrelated->Wait();
}

}  // namespace
}  // namespace corvane::console
