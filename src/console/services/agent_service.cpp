// The console's handle on the agent of this machine: every page call reaches
// the agent afresh over the control channel, and an agent that cannot be
// reached is started, at most once per throttle interval, so a console never
// floods the machine with agents: the service manager starts the agent's
// service where it is installed, else the console starts it from beside
// itself.
//
// Child ownership: an agent started here must outlive the console, so nothing
// may wait for it on the way out. It is handed to the service's Reaper, which
// collects its end while the service lives (Linux: a pidfd watched by one
// thread; Windows: its handles are closed at once, which leaves nothing
// behind) and whose destruction returns at once without touching agents
// that still run.

#include "console/services/agent_service.hpp"

#include <array>
#include <string_view>
#include <thread>
#include <vector>

#include "base/pathutil.hpp"
#include "common/flags/flags.hpp"
#include "common/meta/meta.hpp"
#include "console/services/agent_trust.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/process/reaper.hpp"
#include "platform/session/env.hpp"

namespace corvane::console {
namespace {

constexpr const char* kAgentName = "agent";
constexpr const char* kStartLogName = "agent-console.log";
constexpr const char* kServiceLogName = "agent-service.log";
constexpr std::chrono::milliseconds kReadyPoll{200};

// White space as Unicode defines it, in UTF-8: the ASCII blanks, NEL, NBSP,
// the Ogham space mark, U+2000..U+200A, the line and paragraph separators, the
// narrow no-break space, the medium mathematical space and the ideographic
// space. Every lead byte here is no continuation byte, so a match at either
// end is always a whole character.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string TrimSpace(std::string_view s) {
  auto strip = [&](bool front) {
    for (std::string_view sp : kSpaces) {
      if (front ? s.starts_with(sp) : s.ends_with(sp)) {
        front ? s.remove_prefix(sp.size()) : s.remove_suffix(sp.size());
        return true;
      }
    }
    return false;
  };
  while (strip(true)) {
  }
  while (strip(false)) {
  }
  return std::string(s);
}

Result<std::string> DefaultAgentPath() {
  std::optional<std::string> beside = platform::BesideExecutable(kAgentName);
  if (!beside) return Fail("cannot tell the path of the running executable");
  return *beside;
}

// Whether an endpoint file is there other than the stale one a call found
// (with its token; empty: none): a starting agent replaces that one with a
// new token. Beyond that its content is the client's business.
bool EndpointReady(const std::string& dataDir, const std::string& staleToken) {
  if (!platform::Exists(ipc::infoPath(dataDir))) return false;
  if (staleToken.empty()) return true;
  Result<ipc::Info> now = ipc::LoadInfo(dataDir);
  return !now || now->Token != staleToken;
}

// The wait belongs to a page call, which nothing asks to stop early, so it
// polls with a plain sleep.
bool WaitReady(const std::string& dataDir, std::chrono::milliseconds readyWait,
               const std::string& staleToken) {
  const auto deadline = std::chrono::steady_clock::now() + readyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (EndpointReady(dataDir, staleToken)) return true;
    std::this_thread::sleep_for(kReadyPoll);
  }
  return false;
}

Error NotRunning(const Error& cause) { return Error::Wrap("Agent 未运行", cause); }

}  // namespace

Error ServiceAgentError(bool active, const Error& cause) {
  const std::string service = meta::kServiceName;
  if (!active) {
    return NotRunning(
        Error("本机的 " + service + " 服务未启动;请执行 sudo systemctl start " + service));
  }
  if (cause.Is(ErrorKind::Denied)) {
    return Error::WithCause(std::string("无权连接本机 Agent:当前用户不在 ") + meta::kControlGroup +
                                " 组;请执行 sudo adduser \"$USER\" " + meta::kControlGroup +
                                " 后重新登录",
                            cause);
  }
  return Error::Wrap("本机的 " + service + " 服务已启动但尚未就绪", cause);
}

corvane::Status spawnAgent(const std::string& dataDir, const std::string& server,
                           const std::string& agentPath, std::chrono::milliseconds readyWait,
                           platform::Reaper& reaper, bool allowInsecureHttp,
                           const std::string& staleToken) {
  if (server.empty()) return Fail("尚未配置服务端地址(登录后自动拉起)");
  std::string exe = agentPath;
  if (exe.empty()) {
    Result<std::string> beside = DefaultAgentPath();
    if (!beside) return Fail(beside.error());
    exe = *beside;
  }
  // The agent is only ever taken from this one place, never searched for.
  if (!platform::Exists(exe)) return Fail("未找到 " + exe + "(应与 console.exe 同目录)");
  if (corvane::Status made = platform::EnsurePrivateDir(dataDir); !made) return made;

  const std::string logPath = pathutil::Join(dataDir, kStartLogName);
  // The agent is independent of the console: it outlives it, also where the
  // console runs in a job that would end its children.
  platform::ProcessOptions options{
      .hideWindow = true, .newProcessGroup = true, .independent = true, .outputPath = ""};
  // A start log that cannot be opened is no reason to fail: the agent's
  // output then goes to the null device.
  if (platform::AppendFile(logPath, "")) options.outputPath = logPath;
  std::vector<std::string> args = {"run", "-server", TrimSpace(server), "-data", dataDir};
  if (allowInsecureHttp) args.push_back("-allow-insecure-http");
  Result<platform::Process> child = platform::Process::Start(exe, args, options);
  if (!child) return Fail(Error::Wrap("拉起 agent 失败", child.error()));
  reaper.Adopt(std::move(*child));
  if (WaitReady(dataDir, readyWait, staleToken)) return {};
  return Fail("agent 已拉起但 " + flags::FormatDuration(readyWait) + " 内未就绪(详见 " + logPath +
              ")");
}

corvane::Status startAgentService(const std::string& name, platform::ServiceState state,
                                  const std::string& dataDir, std::chrono::milliseconds readyWait,
                                  const std::string& staleToken) {
  if (state == platform::ServiceState::Stopped) {
    if (corvane::Status st = platform::StartInstalledService(name); !st) {
      return Fail(Error::Wrap("启动 Agent 服务 " + name + " 失败", st.error()));
    }
  }
  if (WaitReady(dataDir, readyWait, staleToken)) return {};
  // A running agent whose endpoint file this account may not read: the
  // service was installed for other accounts.
  const std::string info = ipc::infoPath(dataDir);
  if (Result<std::string> read = platform::ReadFile(info);
      !read && !read.error().Is(ErrorKind::NotFound)) {
    return Fail("Agent 服务 " + name +
                " 的端点文件不可读(安装时未授权当前账户控制 Agent?): " + read.error().Text());
  }
  return Fail("Agent 服务 " + name + " 在 " + flags::FormatDuration(readyWait) + " 内未就绪(详见 " +
              pathutil::Join(dataDir, kServiceLogName) + ")");
}

AgentService::AgentService(std::shared_ptr<State> state, AgentServiceOptions options)
    : state_(std::move(state)),
      options_(std::move(options)),
      reaper_(std::make_unique<platform::Reaper>()) {
  if (!options_.serviceInstalled) {
    options_.serviceInstalled = [] {
      Result<platform::ServiceState> s = platform::QueryServiceState(meta::kServiceName);
      return s && *s != platform::ServiceState::Absent;
    };
  }
  if (!options_.serviceActive) {
    options_.serviceActive = [] {
      Result<platform::ServiceState> s = platform::QueryServiceState(meta::kServiceName);
      return s && *s == platform::ServiceState::Running;
    };
  }
}

AgentService::~AgentService() = default;

AgentService::Place AgentService::place() const {
  if (!options_.dataDir.empty()) return {options_.dataDir, false};
  const std::optional<std::string> chosen = platform::GetEnv("ProgramData");
  if ((!chosen || chosen->empty()) && !options_.serviceDataDir.empty() &&
      options_.serviceInstalled()) {
    return {options_.serviceDataDir, true};
  }
  return {meta::DefaultDataDir(), false};
}

// The system starts and restarts this agent; the console only reaches it.
Result<ipc::Client> AgentService::dialService(const Place& where) {
  Result<ipc::Client> c = ipc::Client::Dial(where.dataDir, state_->quitToken());
  if (c) {
    Result<types::IPCStatus> alive = c->Status();
    if (alive) return c;
    return Fail(ServiceAgentError(options_.serviceActive(), alive.error()));
  }
  return Fail(ServiceAgentError(options_.serviceActive(), c.error()));
}

// The first reach takes no lock, so calls to a healthy agent run in parallel.
// Calls that fail to reach it queue on spawnMu_ behind a start attempt in
// progress and then find the throttle closed: they repeat its outcome instead
// of starting a second agent.
Result<ipc::Client> AgentService::dial(const Place& where) {
  if (where.byService) return dialService(where);
  const std::string& dir = where.dataDir;
  // An endpoint file whose listener is not its agent is left by one that
  // died: the agent is started as when none runs, and nothing is sent there.
  std::string staleToken;
  if (Result<ipc::Client> c = ipc::Client::Dial(dir, state_->quitToken())) {
    if (!EndpointIsStale(c->info()) && c->Status()) return c;
    staleToken = c->info().Token;
  }

  std::unique_lock lock(spawnMu_);
  const auto now = options_.now();
  if (!lastSpawn_ || now - *lastSpawn_ >= options_.spawnThrottle) {
    lastSpawn_ = now;
    corvane::Status started = startLocked(dir, staleToken);
    spawnErr_ = started ? std::nullopt : std::optional<Error>(started.error());
    lock.unlock();
    if (!started) return Fail(NotRunning(started.error()));
    return ipc::Client::Dial(dir, state_->quitToken());
  }
  const std::optional<Error> remembered = spawnErr_;
  lock.unlock();
  if (remembered) return Fail(NotRunning(*remembered));
  return ipc::Client::Dial(dir, state_->quitToken());
}

// The installed service, if there is one and it keeps its data in the default
// directory (Windows); else the program beside the console. A service with a
// directory of its own (Linux) is reached through place() and never started
// here.
corvane::Status AgentService::startLocked(const std::string& dir, const std::string& staleToken) {
  const std::string service =
      options_.serviceName.empty() ? meta::kServiceName : options_.serviceName;
  Result<platform::ServiceState> installed =
      options_.serviceDataDir.empty()
          ? platform::QueryServiceState(service)
          : Result<platform::ServiceState>(platform::ServiceState::Absent);
  if (!installed) return Fail(Error::Wrap("查询 Agent 服务", installed.error()));
  if (*installed != platform::ServiceState::Absent) {
    return startAgentService(service, *installed, dir, options_.readyWait, staleToken);
  }
  const std::string server = state_->snapshot().server;
  // The user accepted plain http for this address; the agent needs the same
  // consent.
  return spawnAgent(dir, server, options_.agentPath, options_.readyWait, *reaper_,
                    state_->insecureConfirmed(server), staleToken);
}

Result<types::IPCStatus> AgentService::Status() {
  Result<ipc::Client> c = dial(place());
  if (!c) return std::unexpected(c.error());
  return c->Status();
}

// The agent fills in its own system description and, for an empty name, the
// host name; its answer is dropped because the page asks for the status anew.
corvane::Status AgentService::Bind(const std::string& name) {
  const State::Snapshot session = state_->snapshot();
  if (session.token.empty()) return Fail("请先登录");
  const Place where = place();
  Result<ipc::Client> c = dial(where);
  if (!c) return std::unexpected(c.error());
  Result<types::IPCStatus> status = c->Status();
  if (!status) return std::unexpected(status.error());
  if (corvane::Status trusted = CheckAgentTrust(where.dataDir, c->info(), *status, session.server);
      !trusted) {
    return trusted;
  }
  if (Result<types::IPCStatus> bound = c->Bind(session.token, name, ""); !bound) {
    return std::unexpected(bound.error());
  }
  return {};
}

corvane::Status AgentService::Unbind() {
  Result<ipc::Client> c = dial(place());
  if (!c) return std::unexpected(c.error());
  return c->Unbind();
}

}  // namespace corvane::console
