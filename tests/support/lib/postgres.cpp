#include "support/lib/postgres.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/lib/testdir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// The cluster's superuser, named by initdb; clients connect as it.
constexpr char kSuperuser[] = "corvane";

// PostgreSQL refuses to run as root, and the tests run as root in CI. There
// the programs run as `nobody` through setpriv (util-linux, always on
// Debian 12), which changes the ids and execs in place: no PAM session as
// with runuser, and no shell, so the server stays this program's own child
// (its pid is ours to signal) and --pdeathsig re-arms what the id change
// cleared, so the server still stops should this program die. The folder
// becomes nobody's; the socket in it is reachable only by nobody and root.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<std::optional<RunAs>> Unprivileged() {
  if (::geteuid() != 0) return std::optional<RunAs>();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail("there is no user nobody to run PostgreSQL as (it refuses root)");
  }
  return std::optional<RunAs>(RunAs{pw.pw_uid, pw.pw_gid});
}

// The newest installed version's server programs; Debian keeps each major
// version apart and puts none of them on the search path.
Result<std::string> FindBinaries() {
  const fs::path root = "/usr/lib/postgresql";
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string version = entry.path().filename().string();
    auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (version.empty() || !std::all_of(version.begin(), version.end(), digit)) continue;
    fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "initdb", ec) && fs::exists(bin / "postgres", ec)) found.push_back(bin);
  }
  if (found.empty()) {
    return Fail("PostgreSQL's server programs (initdb, postgres) are not installed under " +
                    root.string() +
                    "/<version>/bin: scripts/setup installs them (Debian's postgresql)",
                ErrorKind::NotFound);
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoi(a.parent_path().filename().string()) <
           std::stoi(b.parent_path().filename().string());
  });
  return found.back().string();
}

// The program line that runs `exe` as the unprivileged user when there is one.
std::pair<std::string, std::vector<std::string>> Command(const std::optional<RunAs>& as,
                                                         const std::string& exe,
                                                         std::vector<std::string> args) {
  if (!as) return {exe, std::move(args)};
  std::vector<std::string> line = {"--reuid=" + std::to_string(as->uid),
                                   "--regid=" + std::to_string(as->gid),
                                   "--clear-groups",
                                   "--pdeathsig=SIGINT",
                                   "--",
                                   exe};
  line.insert(line.end(), args.begin(), args.end());
  return {"setpriv", std::move(line)};
}

std::string LogTail(const std::string& path) {
  std::string text = ReadFile(path);
  constexpr std::size_t kTail = 2000;
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text;
}

// libpq's key=value form: single quotes, with backslash and quote escaped.
std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string FirstLine(const char* text) {
  std::string s = text != nullptr ? text : "";
  return s.substr(0, s.find('\n'));
}

Status RunSql(const std::string& conninfo, const std::string& sql) {
  Conn conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Fail("postgres: connect: " + FirstLine(PQerrorMessage(conn.get())));
  }
  PgResult res(PQexec(conn.get(), sql.c_str()), &PQclear);
  ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return Fail("postgres: " + FirstLine(PQerrorMessage(conn.get())));
  }
  return {};
}

// An SQL identifier in double quotes, any quote in it doubled.
std::string Identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::unique_ptr<PostgresServer>> PostgresServer::Start(const std::string& dir) {
  Result<std::string> bin = FindBinaries();
  if (!bin) return Fail(bin.error());
  Result<std::optional<RunAs>> as = Unprivileged();
  if (!as) return Fail(as.error());
  if (*as) {
    if (::chown(dir.c_str(), (*as)->uid, (*as)->gid) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
      return Fail("postgres: cannot hand " + dir + " to nobody");
    }
  }
  std::unique_ptr<PostgresServer> server(new PostgresServer(dir, *bin));

  // No fsync: a test cluster need not survive a crash of the machine.
  const std::string log = dir + "/initdb.log";
  auto [exe, args] = Command(*as, *bin + "/initdb",
                             {"--pgdata=" + dir + "/data", "--username=" + std::string(kSuperuser),
                              "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"});
  Result<platform::Process> initdb =
      platform::Process::Start(exe, args, {.dieWithOwner = true, .outputPath = log});
  if (!initdb) return Fail(Error::Wrap("postgres: initdb", initdb.error()));
  Result<std::int64_t> code = initdb->Wait();
  if (!code || *code != 0) return Fail("postgres: initdb failed:\n" + LogTail(log));

  if (Status st = server->Launch(); !st) return Fail(st.error());
  return server;
}

PostgresServer::~PostgresServer() { (void)Stop(); }

Status PostgresServer::Launch() {
  Result<std::optional<RunAs>> as = Unprivileged();
  if (!as) return Fail(as.error());
  const std::string log = dir_ + "/postgres.log";
  // The server itself rather than pg_ctl, whose server detaches and would
  // outlive a test program that crashed. Only the socket in the folder; a
  // test cluster needs no durability either.
  auto [exe, args] =
      Command(*as, bin_ + "/postgres",
              {"-D", dir_ + "/data", "-c", "listen_addresses=", "-c",
               "unix_socket_directories=" + dir_, "-c", "unix_socket_permissions=0700", "-c",
               "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"});
  Result<platform::Process> proc =
      platform::Process::Start(exe, args, {.dieWithOwner = true, .outputPath = log});
  if (!proc) return Fail(Error::Wrap("postgres: start", proc.error()));
  server_ = std::make_unique<platform::Process>(std::move(*proc));

  const std::string conninfo = ConnInfo("postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return {};
    Result<std::optional<std::int64_t>> ended = server_->TryWait();
    if (!ended || *ended) {
      server_.reset();
      return Fail("postgres: the server ended while starting:\n" + LogTail(log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("postgres: the server did not accept connections within 60 s:\n" + LogTail(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status PostgresServer::Stop() {
  if (!server_) return {};
  std::unique_ptr<platform::Process> proc = std::move(server_);
  // SIGINT is the fast shutdown: sessions are ended, the data is written.
  ::kill(proc->Pid(), SIGINT);
  if (Eventually(
          [&] {
            Result<std::optional<std::int64_t>> ended = proc->TryWait();
            return !ended || ended->has_value();
          },
          std::chrono::seconds(30))) {
    return {};
  }
  (void)proc->Kill();
  (void)proc->Wait();
  return Fail("postgres: the server did not stop within 30 s; killed");
}

Status PostgresServer::Restart() {
  if (Status st = Stop(); !st) return st;
  return Launch();
}

std::string PostgresServer::ConnInfo(const std::string& dbname) const {
  return "host=" + Quoted(dir_) + " user=" + Quoted(kSuperuser) + " dbname=" + Quoted(dbname);
}

Status PostgresServer::CreateDatabase(const std::string& name) {
  return RunSql(ConnInfo("postgres"), "CREATE DATABASE " + Identifier(name));
}

Status PostgresServer::DropDatabase(const std::string& name) {
  return RunSql(ConnInfo("postgres"),
                "DROP DATABASE IF EXISTS " + Identifier(name) + " WITH (FORCE)");
}

Status PostgresServer::Exec(const std::string& dbname, const std::string& sql) {
  return RunSql(ConnInfo(dbname), sql);
}

}  // namespace corvane::testing
