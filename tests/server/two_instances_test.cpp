// Two server instances on one PostgreSQL database behind nginx: agents bind,
// beat and consoles redeem through both; one instance is killed mid-run and
// nothing acknowledged is lost, no ticket is redeemed twice.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/files/fs.hpp"
#include "platform/net/tcp.hpp"
#include "server/store/store.hpp"
#include "server_process.hpp"
#include "support/lib/postgres.hpp"

namespace corvane::server {
namespace {

using namespace servertest;

// The temporary listener is bound to port 0, so the system picks the number, and it closes when
// the statement ends, leaving the port free for nginx to bind.
int FreePort() { return platform::TcpListener::Bind("127.0.0.1", 0).value().Port(); }

// nginx balancing between the two instances, round robin; an instance that
// refuses connections is passed over.
class Balancer {
 public:
  // The port is chosen in the initializer because the configuration text and Url() both need it
  // before nginx runs.
  Balancer(const testing::TempDir& dir, int a, int b) : port_(FreePort()) {
    const std::string conf = dir.File("nginx.conf");
    // With "daemon off" nginx stays in the foreground, so the process started below is nginx
    // itself and proc_ can end it. With max_fails=1 and fail_timeout=30s, a single failed attempt
    // takes an instance out of the rotation for 30 seconds.
    testing::WriteFile(
        conf, "worker_processes 1;\ndaemon off;\nerror_log " + dir.File("nginx-error.log") +
                  ";\npid " + dir.File("nginx.pid") +
                  ";\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                  "  upstream corvane {\n    server 127.0.0.1:" +
                  std::to_string(a) +
                  " max_fails=1 fail_timeout=30s;\n    server 127.0.0.1:" + std::to_string(b) +
                  " max_fails=1 fail_timeout=30s;\n  }\n  server {\n    listen 127.0.0.1:" +
                  std::to_string(port_) +
                  ";\n    location / { proxy_pass http://corvane; }\n  }\n}\n");
    Result<platform::Process> p = platform::Process::Start(
        "/usr/sbin/nginx", {"-p", dir.Str(), "-c", conf}, {.outputPath = dir.File("nginx.out")});
    if (p) proc_ = std::move(*p);
    // Starting the process does not mean it accepts connections yet, so the constructor polls the
    // port for up to 10 seconds.
    Eventually([&] { return platform::TcpConnectable("127.0.0.1", port_, 100ms); }, 10s);
  }
  ~Balancer() {
    // proc_ is empty when nginx could not be started; otherwise Wait collects the process that
    // Kill ended.
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::optional<platform::Process> proc_;
};

// Locals are destroyed in reverse order, so the load and nginx go before the servers, the servers
// before PostgreSQL, and the directories holding their files last.
TEST(TwoInstances, OneKilledMidRunLosesNothingAcknowledged) {
  if (!std::filesystem::exists("/usr/sbin/nginx"))
    GTEST_SKIP() << "nginx is missing: run scripts/setup";
  testing::TempDir dir;
  ASSERT_TRUE(platform::MkdirAll(dir.File("pg")));
  Result<std::unique_ptr<testing::PostgresServer>> pg =
      testing::PostgresServer::Start(dir.File("pg"));
  // Only NotFound skips the test; any other failure to start PostgreSQL fails it on the next line.
  if (!pg && pg.error().Is(ErrorKind::NotFound)) GTEST_SKIP() << pg.error().Text();
  ASSERT_TRUE(pg) << pg.error().Text();
  ASSERT_TRUE((*pg)->CreateDatabase("corvane"));
  const std::string db = (*pg)->ConnInfo("corvane");
  testing::WriteFile(dir.File("relay-token"), "shared-relay-token\n");

  // The account is written to the shared database, so alice can sign in through either instance
  // although the command names the data directory of the first.
  ASSERT_EQ(Command(dir, "alice-password\n",
                    "user add -data " + dir.File("a") + " -db '" + db + "' alice")
                .code,
            0);
  // Both instances get the same database and relay token file but separate data directories, so
  // the database is what carries machines and tickets from one to the other.
  const std::vector<std::string> relay = {
      "-relay-port",           "7000", "-relay", "external", "-relay-token-file",
      dir.File("relay-token"), "-db",  db};
  testing::TempDir logsA, logsB;
  auto a = std::make_unique<RunningServer>(logsA, dir.File("a"), 0, relay);
  RunningServer b(logsB, dir.File("b"), 0, relay);
  ASSERT_FALSE(a->Url().empty()) << a->Log();
  ASSERT_FALSE(b.Url().empty()) << b.Log();
  // The balancer comes after both servers because its configuration needs their actual ports.
  Balancer balancer(dir, a->Port(), b.Port());
  const std::string url = balancer.Url();
  apiclient::Client alice = SignIn(url, "alice", "alice-password");
  ASSERT_FALSE(alice.Token.empty());

  Load load(alice, url);
  ASSERT_TRUE(Eventually([&] { return load.Binds() >= 30; }, 60s));
  a->Kill();  // SIGKILL, requests in flight and all
  // The count is read after the kill, so progress made before it does not count: with 34 binds
  // here, the load must reach 64.
  const int atKill = load.Binds();
  EXPECT_TRUE(Eventually([&] { return load.Binds() >= atKill + 30; }, 60s))
      << "the other instance carries on";
  load.Stop();
  const std::vector<Acked> acked = load.All();

  // Everything acknowledged is there, seen from the instance still running.
  apiclient::Client direct = SignIn(b.Url(), "alice", "alice-password");
  const types::MachineList machines = direct.ListMachines().value();
  std::set<std::int64_t> listed;
  for (const types::Machine& m : machines) listed.insert(m.id);
  std::size_t redeemed = 0;
  std::set<std::string> spent;
  for (const Acked& one : acked) {
    EXPECT_TRUE(listed.contains(one.machineId)) << "acknowledged machine " << one.machineId;
    apiclient::Client agent = apiclient::New(b.Url());
    agent.MachineKey = one.machineKey;
    EXPECT_TRUE(agent.HeartbeatFull(1, "0.6.0", true)) << "its key is kept with it";
    // A ticket without an acknowledged redeem has an unknown outcome, so it is left out of the
    // lower bound and tried in the next loop.
    if (!one.redeemed) continue;
    ++redeemed;
    spent.insert(one.ticket);
    EXPECT_EQ(direct.RedeemTicket(one.ticket).error().ApiStatus(), 404) << "redeemed once only";
  }
  // A ticket whose redeem was cut off with the instance was spent or not:
  // at most one more session comes of it.
  std::size_t tickets = 0;
  for (const Acked& one : acked) {
    if (one.ticket.empty()) continue;
    ++tickets;
    // Either result is acceptable here, so it is dropped; the session counts below decide.
    if (!spent.contains(one.ticket)) (void)direct.RedeemTicket(one.ticket);
  }
  Result<std::unique_ptr<Store>> store = OpenPostgresStore(db);
  ASSERT_TRUE(store) << store.error().Text();
  const std::vector<SessionRow> sessions = (*store)->ListSessions(false).value();
  // With 60 acknowledged entries, 58 holding tickets and 55 of those redeemed, between 55 and 58
  // sessions are accepted. Fewer means an acknowledged redeem was lost, more means a ticket gave
  // two sessions.
  EXPECT_GE(sessions.size(), redeemed);
  EXPECT_LE(sessions.size(), tickets) << "at most one session per ticket";
  for (const SessionRow& s : sessions) EXPECT_TRUE(listed.contains(s.machineId));
  // The set drops duplicates, so equal sizes prove that no two sessions share an id.
  std::set<std::int64_t> ids;
  for (const SessionRow& s : sessions) ids.insert(s.id);
  EXPECT_EQ(ids.size(), sessions.size());
}

}  // namespace
}  // namespace corvane::server
