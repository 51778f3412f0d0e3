// The management server program.
//
//   server run [-data DIR] [-db postgres://...] [-listen HOST:PORT] -relay-addr HOST
//              [-relay-port PORT]
//              [-relay-token-file F] [-rdp-port PORT] [-visitor-ports FIRST-LAST]
//              [-relay managed|external] [-frps PATH] [-relay-bind ADDR]
//              [-plugin-listen HOST:PORT] [-tls-cert F -tls-key F] [-insecure-http]
//   server user add|passwd|disable|enable|delete [-data DIR] [-db URI] NAME
//   server user list [-data DIR] [-db URI]
//   server machines [-data DIR] [-db URI] [-user NAME]
//   server machine disable|enable|delete|rotate-key [-data DIR] [-db URI] NUMBER
//   server sessions [-data DIR] [-db URI] [-active]
//   server audit [-data DIR] [-db URI]
//   server backup [-data DIR] FILE
//   server -version

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "common/flags/flags.hpp"
#include "common/meta/meta.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/process/interrupt.hpp"
#include "platform/session/terminal.hpp"
#include "server/accounts/password.hpp"
#include "server/admin/admin.hpp"
#include "server/run.hpp"
#include "server/store/sqlite/sqlite_backup.hpp"

namespace {

namespace flags = corvane::flags;
namespace server = corvane::server;
using corvane::Result;
using corvane::Status;

void PrintErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

const char* kUsage =
    "用法:\n"
    "  server run [-data DIR] [-db postgres://...] [-listen HOST:PORT] -relay-addr HOST\n"
    "             [-relay-port PORT] [-relay-token-file F] [-rdp-port PORT] [-visitor-ports "
    "FIRST-LAST]\n"
    "             [-relay managed|external] [-frps PATH] [-relay-bind ADDR]\n"
    "             [-plugin-listen HOST:PORT] [-tls-cert F -tls-key F] [-insecure-http]\n"
    "  server user add|passwd|disable|enable|delete [-data DIR] [-db URI] NAME\n"
    "  server user list [-data DIR] [-db URI]\n"
    "  server machines [-data DIR] [-db URI] [-user NAME]\n"
    "  server machine disable|enable|delete|rotate-key [-data DIR] [-db URI] NUMBER\n"
    "  server sessions [-data DIR] [-db URI] [-active]\n"
    "  server audit [-data DIR] [-db URI]\n"
    "  server backup [-data DIR] FILE     (SQLite; PostgreSQL: pg_dump)\n"
    "  server -version\n";

// Parses the flags after the command words; exit code when parsing ends the run.
std::optional<int> Parse(flags::FlagSet& set, const std::vector<std::string>& args,
                         std::vector<std::string>& rest) {
  flags::FlagSet::ParseResult r = set.Parse(args);
  if (r.outcome == flags::FlagSet::Outcome::Help) {
    PrintErr(set.Usage());
    return 0;
  }
  if (r.outcome == flags::FlagSet::Outcome::Error) {
    PrintErr(r.error + "\n" + set.Usage());
    return 2;
  }
  rest = std::move(r.rest);
  return std::nullopt;
}

// A password from standard input, or typed twice at a terminal.
Result<std::string> ReadPassword(const std::string& prompt) {
  Result<std::string> first = corvane::platform::ReadSecretLine(prompt);
  if (!first || !corvane::platform::StdinIsTerminal()) return first;
  Result<std::string> again = corvane::platform::ReadSecretLine("再输入一次: ");
  if (!again) return again;
  if (*again != *first) return corvane::Fail("两次输入的密码不一致");
  return first;
}

Result<std::unique_ptr<server::Store>> OpenData(const std::string& dataDir, const std::string& db) {
  if (db.empty()) {
    if (Status made = corvane::platform::EnsurePrivateDir(dataDir); !made) {
      return corvane::Fail(corvane::Error::Wrap("数据目录 " + dataDir, made.error()));
    }
  }
  return server::OpenStore(dataDir, db);
}

// The exit status of a run whose configuration cannot be used (sysexits'
// EX_CONFIG): the unit lists it in RestartPreventExitStatus, as starting
// again unchanged would fail the same way. A command line that cannot be
// parsed exits with 2, a failure while starting or running with 1.
constexpr int kExitConfig = 78;

int Fatal(const corvane::Error& e, int status = 1) {
  PrintErr("server: " + e.Text() + "\n");
  return status;
}

int RunCommand(const std::vector<std::string>& args) {
  server::RunOptions o;
  o.dataDir = server::DefaultDataDir();
  flags::FlagSet set("server run");
  set.String("data", &o.dataDir, "数据目录(数据库、中继令牌)");
  set.String("db", &o.db, "PostgreSQL 数据库(postgres://…);默认为数据目录中的 SQLite");
  set.String("listen", &o.listen, "监听地址 HOST:PORT");
  set.String("relay-addr", &o.relayAddr, "中继(frps)的地址,代理与访客由此连接");
  set.Int("relay-port", &o.relayPort, "中继(frps)的端口");
  set.String("relay-token-file", &o.relayTokenFile, "中继令牌文件(默认为数据目录中的 relay-token)");
  set.Int("rdp-port", &o.rdpPort, "各机器发布的本机 RDP 端口");
  set.String("visitor-ports", &o.visitorPorts, "分配给访客本地监听的端口范围 FIRST-LAST");
  set.String("relay", &o.relayMode, "managed:由本服务端运行中继 frps;external:由管理员运行");
  set.String("frps", &o.frpsPath, "frps 路径(默认为服务端旁或 PATH 中的 frps)");
  set.String("relay-bind", &o.relayBind, "由本服务端运行的 frps 监听的地址");
  set.String("plugin-listen", &o.pluginListen, "中继插件的本机监听地址 HOST:PORT");
  set.String("tls-cert", &o.tlsCert, "HTTPS 证书链文件(PEM),SIGHUP 时重读");
  set.String("tls-key", &o.tlsKey, "HTTPS 私钥文件(PEM)");
  set.Bool("insecure-http", &o.insecureHttp,
           "允许不带 TLS 监听非回环地址(仅在 TLS 反向代理之后使用)");
  std::vector<std::string> rest;
  if (auto code = Parse(set, args, rest)) return *code;
  if (!rest.empty()) {
    PrintErr("server run: 多余的参数 " + rest[0] + "\n");
    return 2;
  }
  std::stop_source stop;
  corvane::platform::InterruptWatch interrupt(stop);
  if (server::RunStatus st = server::Run(o, stop.get_token()); !st) {
    return Fatal(st.error().error, st.error().configuration ? kExitConfig : 1);
  }
  return 0;
}

// The commands on the data: accounts, machines, sessions and the audit trail.
int AdminCommand(const std::string& command, const std::vector<std::string>& args) {
  std::string dataDir = server::DefaultDataDir();
  std::string db;
  std::string user;
  bool active = false;
  std::vector<std::string> words;
  std::vector<std::string> flagArgs = args;
  if (command == "user" || command == "machine") {
    // "user add -data DIR NAME": the verb comes before the flags.
    if (args.empty()) {
      PrintErr(kUsage);
      return 2;
    }
    words.push_back(args[0]);
    flagArgs.erase(flagArgs.begin());
  }
  flags::FlagSet set("server " + command);
  set.String("data", &dataDir, "数据目录");
  set.String("db", &db, "PostgreSQL 数据库(postgres://…);默认为数据目录中的 SQLite");
  if (command == "sessions") set.Bool("active", &active, "只列出进行中的会话");
  if (command == "machines") set.String("user", &user, "只列出该用户的机器");
  std::vector<std::string> rest;
  if (auto code = Parse(set, flagArgs, rest)) return *code;
  words.insert(words.end(), rest.begin(), rest.end());
  const bool listing = command == "sessions" || command == "machines" || command == "audit";
  if (listing && !words.empty()) {
    PrintErr("server " + command + ": 多余的参数 " + words[0] + "\n");
    return 2;
  }

  Result<std::unique_ptr<server::Store>> store = OpenData(dataDir, db);
  if (!store) return Fatal(store.error());
  const server::Operator op = server::ThisOperator();
  Status st;
  if (command == "sessions") {
    st = server::ListSessions(**store, active, std::cout);
  } else if (command == "machines") {
    st = server::ListMachines(**store, user, op.now(), std::cout);
  } else if (command == "audit") {
    st = server::ListAudit(**store, std::cout);
  } else if (command == "machine") {
    st = server::MachineCommand(**store, op, words, std::cout);
  } else {
    Result<std::unique_ptr<server::PasswordHasher>> passwords = server::PasswordHasher::Create();
    if (!passwords) return Fatal(passwords.error());
    st = server::UserCommand(**store, **passwords, ReadPassword, op, words, std::cout);
  }
  std::cout.flush();
  if (!st) return Fatal(st.error());
  return 0;
}

// An online copy of the SQLite database into a new file.
int BackupCommand(const std::vector<std::string>& args) {
  std::string dataDir = server::DefaultDataDir();
  flags::FlagSet set("server backup");
  set.String("data", &dataDir, "数据目录");
  std::vector<std::string> rest;
  if (auto code = Parse(set, args, rest)) return *code;
  if (rest.size() != 1) {
    PrintErr("用法: server backup [-data DIR] FILE\n");
    return 2;
  }
  const std::string db = server::DatabasePath(dataDir);
  if (Status st = server::BackupSqlite(db, rest[0]); !st) return Fatal(st.error());
  std::cout << "已将 " << db << " 备份到 " << rest[0] << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintErr(kUsage);
    return 2;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "-version" || command == "--version") {
    std::printf("corvane server %s\n", corvane::meta::kVersion);
    return 0;
  }
  if (command == "-h" || command == "-help" || command == "--help") {
    PrintErr(kUsage);
    return 0;
  }
  if (command == "run") return RunCommand(args);
  if (command == "backup") return BackupCommand(args);
  if (command == "user" || command == "machine" || command == "machines" || command == "sessions" ||
      command == "audit") {
    return AdminCommand(command, args);
  }
  PrintErr("server: 未知的命令 " + command + "\n" + kUsage);
  return 2;
}
