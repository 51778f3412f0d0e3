// The management server under load (a benchmark, not a test): many machines
// heartbeating, each request on a new connection as the agent makes it, with
// wrk against the server on a database of 100,000 machines, beside nginx
// answering a fixed JSON body on the same machine in the same run as the
// ceiling: rounds of nginx and the server back to back, so that a change in
// the machine's speed (other virtual machines on its host) weighs on both,
// and the medians of the rounds. Then the server's CPU and resident memory,
// the sign-in time (Argon2id by design) and the redeem rate.
//
//   bench_server [-machines 100000] [-seconds 10] [-rounds 3] [-connections 32]
//                [-with-postgres]     also on a PostgreSQL server of its own
//
// scripts/bench-server builds and runs it.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/pathutil.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/flags/flags.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_args.hpp"
#include "server/accounts/password.hpp"
#include "server/accounts/secret.hpp"
#include "server/run.hpp"
#include "server/store/store.hpp"
#include "support/lib/figures.hpp"
#include "support/lib/postgres.hpp"
#include "support/lib/testdir.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::Result;
using corvane::Status;
namespace platform = corvane::platform;
namespace server = corvane::server;

// main binds each field to a flag, so the initial values are the defaults. `machines` has to be at
// least 1: the seeds number machines from 0 to machines - 1, the load script draws from that same
// range, and the redeem figure needs a machine to exist.
struct Options {
  std::int64_t machines = 100000;
  std::int64_t seconds = 10;
  std::int64_t rounds = 3;
  std::int64_t connections = 32;
  bool withPostgres = false;
};

// Binding port 0 lets the system pick a free port. The listener is a temporary that ends with the
// statement, so the number can go straight to a program about to start.
int FreePort() { return platform::TcpListener::Bind("127.0.0.1", 0).value().Port(); }

// The 8 letters of the prefix and 56 zero-padded digits make 64 characters, and the buffer has one
// more for the ending NUL. For i = 42 the key is "benchkey", 54 zeros and "42". The Lua script in
// Heartbeats and the SQL in PostgresSeed build the same text on their own, so a change here must
// be made in all three.
std::string MachineKey(std::int64_t i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "benchkey%056lld", static_cast<long long>(i));
  return buf;
}

// Runs a program to its end; what it printed.
std::string Output(const std::string& path, const std::vector<std::string>& args,
                   const std::string& dir) {
  // Whatever an earlier run left goes first, so the text read back can only come from this one.
  const std::string out = dir + "/out.txt";
  (void)platform::RemoveFile(out);
  Result<platform::Process> p = platform::Process::Start(path, args, {.outputPath = out});
  // A program that cannot be started gives an empty text, and the exit code is dropped, so callers
  // judge success by what the text holds.
  if (!p) return "";
  (void)p->Wait();
  return corvane::testing::ReadFile(out);
}

// The account and the machines, written straight into the SQLite database in
// one transaction (the store's one-at-a-time binds would take minutes).
Status SeedSqlite(const std::string& db, std::int64_t machines) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return corvane::Fail("open " + db);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(h, sqlite3_close);
  // One transaction around all the inserts; without it SQLite would commit every row on its own.
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO machines (user_id, name, os_info, agent_version, status, "
                     "config_version, created_at, key_hash, proxy_name, secret_key, relay_token) "
                     "VALUES ((SELECT id FROM users WHERE name = 'bench'), ?, 'Windows 11 Pro', "
                     "'0.6.0', 'active', 1, 0, ?, ?, 'secret', 'relay')",
                     -1, &st, nullptr);
  // Only the hash of a key is stored, while the load sends the key itself. SQLITE_TRANSIENT makes
  // SQLite copy each text, so no binding depends on strings that end with the iteration.
  for (std::int64_t i = 0; i < machines; ++i) {
    const std::string name = "pc-" + std::to_string(i);
    const std::string hash = server::HashSecret(MachineKey(i));
    const std::string proxy = "rdp-bench-" + std::to_string(i);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, proxy.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) return corvane::Fail(sqlite3_errmsg(h));
    // A statement must be reset before new values can be bound and it can be stepped again.
    sqlite3_reset(st);
  }
  // sqlite3_close, which `owned` calls on return, refuses a connection with a statement still
  // open, so the statement has to go first.
  sqlite3_finalize(st);
  // No row is durable before this succeeds, so its failure counts as a failed seed.
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return corvane::Fail(sqlite3_errmsg(h));
  }
  return {};
}

// Zeros stand until ParseWrk finds a figure. A rate of 0 therefore marks a run that gave no usable
// result, and Medians keeps `raw` for just that case.
struct WrkFigures {
  double rate = 0;
  double p50ms = 0;
  double p99ms = 0;
  std::string raw;
};

// wrk picks a unit for each latency by its size: "850.00us" becomes 0.85, "1.20s" becomes 1200,
// and "ms" passes through unchanged.
double Millis(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// The percentiles come from the distribution wrk prints under --latency, in lines such as "99%
// 4.10ms". Each figure is looked up by itself, so one that is missing stays 0 without touching the
// others.
WrkFigures ParseWrk(const std::string& text) {
  WrkFigures f;
  f.raw = text;
  std::smatch m;
  if (std::regex_search(text, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
    f.rate = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex("50%\\s+([0-9.]+)(us|ms|s)"))) {
    f.p50ms = Millis(m[1], m[2]);
  }
  if (std::regex_search(text, m, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) {
    f.p99ms = Millis(m[1], m[2]);
  }
  return f;
}

// wrk with heartbeats of random machines, each on a new connection.
WrkFigures Heartbeats(const Options& o, int port, const std::string& dir) {
  // math.random includes both ends, hence machines - 1. The "Connection: close" header is what
  // makes wrk open a new connection for each request. nginx gets the same requests as the server,
  // so both sides bear the same connection cost.
  const std::string script = dir + "/heartbeat.lua";
  corvane::testing::WriteFile(
      script,
      "local machines = " + std::to_string(o.machines) +
          "\n"
          "local body = '{\"configVersion\":1,\"agentVersion\":\"0.6.0\",\"rdpAvailable\":true}'\n"
          "math.randomseed(os.time())\n"
          "request = function()\n"
          "  local key = string.format('benchkey%056d', math.random(0, machines - 1))\n"
          "  return wrk.format('POST', '/api/agent/heartbeat', {['X-Machine-Key'] = key,\n"
          "    ['Content-Type'] = 'application/json', ['Connection'] = 'close'}, body)\n"
          "end\n");
  // The call blocks for the whole load. The path in the URL does not matter, since the script
  // names its own for each request. wrk wants at least one connection per thread, so -connections
  // must be 2 or more.
  return ParseWrk(
      Output("/usr/bin/wrk",
             {"-t2", "-c" + std::to_string(o.connections), "-d" + std::to_string(o.seconds) + "s",
              "--latency", "-s", script, "http://127.0.0.1:" + std::to_string(port) + "/"},
             dir));
}

struct ProcFigures {
  double cpuSeconds = 0;
  double residentMiB = 0;
};

// CPU time counts from the start of the process, so the cost of a stretch of work is the
// difference of two calls; the resident memory is that of the moment.
ProcFigures Proc(int pid) {
  ProcFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses. Cutting after the last ")" and its space leaves a text that begins at field 3,
  // which is why the loop counts from 3.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string v;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> v; ++i) {
    if (i == 14) utime = std::stoll(v);
    if (i == 15) stime = std::stoll(v);
  }
  // Both times are in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  f.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  f.residentMiB = static_cast<double>(corvane::testing::ResidentKiB(pid)) / 1024;
  return f;
}

// nginx answering the heartbeat's answer, as fast as this machine serves HTTP.
struct Nginx {
  std::optional<platform::Process> proc;
  int port = 0;
  ~Nginx() {
    if (proc) {
      (void)proc->Kill();
      (void)proc->Wait();
    }
  }
};

std::unique_ptr<Nginx> StartNginx(const std::string& dir) {
  auto n = std::make_unique<Nginx>();
  n->port = FreePort();
  const std::string conf = dir + "/nginx.conf";
  // "daemon off" keeps nginx in the started process; otherwise that process would fork and exit,
  // and `proc` would no longer refer to nginx. The log and pid paths lie in `dir`, away from any
  // system nginx.
  corvane::testing::WriteFile(
      conf, "worker_processes 1;\ndaemon off;\nerror_log " + dir + "/nginx-error.log;\npid " + dir +
                "/nginx.pid;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                "  server {\n    listen 127.0.0.1:" +
                std::to_string(n->port) +
                ";\n    location / {\n      default_type application/json;\n"
                "      return 200 '{\"configVersion\":1,\"status\":\"active\",\"configUpdated\":"
                "false}';\n    }\n  }\n}\n");
  Result<platform::Process> p = platform::Process::Start("/usr/sbin/nginx", {"-p", dir, "-c", conf},
                                                         {.outputPath = dir + "/nginx.out"});
  if (!p) return nullptr;
  n->proc = std::move(*p);
  // Ends at the first accepted connection, so that the first round does not run into refused ones;
  // at most 100 tries with 50 ms between them.
  for (int i = 0; i < 100 && !platform::TcpConnectable("127.0.0.1", n->port, 100ms); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return n;
}

struct ServerRun {
  std::optional<platform::Process> proc;
  std::string url;
  ~ServerRun() {
    if (proc) {
      (void)proc->Kill();
      (void)proc->Wait();
    }
  }
};

// An empty `db` leaves out -db, and the server then uses the SQLite database in `data`, the one
// SeedSqlite filled.
std::unique_ptr<ServerRun> StartServer(const std::string& data, const std::string& log,
                                       const std::string& db) {
  auto s = std::make_unique<ServerRun>();
  const int port = FreePort();
  std::vector<std::string> args = {
      "run",         "-data",     data,     "-listen", "127.0.0.1:" + std::to_string(port),
      "-relay-addr", "127.0.0.1", "-relay", "external"};
  if (!db.empty()) {
    args.push_back("-db");
    args.push_back(db);
  }
  Result<platform::Process> p = platform::Process::Start(SERVER_PATH, args, {.outputPath = log});
  if (!p) return nullptr;
  s->proc = std::move(*p);
  s->url = "http://127.0.0.1:" + std::to_string(port);
  // Readiness is read from the server's own log, for up to 200 looks 50 ms apart, about 10 s.
  for (int i = 0; i < 200; ++i) {
    if (corvane::testing::ReadFile(log).find("listening on") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

// Sign-ins one after another: the median time of one.
double SignInMillis(const std::string& url) {
  // Each sample is a full call by a new client, HTTP included, and the median keeps one slow call
  // from moving the figure.
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)corvane::apiclient::New(url).Login("bench", "bench-password");
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return corvane::testing::Median(std::move(times));
}

// Tickets issued and redeemed by four consoles at once for a few seconds.
double RedeemsPerSecond(const std::string& url, std::int64_t machineId) {
  // One sign-in serves all four consoles, whose clients are copies holding its token, so the cost
  // of password hashing stays out of the rate.
  corvane::apiclient::Client c = corvane::apiclient::New(url);
  c.Token = c.Login("bench", "bench-password").value().token;
  std::atomic<int> done = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so `done` is
    // final before it is read.
    std::vector<std::jthread> consoles;
    for (int t = 0; t < 4; ++t) {
      consoles.emplace_back([&, mine = c] {
        while (std::chrono::steady_clock::now() < until) {
          corvane::apiclient::Client own = mine;
          Result<corvane::types::TicketResponse> ticket = own.CreateTicket(machineId);
          // Only a ticket both issued and redeemed counts.
          if (ticket && own.RedeemTicket(ticket->code)) ++done;
        }
      });
    }
  }
  // The 3.0 is the length of `until` in seconds, and the two must change together: 600 pairs give
  // 200 a second.
  return done / 3.0;
}

// The widths match the dashes RunEngine passes for the separator row, which makes the output a
// Markdown table. printf pads short texts but does not cut long ones.
void Row(const char* what, const std::string& value, const std::string& reference,
         const std::string& goal) {
  std::printf("| %-38s | %-16s | %-16s | %-22s |\n", what, value.c_str(), reference.c_str(),
              goal.c_str());
}

std::string Fixed(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The same machines in PostgreSQL, in one statement.
std::string PostgresSeed(std::int64_t machines) {
  // This must store what SeedSqlite stores. lpad repeats MachineKey's padding, and the hex SHA-256
  // has to equal server::HashSecret of that key, or the load's keys would match no machine.
  // generate_series includes its last value, hence machines - 1.
  return "INSERT INTO machines (user_id, name, os_info, agent_version, status, config_version, "
         "created_at, key_hash, proxy_name, secret_key, relay_token) SELECT (SELECT id FROM users "
         "WHERE name = convert_to('bench', 'UTF8')), convert_to('pc-' || i, 'UTF8'), "
         "convert_to('Windows 11 Pro', 'UTF8'), convert_to('0.6.0', 'UTF8'), 'active', 1, 0, "
         "convert_to(encode(sha256(convert_to('benchkey' || lpad(i::text, 56, '0'), 'UTF8')), "
         "'hex'), 'UTF8'), convert_to('rdp-bench-' || i, 'UTF8'), convert_to('secret', 'UTF8'), "
         "convert_to('relay', 'UTF8') FROM generate_series(0, " +
         std::to_string(machines - 1) + ") AS i";
}

// Each figure's median over the rounds.
WrkFigures Medians(const std::vector<WrkFigures>& rounds) {
  // Each field is sorted out on its own, so the result can mix rounds: the rate of one beside the
  // p99 of another.
  auto of = [&](double WrkFigures::*field) {
    std::vector<double> v;
    for (const WrkFigures& r : rounds) v.push_back(r.*field);
    return corvane::testing::Median(v);
  };
  WrkFigures m{of(&WrkFigures::rate), of(&WrkFigures::p50ms), of(&WrkFigures::p99ms), ""};
  for (const WrkFigures& r : rounds) {
    // Keeps wrk's text from a round without a rate, for RunEngine to print; otherwise `raw` stays
    // empty.
    if (r.rate == 0) m.raw = r.raw;
  }
  return m;
}

// Values stay in the order of the rounds, so the server's and nginx's lists can be read pair by
// pair: 950.4 and 1010.2 without decimals give "950, 1010".
std::string Range(const std::vector<WrkFigures>& rounds, double WrkFigures::*field, int decimals) {
  std::string out;
  for (const WrkFigures& r : rounds) out += (out.empty() ? "" : ", ") + Fixed(r.*field, decimals);
  return out;
}

// `db` and `pg` go together: empty and null for SQLite, both set for PostgreSQL. The goals are
// only printed; a missed one still returns 0, and 1 means the run could not be set up.
int RunEngine(const Options& o, const std::string& engine, const std::string& db,
              corvane::testing::PostgresServer* pg, int nginxPort, const std::string& nginxDir) {
  // Declared before the server's owner, so it is destroyed after it and the directory outlasts the
  // process using it.
  corvane::testing::TempDir dir;
  const std::string data = dir.File("data");
  // The account first (it makes the database), then the machines.
  std::string add = Output("/bin/sh",
                           {"-c",
                            "echo bench-password | \"$0\" user add -data \"$1\"" +
                                std::string(db.empty() ? "" : " -db \"$2\"") + " bench",
                            SERVER_PATH, data, db},
                           dir.Str());
  // The shell is there to pipe the password in. Output gives no exit code, so the success message
  // is the only sign that the account exists, and the seeds look that account up by name.
  if (add.find("已创建") == std::string::npos) {
    std::fprintf(stderr, "bench: user add failed: %s\n", add.c_str());
    return 1;
  }
  Status seeded = pg != nullptr ? pg->Exec("corvane", PostgresSeed(o.machines))
                                : SeedSqlite(server::DatabasePath(data), o.machines);
  if (!seeded) {
    std::fprintf(stderr, "bench: seeding failed: %s\n", seeded.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<ServerRun> s = StartServer(data, dir.File("server.log"), db);
  if (!s || s->url.empty()) return 1;
  // The last colon is the one before the port; the first belongs to "http:".
  const int port = std::stoi(s->url.substr(s->url.rfind(':') + 1));
  std::vector<WrkFigures> nginxRounds, serverRounds;
  double cpuSeconds = 0, served = 0;
  ProcFigures after;
  // At least one round runs even for -rounds 0, so the medians have a value to work on.
  for (std::int64_t r = 0; r < std::max<std::int64_t>(o.rounds, 1); ++r) {
    nginxRounds.push_back(Heartbeats(o, nginxPort, nginxDir));
    // The two readings enclose the server's load alone, leaving out whatever it used during
    // nginx's turn.
    const ProcFigures before = Proc(s->proc->Pid());
    serverRounds.push_back(Heartbeats(o, port, dir.Str()));
    after = Proc(s->proc->Pid());
    cpuSeconds += after.cpuSeconds - before.cpuSeconds;
    // An estimate from wrk's rate: 20,000 a second for 10 s count as 200,000 heartbeats, and 4 s
    // of CPU over them would be 20 us each.
    served += serverRounds.back().rate * static_cast<double>(o.seconds);
  }
  const WrkFigures ceiling = Medians(nginxRounds);
  const WrkFigures beats = Medians(serverRounds);
  const double cpuPerBeatUs = served > 0 ? cpuSeconds * 1e6 / served : 0;
  // Sign-ins and redeems come after the last reading in `after`, so the memory that password
  // hashing takes is not in the resident figure.
  const double signIn = SignInMillis(s->url);
  // Id 1 is the first machine seeded into the new database, and it belongs to the account that
  // signs in.
  const double redeems = RedeemsPerSecond(s->url, 1);

  std::printf("\n%s, %lld machines in the database (%s)\n", engine.c_str(),
              static_cast<long long>(o.machines), s->url.c_str());
  Row("figure", "server", "nginx (same run)", "goal");
  Row("--------------------------------------", "----------------", "----------------",
      "----------------------");
  Row("heartbeats per second", Fixed(beats.rate, 0), Fixed(ceiling.rate, 0),
      ">= " + Fixed(ceiling.rate / 2, 0) + " (half)");
  // The floor of 1.0 avoids a division by zero when nginx gave no rate.
  Row("  as a share of nginx", Fixed(100 * beats.rate / std::max(ceiling.rate, 1.0), 0) + " %",
      "100 %", ">= 50 %");
  Row("heartbeat p50 latency (ms)", Fixed(beats.p50ms, 2), Fixed(ceiling.p50ms, 2), "");
  Row("heartbeat p99 latency (ms)", Fixed(beats.p99ms, 2), Fixed(ceiling.p99ms, 2), "<= 20");
  Row("server CPU per heartbeat (us)", Fixed(cpuPerBeatUs, 0), "", "");
  Row("  rounds: heartbeats per second", Range(serverRounds, &WrkFigures::rate, 0),
      Range(nginxRounds, &WrkFigures::rate, 0), "");
  Row("  rounds: p99 latency (ms)", Range(serverRounds, &WrkFigures::p99ms, 1),
      Range(nginxRounds, &WrkFigures::p99ms, 1), "");
  Row("server resident memory (MiB)", Fixed(after.residentMiB, 1), "", "<= 64");
  Row("sign-in, median of 10 (ms)", Fixed(signIn, 0), "", "Argon2id by design");
  Row("ticket + redeem per second (4 clients)", Fixed(redeems, 0), "", "");
  // Goes to standard error, so the table on standard output stays whole.
  if (!beats.raw.empty()) std::fprintf(stderr, "wrk said:\n%s\n", beats.raw.c_str());
  if (!ceiling.raw.empty()) std::fprintf(stderr, "wrk said (nginx):\n%s\n", ceiling.raw.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  corvane::flags::FlagSet set("bench_server");
  set.Int("machines", &o.machines, "machines in the database");
  set.Int("seconds", &o.seconds, "seconds of load per round and program");
  set.Int("rounds", &o.rounds, "rounds of nginx and the server, back to back");
  set.Int("connections", &o.connections, "wrk's connections");
  set.Bool("with-postgres", &o.withPostgres, "also run on a PostgreSQL server of its own");
  auto parsed = set.Parse(platform::ProcessArgs(argc, argv));
  // Asking for help exits with 0, a bad command line with 2; both print the usage.
  if (parsed.outcome != corvane::flags::FlagSet::Outcome::Ok) {
    std::fputs(set.Usage().c_str(), stderr);
    return parsed.outcome == corvane::flags::FlagSet::Outcome::Help ? 0 : 2;
  }
  // Outlives nginx, which is declared after it and has its configuration and logs here. Both
  // engines are measured against this one nginx.
  corvane::testing::TempDir dir;
  std::unique_ptr<Nginx> nginx = StartNginx(dir.Str());
  if (!nginx) {
    std::fprintf(stderr, "bench: nginx did not start\n");
    return 1;
  }
  std::printf(
      "machine: %u cores; load: wrk, 2 threads, %lld connections, %lld rounds of %lld s for "
      "nginx and the server each, a new connection per request; medians of the rounds\n",
      std::thread::hardware_concurrency(), static_cast<long long>(o.connections),
      static_cast<long long>(o.rounds), static_cast<long long>(o.seconds));
  int rc = RunEngine(o, "SQLite", "", nullptr, nginx->port, dir.Str());
  if (o.withPostgres) {
    // Declared before `pg`, so the data directory is removed only after the PostgreSQL server's
    // owner is gone.
    corvane::testing::TempDir pgDir;
    Result<std::unique_ptr<corvane::testing::PostgresServer>> pg =
        corvane::testing::PostgresServer::Start(pgDir.Str());
    // The database is created only if the server started; the message below tells the two failures
    // apart.
    if (!pg || !(*pg)->CreateDatabase("corvane")) {
      std::fprintf(stderr, "bench: PostgreSQL did not start: %s\n",
                   pg ? "no database" : pg.error().Text().c_str());
      return 1;
    }
    // Or-ing keeps a failure of the SQLite run in the exit code while PostgreSQL is still
    // measured.
    rc |= RunEngine(o, "PostgreSQL 15", (*pg)->ConnInfo("corvane"), pg->get(), nginx->port,
                    dir.Str());
  }
  return rc;
}
