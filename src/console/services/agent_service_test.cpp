// The local agent service against the real agent program and the fake
// management server: starting the agent when it cannot be reached, the start
// throttle, and binding through the control channel.

#include "console/services/agent_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/pathutil.hpp"
#include "common/ipc/ipc.hpp"
#include "common/json/record.hpp"
#include "common/meta/meta.hpp"
#include "common/types/codec.hpp"
#include "console/services/state.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/http_server.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Eventually;
using testing::ReadFile;

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

constexpr const char* kUnboundLine = "agent: 未绑定,等待控制台经 IPC 发起绑定(数据目录 ";

// Copies the real agent into `dir`, with the fake frp client beside it under
// the name the agent looks for there: an agent bound by a test runs the fake,
// whose starts are recorded (FAKE_FRPC_LOG) so they can be cleaned up.
std::string InstallAgent(const std::string& dir) {
  fs::create_directories(platform::FsPath(dir));
  std::string agent = pathutil::Join(dir, std::string("agent") + kExeSuffix);
  fs::copy_file(platform::FsPath(testing::NativeBuildPath(AGENT_PATH)), platform::FsPath(agent),
                fs::copy_options::overwrite_existing);
  fs::copy_file(platform::FsPath(testing::FakeFrpcPath()),
                platform::FsPath(pathutil::Join(dir, std::string("frpc") + kExeSuffix)),
                fs::copy_options::overwrite_existing);
  return agent;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

using testing::EnvGuard;

// A steady clock that moves only when told to.
struct ManualClock {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  void Advance(std::chrono::milliseconds d) { now = now.load() + d; }
};

class AgentServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new testing::TempDir;
    agent_ = new std::string(InstallAgent(bin_->Str()));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete bin_;
  }

  void SetUp() override {
    server = testing::FakeServer::Start().value();
    server->AddAccount("alice", "password1");
    state = State::loadState(root.File("console.json"));
  }

  void TearDown() override {
    KillAgents();
    for (const auto& start : testing::ReadFakeFrpcStarts(frpcLog)) {
      testing::KillProcessId(start.pid);
    }
  }

  // Kills the agents in `agentDirs` (where a test expects one) and forgets
  // them. The services are still alive, so their reapers collect the agents.
  void KillAgents() {
    for (const std::string& dir : agentDirs) {
      if (!Eventually([&] { return ipc::LoadInfo(dir).has_value(); })) continue;
      int pid = static_cast<int>(ipc::LoadInfo(dir)->PID);
      // A file a test wrote, or left by an agent killed already: no agent's.
      if (pid <= 0 || killed.contains(pid)) continue;
      Kill(pid);
    }
    agentDirs.clear();
  }

  // The service's reaper collects the killed agent: on Linux an uncollected
  // child would still count as existing.
  void Kill(int pid) {
    testing::KillProcessId(pid);
    killed.insert(pid);
    EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(pid); })) << pid;
  }

  std::string NewDataDir() { return root.File("data-" + std::to_string(++count_)); }

  // Run by the installed agent, with room for a slow start.
  static AgentServiceOptions Options(const std::string& dataDir) {
    AgentServiceOptions options;
    options.dataDir = dataDir;
    options.agentPath = *agent_;
    options.readyWait = 20s;
    return options;
  }

  AgentService& NewService(const AgentServiceOptions& options) {
    services.push_back(std::make_unique<AgentService>(state, options));
    return *services.back();
  }

  void SignIn() {
    testing::TokenPair tokens = server->IssueTokens("alice");
    state->setSession(server->BaseUrl(), tokens.accessToken, tokens.refreshToken, "alice");
  }

  static std::string StartLog(const std::string& dataDir) {
    return pathutil::Join(dataDir, "agent-console.log");
  }

  testing::TempDir root;
  std::string frpcLog = root.File("frpc-starts.log");
  EnvGuard keyDir{"CORVANE_KEY_DIR", root.File("keys")};
  EnvGuard programData{"ProgramData", root.File("programdata")};
  EnvGuard frpcLogVar{"FAKE_FRPC_LOG", frpcLog};
  std::unique_ptr<testing::FakeServer> server;
  std::shared_ptr<State> state;
  std::vector<std::string> agentDirs;
  std::set<int> killed;
  std::vector<std::unique_ptr<AgentService>> services;

  static inline testing::TempDir* bin_ = nullptr;
  static inline std::string* agent_ = nullptr;
  int count_ = 0;
};

TEST_F(AgentServiceTest, FirstStatusStartsTheAgentOnTheDefaultDataDirectory) {
  // The address as stored, with blanks around it (an ideographic space too).
  state->setServer(" \t" + server->BaseUrl() + "\xE3\x80\x80\n");
  const std::string dataDir = meta::DefaultDataDir();
  agentDirs.push_back(dataDir);
  AgentService& service = NewService(Options(""));

  Result<types::IPCStatus> st = service.Status();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->serverUrl, server->BaseUrl());
  EXPECT_FALSE(st->bound);
  EXPECT_EQ(st->agentVersion, "0.6.0");
  std::string log = ReadFile(StartLog(dataDir));
  EXPECT_EQ(Count(log, kUnboundLine + dataDir + ")"), 1u) << log;

  // The agent's record as it came.
  types::IPCStatus direct = ipc::Client::Dial(dataDir)->Status().value();
  EXPECT_EQ(json::Encode(*st).value(), json::Encode(direct).value());
#ifndef _WIN32
  EXPECT_EQ(fs::status(StartLog(dataDir)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // A running agent is used as it is.
  int pid = static_cast<int>(ipc::LoadInfo(dataDir)->PID);
  ASSERT_TRUE(service.Status());
  EXPECT_EQ(ipc::LoadInfo(dataDir)->PID, pid);

  // Once it is gone, and within the throttle window after a successful
  // start, the call fails on the stale endpoint instead of starting another.
  Kill(pid);
  Result<types::IPCStatus> gone = service.Status();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text().find("Agent 未运行"), std::string::npos) << gone.error().Text();
  EXPECT_EQ(Count(ReadFile(StartLog(dataDir)), kUnboundLine), 1u);
}

TEST_F(AgentServiceTest, ConcurrentCallsStartOneAgent) {
  state->setServer(server->BaseUrl());
  const std::string dataDir = NewDataDir();
  AgentService& service = NewService(Options(dataDir));
  agentDirs.push_back(dataDir);

  // Both calls go as soon as both have arrived. (No std::latch: its wait
  // can miss its wake-up in MinGW's library.)
  std::mutex mu;
  std::condition_variable arrived;
  int waiting = 0;
  auto arriveAndWait = [&] {
    std::unique_lock lock(mu);
    ++waiting;
    arrived.notify_all();
    arrived.wait(lock, [&] { return waiting == 2; });
  };
  std::vector<Result<types::IPCStatus>> results(2, Fail("not run"));
  std::vector<std::jthread> calls;
  for (auto& r : results) {
    calls.emplace_back([&] {
      arriveAndWait();
      r = service.Status();
    });
  }
  calls.clear();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->serverUrl, server->BaseUrl());
  }
  // A second agent would find the endpoint file at once and then fail on
  // the instance lock: give it time to say so.
  std::this_thread::sleep_for(2s);
  std::string log = ReadFile(StartLog(dataDir));
  EXPECT_EQ(Count(log, kUnboundLine), 1u) << log;
  EXPECT_EQ(Count(log, "agent 初始化失败"), 0u) << log;
}

// An endpoint file left by an agent that died fails the liveness test, so
// the agent is started; until it has replaced the file a call may fail.
TEST_F(AgentServiceTest, StaleEndpointFileStartsTheAgent) {
  state->setServer(server->BaseUrl());
  const std::string dataDir = NewDataDir();
  AgentService& service = NewService(Options(dataDir));
  agentDirs.push_back(dataDir);
  ASSERT_TRUE(platform::MkdirAll(dataDir));
  testing::WriteFile(ipc::infoPath(dataDir), R"({"port":1,"token":"stale","pid":0})");
  testing::WriteFile(StartLog(dataDir), "earlier\n");

  (void)service.Status();
  EXPECT_TRUE(Eventually([&] { return service.Status().has_value(); }));
  std::string log = ReadFile(StartLog(dataDir));
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u) << log;  // appended to
  EXPECT_EQ(Count(log, kUnboundLine), 1u) << log;
}

// Every failed start is repeated for the throttle interval without a new
// attempt, even when its cause is mended meanwhile; an interval of exactly
// the throttle opens it again.
TEST_F(AgentServiceTest, FailedStartsAreRepeatedWithinTheThrottle) {
  const std::string beside =
      pathutil::Join(pathutil::Dir(platform::ExecutablePath().value()), "agent") + kExeSuffix;
  struct Case {
    const char* what;
    bool withServer;
    std::string agentPath;  // a file name under the case's directory; empty: the default
    bool notAProgram;
    std::string expected;  // the text, or its beginning when `prefixOnly`
    bool prefixOnly;
  } cases[] = {
      {"no server address", false, "agent", false,
       "Agent 未运行: 尚未配置服务端地址(登录后自动拉起)", false},
      {"agent missing", true, "agent", false, "", false},
      {"agent missing beside the console", true, "", false,
       "Agent 未运行: 未找到 " + beside + "(应与 console.exe 同目录)", false},
      {"not a program", true, "agent", true, "Agent 未运行: 拉起 agent 失败: ", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string agentPath =
        c.agentPath.empty() ? "" : pathutil::Join(dir.Str(), c.agentPath + kExeSuffix);
    if (c.expected.empty())
      c.expected = "Agent 未运行: 未找到 " + agentPath + "(应与 console.exe 同目录)";
    if (c.notAProgram) testing::WriteFile(agentPath, "not a program\n");
    state->setServer(c.withServer ? server->BaseUrl() : "");

    ManualClock clock;
    AgentServiceOptions options = Options(pathutil::Join(dir.Str(), "data"));
    options.agentPath = agentPath;
    options.now = [&clock] { return clock.now.load(); };
    auto service = std::make_unique<AgentService>(state, options);

    auto expectFailure = [&](corvane::Status got) {
      ASSERT_FALSE(got);
      if (c.prefixOnly) {
        EXPECT_EQ(got.error().Text().rfind(c.expected, 0), 0u) << got.error().Text();
      } else {
        EXPECT_EQ(got.error().Text(), c.expected);
      }
    };
    Result<types::IPCStatus> first = service->Status();
    expectFailure(first ? corvane::Status{} : Fail(first.error()));
    // Nothing is created before the program is known to be there.
    EXPECT_EQ(platform::Exists(options.dataDir), c.notAProgram);
    if (agentPath.empty()) continue;  // the console's own directory is not ours to fill

    // Mended, but the window is still closed: the same answer, from every call.
    state->setServer(server->BaseUrl());
    fs::remove(platform::FsPath(agentPath));
    InstallAgent(dir.Str());
    agentDirs.push_back(options.dataDir);  // from now on one may run
    clock.Advance(60s - 1ms);
    expectFailure(service->Unbind());
    Result<types::IPCStatus> again = service->Status();
    expectFailure(again ? corvane::Status{} : Fail(again.error()));
    EXPECT_FALSE(platform::Exists(ipc::infoPath(options.dataDir)));

    clock.Advance(1ms);
    Result<types::IPCStatus> st = service->Status();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->serverUrl, server->BaseUrl());
    KillAgents();  // while the service still lives to collect it
  }
}

// The endpoint file shows up only after the wait (none at all here, so the
// outcome does not hang on the agent's speed): the call fails, and a later one
// reaches the agent before the throttle is consulted.
TEST_F(AgentServiceTest, AgentNotReadyInTime) {
  state->setServer(server->BaseUrl());
  const std::string dataDir = NewDataDir();
  AgentServiceOptions options = Options(dataDir);
  options.readyWait = 0ms;
  AgentService& service = NewService(options);
  agentDirs.push_back(dataDir);

  Result<types::IPCStatus> st = service.Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Agent 未运行: agent 已拉起但 0s 内未就绪(详见 " + StartLog(dataDir) + ")");
  ASSERT_TRUE(Eventually([&] { return ipc::Client::Dial(dataDir).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return service.Status().has_value(); }));
  EXPECT_EQ(Count(ReadFile(StartLog(dataDir)), kUnboundLine), 1u);
}

TEST_F(AgentServiceTest, UnopenableStartLogIsNoError) {
  state->setServer(server->BaseUrl());
  const std::string dataDir = NewDataDir();
  AgentService& service = NewService(Options(dataDir));
  agentDirs.push_back(dataDir);
  ASSERT_TRUE(platform::MkdirAll(StartLog(dataDir)));  // a directory in its place

  Result<types::IPCStatus> st = service.Status();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->serverUrl, server->BaseUrl());
}

TEST_F(AgentServiceTest, BindSendsTheStoredTokenAndUnbindWorksSignedOut) {
  state->setServer(server->BaseUrl());
  const std::string dataDir = NewDataDir();
  AgentService& service = NewService(Options(dataDir));

  // Signed out: refused before the agent is reached or started.
  corvane::Status refused = service.Bind("pc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "请先登录");
  EXPECT_FALSE(platform::Exists(StartLog(dataDir)));

  SignIn();
  agentDirs.push_back(dataDir);
  std::string jwt = state->snapshot().token;
  corvane::Status binding = service.Bind("pc");
  ASSERT_TRUE(binding) << binding.error().Text();
  auto binds = server->RequestsTo("POST", "/api/machines");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].Header("Authorization"), "Bearer " + jwt);
  types::BindRequest sent;
  ASSERT_TRUE(json::Decode(binds[0].body, sent));
  EXPECT_EQ(sent.name, "pc");
  // The agent describes its own system only when the console sent none.
  EXPECT_NE(sent.osInfo.find(" host="), std::string::npos) << sent.osInfo;
  types::IPCStatus bound = service.Status().value();
  EXPECT_TRUE(bound.bound);
  EXPECT_EQ(bound.name, "pc");

  // The agent's refusal comes back as the control client gives it.
  corvane::Status twice = service.Bind("pc");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "ipc 500 Internal Server Error: 本机已绑定为 machineId=" +
                                      std::to_string(bound.machineId) + ";如需重绑请先解绑");

  state->clear();
  corvane::Status unbound = service.Unbind();
  ASSERT_TRUE(unbound) << unbound.error().Text();
  EXPECT_FALSE(service.Status().value().bound);
  EXPECT_EQ(Count(ReadFile(StartLog(dataDir)), kUnboundLine), 1u);
}

// An agent left running for another management server must not learn the
// user's token for this one.
TEST_F(AgentServiceTest, AnAgentOfAnotherServerNeverSeesTheToken) {
  std::unique_ptr<testing::FakeServer> other = testing::FakeServer::Start().value();
  state->setServer(other->BaseUrl());
  const std::string dataDir = NewDataDir();
  AgentService& service = NewService(Options(dataDir));
  agentDirs.push_back(dataDir);
  ASSERT_TRUE(service.Status()) << "the agent starts for the other server";

  SignIn();
  corvane::Status refused = service.Bind("pc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "未发送登录凭据:本机 Agent 连接的服务端 " + other->BaseUrl() +
                                        " 与控制台的 " + server->BaseUrl() + " 不一致");
  EXPECT_TRUE(other->RequestsTo("POST", "/api/machines").empty());
  EXPECT_TRUE(server->RequestsTo("POST", "/api/machines").empty());
  EXPECT_FALSE(service.Status().value().bound);
}

#ifndef _WIN32
// An endpoint file left by an agent that died, its port since taken by
// another program of this account (which even answers the status): the
// process the file names is dead, or is some unrelated program. The console
// sends that port nothing, starts the agent as when none runs, and binds
// through the new one.
TEST_F(AgentServiceTest, AStaleEndpointFileOnATakenPortGetsNothing) {
  std::vector<std::string> heard;  // requests the stand-in got
  std::mutex heardMu;
  auto standIn = platform::HttpServer::Start({}, [&](const platform::ServerRequest& r) {
    std::lock_guard lock(heardMu);
    heard.push_back(r.method + " " + r.path);
    types::IPCStatus st;
    st.serverUrl = server->BaseUrl();
    return platform::ServerResponse{200, {}, json::Encode(st).value(), {}};
  });
  ASSERT_TRUE(standIn) << standIn.error().Text();
  Result<platform::Process> unrelated = platform::Process::Start("/bin/sleep", {"60"});
  ASSERT_TRUE(unrelated) << unrelated.error().Text();
  Result<platform::Process> ended = platform::Process::Start("/bin/true", {});
  ASSERT_TRUE(ended && ended->Wait());
  SignIn();

  std::size_t binds = 0;
  for (int pid : {ended->Pid(), unrelated->Pid()}) {
    SCOPED_TRACE(pid);
    const std::string dataDir = NewDataDir();
    ASSERT_TRUE(platform::MkdirAll(dataDir));
    ASSERT_TRUE(ipc::saveInfo(dataDir, {(*standIn)->Port(), "stale-token", pid}));
    AgentService& service = NewService(Options(dataDir));
    agentDirs.push_back(dataDir);
    corvane::Status bound = service.Bind("pc");
    ASSERT_TRUE(bound) << bound.error().Text();
    EXPECT_NE(ipc::LoadInfo(dataDir)->Token, "stale-token");
    EXPECT_EQ(server->RequestsTo("POST", "/api/machines").size(), ++binds);
    EXPECT_EQ(Count(ReadFile(StartLog(dataDir)), kUnboundLine), 1u);
  }
  std::lock_guard lock(heardMu);
  EXPECT_TRUE(heard.empty()) << ::testing::PrintToString(heard);
  (void)unrelated->Kill();
  (void)unrelated->Wait();
}
#endif

TEST(ServiceAgentError, SaysHowToStartTheServiceOrJoinItsGroup) {
  struct Case {
    bool active;
    Error cause;
    std::string text;
  };
  const Error denied("open /var/lib/corvane/ipc.json: Permission denied", ErrorKind::Denied);
  const Error missing("open /var/lib/corvane/ipc.json: No such file", ErrorKind::NotFound);
  const Case cases[] = {
      {false, missing,
       "Agent 未运行: 本机的 corvane-agent 服务未启动;请执行 sudo systemctl start corvane-agent"},
      {false, denied,
       "Agent 未运行: 本机的 corvane-agent 服务未启动;请执行 sudo systemctl start corvane-agent"},
      {true, denied,
       "无权连接本机 Agent:当前用户不在 corvane 组;请执行 sudo adduser \"$USER\" corvane "
       "后重新登录"},
      {true, missing,
       "本机的 corvane-agent 服务已启动但尚未就绪: open /var/lib/corvane/ipc.json: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause.Text() + (c.active ? " active" : " stopped"));
    Error e = ServiceAgentError(c.active, c.cause);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Is(ErrorKind::Denied), c.active && c.cause.Is(ErrorKind::Denied));
  }
}

// With the system's agent service installed the console never starts an
// agent: a stopped service is reported with how to start it, and the
// service's running agent is used as any other.
TEST_F(AgentServiceTest, AnInstalledServiceIsReachedButNeverStarted) {
  SignIn();
  EnvGuard noProgramData;
  noProgramData.Unset("ProgramData");
  const std::string serviceDir = NewDataDir();
  std::atomic<int> activeAsked = 0;
  AgentServiceOptions options = Options("");
  options.serviceInstalled = [] { return true; };
  options.serviceActive = [&] {
    ++activeAsked;
    return false;
  };
  options.serviceDataDir = serviceDir;
  AgentService& service = NewService(options);

  for (int i = 0; i < 2; ++i) {  // no start throttle stands behind the answer
    Result<types::IPCStatus> stopped = service.Status();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Text(),
              "Agent 未运行: 本机的 corvane-agent 服务未启动;请执行 sudo systemctl start "
              "corvane-agent");
  }
  EXPECT_EQ(activeAsked, 2);
  EXPECT_FALSE(platform::Exists(serviceDir)) << "nothing is made or started";

  // The system starts the agent: the console reaches and binds it there.
  Result<platform::Process> agent = platform::Process::Start(
      *agent_, {"run", "-server", server->BaseUrl(), "-data", serviceDir},
      {.hideWindow = true, .newProcessGroup = true, .outputPath = root.File("service.log")});
  ASSERT_TRUE(agent) << agent.error().Text();
  struct StopAtEnd {
    platform::Process& p;
    ~StopAtEnd() {
      (void)p.Kill();
      (void)p.Wait();
    }
  } stop{*agent};
  ASSERT_TRUE(Eventually([&] { return service.Status().has_value(); }, 20s))
      << ReadFile(root.File("service.log"));
  corvane::Status bound = service.Bind("pc");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_TRUE(service.Status().value().bound);
  // Its frpc has started and is recorded, so it is stopped at the end.
  EXPECT_TRUE(Eventually([&] { return !testing::ReadFakeFrpcStarts(frpcLog).empty(); }));
  EXPECT_FALSE(platform::Exists(StartLog(serviceDir)));
}

// A data directory chosen through ProgramData is the user's own: the console
// starts its agent there as before, whatever the system has installed.
TEST_F(AgentServiceTest, ProgramDataWinsOverAnInstalledService) {
  state->setServer(server->BaseUrl());
  std::atomic<int> asked = 0;
  AgentServiceOptions options = Options("");
  options.serviceInstalled = [&] {
    ++asked;
    return true;
  };
  AgentService& service = NewService(options);
  agentDirs.push_back(meta::DefaultDataDir());
  Result<types::IPCStatus> st = service.Status();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(platform::Exists(StartLog(meta::DefaultDataDir())));
}

}  // namespace
}  // namespace corvane::console
