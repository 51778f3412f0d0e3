// The server as its administrator runs it: the program, its command line on
// a data directory, a graceful stop, and a kill in the middle of work.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/apiclient/apiclient.hpp"
#include "common/ipc/ipc.hpp"
#include "common/keys/keys.hpp"
#include "console/services/agent_service.hpp"
#include "console/services/state.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "server/store/store.hpp"
#include "server_process.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadFile;
using namespace servertest;

// Today's agent against the server, without its tunnel client and beating
// every second; killed at the end.
class AgentRun {
 public:
  // Returns as soon as the process is launched, not when the agent is ready to answer. A test that
  // talks to the agent first polls Status() of its AgentService.
  AgentRun(const std::string& url, const std::string& data, const std::string& log) {
    Result<platform::Process> p = platform::Process::Start(
        AGENT_PATH, {"run", "-server", url, "-data", data, "-frpc-disabled", "-heartbeat", "1s"},
        {.outputPath = log});
    if (p) proc_ = std::move(*p);
  }
  // Wait follows Kill so that the process is gone before the test's TempDir, declared earlier and
  // so destroyed later, is cleaned up under it.
  ~AgentRun() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  bool Started() const { return proc_.has_value(); }

 private:
  // Empty when the start failed; the destructor then has nothing to end and Started() reports
  // false.
  std::optional<platform::Process> proc_;
};

TEST(ServerProgram, CommandLineAdministersAccounts) {
  testing::TempDir dir;
  const std::string data = dir.File("data");
  // One command line: what it reads on standard input, its arguments, the exit code expected and a
  // text its output must contain.
  struct Step {
    const char* input;
    std::string args;
    std::int64_t code;
    const char* says;
  };
  // The order matters, since the steps share one data directory: the second add of alice fails
  // because the first succeeded, and each list shows the state left by the step before it. For
  // bob, "short" has 5 characters of the 8 required, while an empty input already fails at reading
  // the password.
  const Step steps[] = {
      {"alice-password\n", "user add -data " + data + " alice", 0, "用户 alice 已创建"},
      {"another-password\n", "user add -data " + data + " alice", 1, "用户 alice 已存在"},
      {"short\n", "user add -data " + data + " bob", 1, "密码至少需要 8 个字符"},
      {"", "user add -data " + data + " bob", 1, "读取密码失败"},
      {"x-password\n", "user passwd -data " + data + " nobody", 1, "用户 nobody 不存在"},
      {"", "user disable -data " + data + " alice", 0, "用户 alice 已停用"},
      {"", "user list -data " + data, 0, "alice\t停用\t"},
      {"", "user enable -data " + data + " alice", 0, "用户 alice 已启用"},
      {"", "user list -data " + data, 0, "alice\t启用\t"},
      {"", "user frobnicate -data " + data + " alice", 1, "用法"},
      {"", "sessions -data " + data + " -active", 0, "id\tuser\tmachine"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    Ran r = Command(dir, s.input, s.args);
    EXPECT_EQ(r.code, s.code) << r.output;
    EXPECT_NE(r.output.find(s.says), std::string::npos) << r.output;
    // Looks for the tail shared by the passwords given above, such as "alice-password\n", so an
    // echo of the typed line would be found whatever came before it.
    EXPECT_EQ(r.output.find("password\n"), std::string::npos) << "never echoed";
  }
  // Masks out the owner's bits: mode 0600 leaves nothing and passes, 0640 leaves the group's read
  // bit and fails. A missing file fails too, as its permissions are reported as unknown, with
  // every bit set.
  EXPECT_EQ(std::filesystem::status(data + "/server.db").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// The command line works on the database of a running server: a disabled
// account's sign-in ends at once. SIGTERM stops the server cleanly.
TEST(ServerProgram, AdministeredWhileRunningAndStoppedGracefully) {
  testing::TempDir dir;
  const std::string data = dir.File("data");
  ASSERT_EQ(Command(dir, "alice-password\n", "user add -data " + data + " alice").code, 0);
  RunningServer server(dir, data);
  ASSERT_FALSE(server.Url().empty()) << server.Log();
  apiclient::Client alice = SignIn(server.Url(), "alice", "alice-password");
  // Shows that the token works before the account is disabled, so the 401 below can be put down to
  // the disabling.
  ASSERT_TRUE(alice.ListMachines());

  ASSERT_EQ(Command(dir, "", "user disable -data " + data + " alice").code, 0);
  // Two different refusals: the token issued earlier is no longer accepted (401), and a new
  // sign-in with the right password is turned away because of the account's state (403).
  EXPECT_EQ(alice.ListMachines().error().ApiStatus(), 401);
  EXPECT_EQ(apiclient::New(server.Url()).Login("alice", "alice-password").error().Text(),
            "api 403: 账户已被停用");
  ASSERT_EQ(Command(dir, "", "user enable -data " + data + " alice").code, 0);
  ASSERT_EQ(Command(dir, "new-password\n", "user passwd -data " + data + " alice").code, 0);
  EXPECT_TRUE(apiclient::New(server.Url()).Login("alice", "new-password"));

  // An online copy while it runs; it opens as a database of its own.
  const std::string copy = dir.File("copy.db");
  Ran backup = Command(dir, "", "backup -data " + data + " " + copy);
  ASSERT_EQ(backup.code, 0) << backup.output;
  // A refused copy names its real cause.
  Ran again = Command(dir, "", "backup -data " + data + " " + copy);
  EXPECT_EQ(again.code, 1) << "never overwrites";
  EXPECT_NE(again.output.find("exists already"), std::string::npos) << again.output;
  Ran nowhere = Command(dir, "", "backup -data " + data + " " + dir.File("no-folder/copy.db"));
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_NE(nowhere.output.find("No such file or directory"), std::string::npos) << nowhere.output;
  EXPECT_EQ(std::filesystem::status(copy).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  Result<std::unique_ptr<Store>> copied = OpenSqliteStore(copy);
  ASSERT_TRUE(copied) << copied.error().Text();
  // Two layers: value() takes the answer of the query, has_value() asks whether the account was
  // found in the copy.
  EXPECT_TRUE((*copied)->FindUser("alice").value().has_value());

  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  // Waiting comes before reading the log, so that what the server writes while stopping is in it.
  // A failed wait becomes -1 and cannot pass for a clean exit.
  EXPECT_EQ(server.Wait().value_or(-1), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("POST /api/auth/login 200"), std::string::npos) << log;
  EXPECT_NE(log.find("已停止"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice-password"), std::string::npos);
}

// Today's console binds today's agent against the server; the server stops
// and starts again: the console's stored sign-in still works, the agent goes
// on beating without binding again, and the machine list is the same.
TEST(ServerProgram, TheConsolesSignInAndTheAgentsBindingOutliveARestart) {
  testing::TempDir dir;
  const std::string data = dir.File("data"), agentData = dir.File("agent");
  ASSERT_EQ(Command(dir, "alice-password\n", "user add -data " + data + " alice").code, 0);
  // Port 0 lets the system pick a free port; the temporary listener is gone at the end of the
  // statement, which frees it for the server. The number is fixed here because the agent and the
  // stored session keep the URL, and the second server must answer at the same one.
  const int port = platform::TcpListener::Bind("127.0.0.1", 0).value().Port();
  auto server = std::make_unique<RunningServer>(dir, data, port);
  ASSERT_FALSE(server->Url().empty()) << server->Log();

  AgentRun agent(server->Url(), agentData, dir.File("agent.log"));
  ASSERT_TRUE(agent.Started());

  auto state = console::State::loadState(dir.File("console.json"));
  const types::LoginResponse login =
      apiclient::New(server->Url()).Login("alice", "alice-password").value();
  state->setSession(server->Url(), login.token, login.refreshToken, "alice");
  console::AgentServiceOptions options;
  // The same folder as the agent's -data, which ties this service to the agent started above.
  options.dataDir = agentData;
  console::AgentService agents(state, options);
  ASSERT_TRUE(Eventually([&] { return agents.Status().has_value(); }, 10s));
  corvane::Status bound = agents.Bind("office-pc");
  ASSERT_TRUE(bound) << bound.error().Text() << ReadFile(dir.File("agent.log"));
  apiclient::Client console = apiclient::New(server->Url());
  console.Token = login.token;
  const types::MachineList before = console.ListMachines().value();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return console.ListMachines().value().at(0).online; }, 10s));

  // Reset first, on its own: assigning straight away would construct the second server while the
  // first still held the port and the database.
  server.reset();
  server = std::make_unique<RunningServer>(dir, data, port);
  ASSERT_FALSE(server->Url().empty()) << server->Log();
  // Taken once the new server is listening. The comparison below is strict and in whole seconds:
  // with 1000 here, a beat stamped 1000 is not enough and one stamped 1001 is, so a beat received
  // by the old server cannot count.
  const std::int64_t restartedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  const types::MachineList after = console.ListMachines().value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[0].name, "office-pc");
  EXPECT_TRUE(Eventually(
      [&] {
        const types::Machine m = console.ListMachines().value().at(0);
        return m.lastSeenAt && m.lastSeenAt->unixSeconds > restartedAt;
      },
      10s))
      << "the agent beats the restarted server";
  EXPECT_TRUE(agents.Status().value().bound);
  // RunningServer empties run.log when it starts, so this sees the second run alone. The space
  // after the path keeps longer paths under /api/machines from matching.
  EXPECT_EQ(server->Log().find("POST /api/machines "), std::string::npos) << "no second binding";
}

// What `openssl s_client -brief` says of a handshake with the server.
std::string Handshake(const testing::TempDir& dir, int port) {
  const std::string out = dir.File("s_client.out");
  Result<platform::Process> p = platform::Process::Start(
      "/bin/sh",
      {"-c", "openssl s_client -brief -connect 127.0.0.1:$0 -CAfile \"$1\" </dev/null >\"$2\" 2>&1",
       std::to_string(port), dir.File("ca.pem"), out});
  if (!p) return "";
  (void)p->Wait();
  return ReadFile(out);
}

// With a certificate the server speaks HTTPS (TLS 1.3 where the client can):
// the agent binds and the console signs in through it, trusting the test's
// authority; a certificate replaced on disk is served after SIGHUP. Without
// one it listens on loopback only, unless told it sits behind a TLS proxy.
TEST(ServerProgram, ServesHttpsAndReadsItsCertificateAgainOnSighup) {
  testing::TempDir dir;
  const std::string data = dir.File("data");
  MakeCertificate(dir, "first");
  ASSERT_EQ(Command(dir, "alice-password\n", "user add -data " + data + " alice").code, 0);
  // Command waits for the program to end, so this relies on the server refusing the address and
  // exiting by itself.
  Ran plain = Command(
      dir, "", "run -data " + data + " -listen 0.0.0.0:0 -relay-addr 127.0.0.1 -relay external");
  EXPECT_EQ(plain.code, 78);
  EXPECT_NE(plain.output.find("不带 TLS 时只监听本机回环地址"), std::string::npos) << plain.output;

  // Set before the agent is started, because a child process takes its environment at launch; the
  // clients in this process need it as well. The file exists already, made by the first
  // MakeCertificate.
  testing::EnvGuard trust("SSL_CERT_FILE", dir.File("ca.pem"));
  RunningServer server(dir, data, 0,
                       {"-relay-port", "7000", "-relay", "external", "-tls-cert",
                        dir.File("cert.pem"), "-tls-key", dir.File("key.pem")});
  const std::string url = server.Url();
  ASSERT_TRUE(url.starts_with("https://")) << server.Log();
  const int port = server.Port();

  apiclient::Client alice = SignIn(url, "alice", "alice-password");
  ASSERT_FALSE(alice.Token.empty());
  const std::string agentData = dir.File("agent");
  AgentRun agent(url, agentData, dir.File("agent.log"));
  ASSERT_TRUE(agent.Started());
  auto state = console::State::loadState(dir.File("console.json"));
  state->setSession(url, alice.Token, "", "alice");
  console::AgentServiceOptions options;
  options.dataDir = agentData;
  console::AgentService agents(state, options);
  ASSERT_TRUE(Eventually([&] { return agents.Status().has_value(); }, 10s));
  corvane::Status bound = agents.Bind("tls-pc");
  ASSERT_TRUE(bound) << bound.error().Text() << ReadFile(dir.File("agent.log"));
  EXPECT_TRUE(Eventually([&] { return alice.ListMachines().value().at(0).online; }, 10s));

  const std::string first = Handshake(dir, port);
  EXPECT_NE(first.find("Protocol version: TLSv1.3"), std::string::npos) << first;
  EXPECT_NE(first.find("CN = first"), std::string::npos) << first;
  // Finds ca.pem in place and signs with the same authority, so the trust set up above still
  // holds. The key and the certificate are moved in one after the other, and the signal is sent
  // when both are there.
  MakeCertificate(dir, "second");
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  // A signal is handled at some later moment, so the next handshake waits for the log line;
  // without that it could still be given the first certificate.
  EXPECT_TRUE(
      Eventually([&] { return server.Log().find("已重新读取 TLS 证书") != std::string::npos; }, 5s))
      << server.Log();
  const std::string second = Handshake(dir, port);
  EXPECT_NE(second.find("CN = second"), std::string::npos) << second;
  EXPECT_TRUE(alice.ListMachines()) << "still served";
}

// A server killed with SIGKILL in the middle of binds and redeems comes back
// with its database whole: every acknowledged bind is there, no ticket is
// redeemed twice, every session belongs to a machine.
TEST(ServerProgram, KilledMidWorkLosesNothingAcknowledged) {
  testing::TempDir dir;
  const std::string data = dir.File("data");
  ASSERT_EQ(Command(dir, "alice-password\n", "user add -data " + data + " alice").code, 0);
  auto server = std::make_unique<RunningServer>(dir, data);
  ASSERT_FALSE(server->Url().empty()) << server->Log();
  const std::string url = server->Url();
  apiclient::Client alice = SignIn(url, "alice", "alice-password");

  Load load(alice, url);
  // Lets enough work pile up for the kill to land among running calls. Binds() can be ahead of
  // All(), since a bind is counted before its ticket and redeem are tried and the record is kept.
  ASSERT_TRUE(Eventually([&] { return load.Binds() >= 40; }, 60s));
  // Killed before the load is stopped, so that calls are still under way. Stop() then joins the
  // workers, and All() has their last records.
  server->Kill();
  load.Stop();
  const std::vector<Acked> acked = load.All();
  server = std::make_unique<RunningServer>(dir, data);
  ASSERT_FALSE(server->Url().empty()) << server->Log();
  apiclient::Client again = SignIn(server->Url(), "alice", "alice-password");

  std::set<std::int64_t> listed;
  const types::MachineList machines = again.ListMachines().value();
  for (const types::Machine& m : machines) listed.insert(m.id);
  // Checked in one direction only: a bind may have been stored while its answer was lost in the
  // kill, so the list can hold machines that no worker knows of.
  for (const Acked& a : acked) {
    EXPECT_TRUE(listed.contains(a.machineId)) << "acknowledged machine " << a.machineId;
    apiclient::Client agent = apiclient::New(server->Url());
    agent.MachineKey = a.machineKey;
    EXPECT_TRUE(agent.HeartbeatFull(1, "0.6.0", true)) << "its key is kept with it";
    // A redeem without an answer is left out, as it may or may not have been stored before the
    // kill.
    if (a.redeemed) {
      EXPECT_EQ(again.RedeemTicket(a.ticket).error().ApiStatus(), 404) << "redeemed once only";
    }
  }
  // Ended before the database is opened directly, so the counts below are read from a file the
  // server no longer writes to.
  server.reset();

  Result<std::unique_ptr<Store>> store = OpenSqliteStore(data + "/server.db");
  ASSERT_TRUE(store) << store.error().Text();
  const std::vector<SessionRow> sessions = (*store)->ListSessions(false).value();
  std::size_t redeemed = 0;
  for (const Acked& a : acked) redeemed += a.redeemed;
  // Not equality: a session may have been stored although its answer was lost. With 40 tickets
  // received and 38 redeems answered, 38 to 40 sessions are right. The upper bound holds because a
  // worker cannot redeem a ticket whose code never reached it.
  EXPECT_GE(sessions.size(), redeemed);
  std::size_t tickets = 0;
  for (const Acked& a : acked) tickets += !a.ticket.empty();
  EXPECT_LE(sessions.size(), tickets) << "at most one session per ticket";
  for (const SessionRow& s : sessions) EXPECT_TRUE(listed.contains(s.machineId));
}

}  // namespace
}  // namespace corvane::server
