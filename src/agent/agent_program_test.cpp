// The agent program as a whole: started as a child process against the fake
// management server and the fake frp client, driven through its endpoint file
// and control channel, as the console drives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <vector>

#include "base/pathutil.hpp"
#include "common/ipc/ipc.hpp"
#include "common/json/json.hpp"
#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/lib/notify_socket_posix.hpp"
#endif

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeServer;
using testing::ReadFile;

std::string AgentPath() { return testing::NativeBuildPath(AGENT_PATH); }

// One agent process with its own data directory, log file and fake frpc log.
class AgentRun {
 public:
  explicit AgentRun(const testing::TempDir& root) {
    std::string n = std::to_string(++count_);
    dataDir = root.File("data-" + n);
    frpcLog = root.File("frpc-starts-" + n + ".log");
    output = root.File("agent-" + n + ".log");
  }

  corvane::Status Start(const std::vector<std::string>& args) {
    return StartProgram(AgentPath(), args);
  }
#ifndef _WIN32
  // Started as systemd starts a unit of Type=notify: NOTIFY_SOCKET names the
  // socket (the test's own children never inherit it).
  corvane::Status StartNotifying(const std::string& socket, std::vector<std::string> args) {
    args.insert(args.begin(), {"NOTIFY_SOCKET=" + socket, AgentPath()});
    return StartProgram("/usr/bin/env", args);
  }
#endif

  // Starts a bound or unbound agent on the fake server and waits for its endpoint.
  void StartServing(const std::string& server, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "run",        "-server", server, "-data", dataDir, "-frpc", testing::FakeFrpcPath(),
        "-heartbeat", "300ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(Start(args));
    ASSERT_TRUE(Eventually([&] { return Client().has_value(); })) << Output();
  }

  std::int64_t Wait() { return proc_->Wait().value_or(-1); }
  void Kill() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
#ifndef _WIN32
  void Interrupt() { ::kill(proc_->Pid(), SIGINT); }
  void Terminate() { ::kill(proc_->Pid(), SIGTERM); }
  // A figure of /proc/PID/status in KiB ("VmSize", "VmRSS", "Threads").
  long ProcStatus(const std::string& key) const {
    std::string text = ReadFile("/proc/" + std::to_string(proc_->Pid()) + "/status");
    std::size_t at = text.find("\n" + key + ":");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 2));
  }
#endif
  std::string Output() const { return ReadFile(output); }

  std::optional<ipc::Client> Client() const {
    Result<ipc::Client> c = ipc::Client::Dial(dataDir);
    if (!c || !c->Status()) return std::nullopt;
    return *c;
  }
  types::IPCStatus Status() const { return Client().value().Status().value(); }
  // Why Client() finds nothing, for a failure's message.
  std::string WhyUnreachable() const {
    Result<ipc::Client> c = ipc::Client::Dial(dataDir);
    if (!c) return "dial: " + c.error().Text();
    Result<types::IPCStatus> st = c->Status();
    return st ? std::string("reachable now") : "status: " + st.error().Text();
  }

  // A raw request on the control channel: the answer as it came.
  platform::HttpResponse Raw(const std::string& method, const std::string& path) const {
    ipc::Info info = ipc::LoadInfo(dataDir).value();
    platform::HttpClient http(
        {.timeout = 20s, .maxBody = 1 << 20, .useProxy = false, .maxRedirects = 10, .stop = {}});
    platform::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(info.Port) + path;
    req.headers.Add("X-IPC-Token", info.Token);
    return http.Send(req).value();
  }
  // The raw /status answer, to see which members are left out.
  std::string RawStatus() const { return Raw("GET", "/status").body; }

  std::vector<testing::FakeFrpcStart> FrpcStarts() const {
    return testing::ReadFakeFrpcStarts(frpcLog);
  }

  std::string dataDir, frpcLog, output;

 private:
  corvane::Status StartProgram(const std::string& program, const std::vector<std::string>& args) {
    platform::SetEnv("FAKE_FRPC_LOG", frpcLog);
    platform::ProcessOptions opts;
    opts.outputPath = output;
    Result<platform::Process> p = platform::Process::Start(program, args, opts);
    if (!p) return std::unexpected(p.error());
    proc_.emplace(std::move(*p));
    return {};
  }

  std::optional<platform::Process> proc_;
  static inline int count_ = 0;
};

// How often the text occurs in the output.
std::size_t Occurrences(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = output.find(text); at != std::string::npos;
       at = output.find(text, at + 1)) {
    ++n;
  }
  return n;
}

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    server = FakeServer::Start().value();
    server->AddAccount("alice", "password1");
    platform::SetEnv("CORVANE_KEY_DIR", root.File("keys"));
    platform::SetEnv("ProgramData", root.File("programdata"));
  }
  // An agent killed outright leaves its frpc running, as the real one would.
  void TearDown() override {
    for (AgentRun* a : running) {
      a->Kill();
      for (const auto& start : a->FrpcStarts()) testing::KillProcessId(start.pid);
    }
  }
  AgentRun& NewAgent() {
    runs.push_back(std::make_unique<AgentRun>(root));
    running.push_back(runs.back().get());
    return *runs.back();
  }
  std::string Jwt() { return server->IssueTokens("alice").accessToken; }

  testing::TempDir root;
  std::unique_ptr<FakeServer> server;
  std::vector<std::unique_ptr<AgentRun>> runs;
  std::vector<AgentRun*> running;
};

TEST_F(AgentProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string output;  // a part of what it printed
  } cases[] = {
      {{"-version"}, 0, "corvane agent 0.6.0\n"},
      {{"run", "-version"}, 0, "corvane agent 0.6.0\n"},
      {{"-heartbeat", "30"}, 2, "Usage of agent:"},
      {{"-heartbeat", "0s"}, 2, "must be a positive duration"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-h"}, 0, "-frpc-disabled"},
      {{"-rdp-port", "0"}, 2, "for flag -rdp-port: must be a port from 1 to 65535"},
      // Only the service manager runs the agent as its service.
      {{"-service"}, 2, "agent -service: "},
      {{"-service", "-install-service"}, 2, "exclude each other"},
      {{"-control-users", "no-such-account-7f3a"}, 2, "系统中没有账户 no-such-account-7f3a"},
  };
  for (const auto& c : cases) {
    AgentRun& a = NewAgent();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-data", a.dataDir});
    // -data after -version is parsed too; it must not be created.
    ASSERT_TRUE(a.Start(args));
    EXPECT_EQ(a.Wait(), c.exit) << c.args[0];
    EXPECT_NE(a.Output().find(c.output), std::string::npos) << a.Output();
    EXPECT_FALSE(platform::Exists(a.dataDir)) << c.args[0];
  }
}

TEST_F(AgentProgram, ParsingStopsAtTheFirstNonFlag) {
  for (std::vector<std::string> args : {std::vector<std::string>{"run", "run", "-server", "X"},
                                        std::vector<std::string>{"start", "-server", "X"}}) {
    AgentRun& a = NewAgent();
    a.dataDir = root.File("programdata/corvane");  // the default data directory
    ASSERT_TRUE(a.Start(args));
    ASSERT_TRUE(Eventually([&] { return a.Client().has_value(); }))
        << a.Output() << a.WhyUnreachable();
    EXPECT_EQ(a.Status().serverUrl, "http://127.0.0.1:8080");
    a.Kill();
    // The killed agent's endpoint file names a port no one serves any more
    // (where a connection may wait out the client's whole time-out): away
    // with it, as the console does, so the next agent's file is the one read.
    ipc::CleanStale(a.dataDir);
  }
}

TEST_F(AgentProgram, UnboundStartBindAndUnbind) {
  AgentRun& a = NewAgent();
  ASSERT_TRUE(platform::MkdirAll(a.dataDir));
  testing::WriteFile(ipc::infoPath(a.dataDir), R"({"port":1,"token":"stale","pid":1})");
  a.StartServing(server->BaseUrl());
  EXPECT_NE(ipc::LoadInfo(a.dataDir)->Token, "stale");
  EXPECT_NE(a.Output().find("agent: 未绑定,等待控制台经 IPC 发起绑定(数据目录 " + a.dataDir + ")"),
            std::string::npos)
      << a.Output();
  std::string raw = a.RawStatus();
  for (const char* absent : {"machineId", "\"name\"", "configVersion"}) {
    EXPECT_EQ(raw.find(absent), std::string::npos) << raw;
  }
  EXPECT_NE(raw.find("\"bound\":false"), std::string::npos) << raw;
  std::this_thread::sleep_for(900ms);  // three ticks
  EXPECT_TRUE(server->Requests().empty());

  // Bind with an empty name: the host name is used.
  std::string jwt = Jwt();
  Result<types::IPCStatus> st = a.Client()->Bind(jwt, "", "");
  ASSERT_TRUE(st) << st.error().Text() << a.Output();
  EXPECT_TRUE(st->bound);
  auto binds = server->RequestsTo("POST", "/api/machines");
  ASSERT_EQ(binds.size(), 1u);
  const auto& bind = binds[0];
  EXPECT_EQ(bind.Header("Authorization"), "Bearer " + jwt);
  EXPECT_EQ(bind.Header("User-Agent"), "corvane/0.6.0");
  std::string key = bind.Header("X-Machine-Key").value_or("");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  types::BindRequest sent;
  ASSERT_TRUE(json::Decode(bind.body, sent));
  std::string host = platform::HostName().value_or("unknown");
  EXPECT_EQ(sent.name, host);
  EXPECT_EQ(st->name, host);
  EXPECT_EQ(sent.agentVersion, "0.6.0");
  EXPECT_NE(sent.osInfo.find(" host=" + host), std::string::npos) << sent.osInfo;
  EXPECT_EQ(bind.body.find("{\"name\":"), 0u) << bind.body;

  // frpc.toml: the log block with forward slashes, then the server's text.
  std::int64_t id = st->machineId;
  ASSERT_TRUE(server->GetMachine(id)) << id << " " << a.Output();
  std::string logPath = a.dataDir + "/frpc.log";
  for (char& c : logPath) {
    if (c == '\\') c = '/';
  }
  EXPECT_EQ(ReadFile(a.dataDir + "/frpc.toml"),
            "log.to = \"" + logPath + "\"\nlog.level = \"info\"\nlog.maxDays = 3\n\n" +
                server->MachineConfig(id).value());

  // identity.json: six keys in order, the key sealed.
  std::string identity = ReadFile(a.dataDir + "/identity.json");
  std::regex layout(
      "\\{\n  \"machineId\": " + std::to_string(id) +
      ",\n  \"machineKey\": \"[A-Za-z0-9+/=]+\",\n  \"name\": \"[^\"]*\",\n  \"serverUrl\": \"" +
      server->BaseUrl() + "\",\n  \"configVersion\": \\d+,\n  \"boundAt\": \"[0-9T:.+Z-]+\"\n\\}");
  EXPECT_TRUE(std::regex_match(identity, layout)) << identity;
  EXPECT_EQ(identity.find(key), std::string::npos);

  // The fake frpc runs with -c and frpc.toml; a heartbeat goes out at once.
  ASSERT_TRUE(Eventually([&] { return !a.FrpcStarts().empty(); }));
  EXPECT_EQ(a.FrpcStarts()[0].args,
            (std::vector<std::string>{"-c", pathutil::Join(a.dataDir, "frpc.toml")}));
  ASSERT_TRUE(Eventually([&] { return !server->RequestsTo("/api/agent/heartbeat").empty(); }));
  auto hb = server->RequestsTo("/api/agent/heartbeat")[0];
  EXPECT_EQ(hb.Header("X-Machine-Key"), key);
  EXPECT_EQ(hb.Header("Authorization"), std::nullopt);
  EXPECT_NE(hb.body.find("\"rdpAvailable\":"), std::string::npos) << hb.body;
  EXPECT_TRUE(Eventually([&] { return a.Status().frpcRunning; }));

  // Binding twice is refused without a request to the server.
  server->ClearRequests();
  Result<types::IPCStatus> again = a.Client()->Bind(Jwt(), "x", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "ipc 500 Internal Server Error: 本机已绑定为 machineId=" +
                                      std::to_string(id) + ";如需重绑请先解绑");
  EXPECT_TRUE(server->RequestsTo("POST", "/api/machines").empty());

  // Unbind: files gone but frpc.log, frpc killed.
  testing::WriteFile(a.dataDir + "/frpc.log", "log");
  int frpcPid = a.FrpcStarts().back().pid;
  ASSERT_TRUE(a.Client()->Unbind());
  EXPECT_FALSE(platform::Exists(a.dataDir + "/identity.json"));
  EXPECT_FALSE(platform::Exists(a.dataDir + "/frpc.toml"));
  EXPECT_TRUE(platform::Exists(a.dataDir + "/frpc.log"));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(frpcPid); }));
  types::IPCStatus after = a.Status();
  EXPECT_FALSE(after.bound);
  EXPECT_FALSE(after.frpcRunning);
  EXPECT_NE(a.Output().find("agent: 已解绑(本地身份与 frpc 配置已清除)"), std::string::npos);
}

// A binding whose identity cannot be saved holds only in this process: its
// tunnel configuration, with the STCP secret, does not stay on disk either.
TEST_F(AgentProgram, AnIdentityThatCannotBeSavedTakesTheTunnelConfigurationAlong) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl(), {"-frpc-disabled"});
  // A folder where identity.json should go: its replacement fails.
  ASSERT_TRUE(platform::MkdirAll(a.dataDir + "/identity.json/blocked"));
  Result<types::IPCStatus> st = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_FALSE(st);
  EXPECT_FALSE(platform::Exists(a.dataDir + "/frpc.toml"));
}

TEST_F(AgentProgram, BindWithAnExpiredTokenFails) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl());
  std::string jwt = Jwt();
  server->ExpireAccessToken(jwt);
  Result<types::IPCStatus> st = a.Client()->Bind(jwt, "pc", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("ipc 500 Internal Server Error: 服务端绑定失败: api 401: ", 0),
            0u)
      << st.error().Text();
  EXPECT_TRUE(server->RequestsTo("/api/auth/refresh").empty());
  EXPECT_FALSE(a.Status().bound);
  EXPECT_FALSE(platform::Exists(a.dataDir + "/identity.json"));
}

// A name the server refuses is the user's input error: 400 with the server's
// own words. Other refusals stay the agent's failure, 500 with the whole chain.
TEST_F(AgentProgram, AServerRefusedNameComesBackAs400WithTheServersText) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl(), {"-frpc-disabled"});
  struct Case {
    int serverStatus;
    std::string serverText;
    std::string want;
  };
  const Case cases[] = {
      {400, "名称过长(最多 128 字节)", "ipc 400 Bad Request: 名称过长(最多 128 字节)"},
      {400, "名称不能为空", "ipc 400 Bad Request: 名称不能为空"},
      {409, "机器密钥已被使用",
       "ipc 500 Internal Server Error: 服务端绑定失败: api 409: 机器密钥已被使用"},
  };
  for (const Case& c : cases) {
    server->RespondWithError("POST", "/api/machines", c.serverStatus, c.serverText);
    Result<types::IPCStatus> st = a.Client()->Bind(Jwt(), "pc", "");
    ASSERT_FALSE(st) << c.serverText;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_FALSE(a.Status().bound);
  }
  EXPECT_FALSE(platform::Exists(a.dataDir + "/identity.json"));
  // The agent stays usable: the next binding goes through.
  EXPECT_TRUE(a.Client()->Bind(Jwt(), "pc", ""));
}

TEST_F(AgentProgram, ConfigurationSyncAndErrors) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl());
  Result<types::IPCStatus> st = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(st) << st.error().Text();
  std::int64_t id = st->machineId;
  ASSERT_TRUE(Eventually([&] { return a.FrpcStarts().size() == 1; }));

  // A failing configuration fetch is reported and retried at every tick
  // until it succeeds.
  server->RespondWithError("POST", "/api/agent/config", 500, "db down",
                           testing::FaultTimes::Always);
  std::int64_t version = server->BumpConfigVersion(id).value();
  ASSERT_TRUE(Eventually([&] { return a.Status().lastError == "apply-config: api 500: db down"; }))
      << a.Status().lastError;
  ASSERT_TRUE(server->WaitForRequests("/api/agent/config", 2, 5s));
  server->ClearFaults();
  ASSERT_TRUE(Eventually([&] { return a.Status().configVersion == version; })) << a.Output();
  EXPECT_EQ(a.Status().lastError, "");
  EXPECT_TRUE(Eventually([&] { return a.FrpcStarts().size() == 2; }));
  EXPECT_NE(a.Output().find("agent: 配置已更新 configVersion=" + std::to_string(version) +
                            ",frpc 已重启"),
            std::string::npos);
  EXPECT_NE(
      ReadFile(a.dataDir + "/identity.json").find("\"configVersion\": " + std::to_string(version)),
      std::string::npos);
  EXPECT_NE(ReadFile(a.dataDir + "/frpc.toml").find(server->MachineConfig(id).value()),
            std::string::npos);

  // A failing heartbeat shows until a good one clears it.
  server->RespondWithError("POST", "/api/agent/heartbeat", 503, "busy",
                           testing::FaultTimes::Always);
  ASSERT_TRUE(Eventually([&] { return a.Status().lastError == "heartbeat: api 503: busy"; }));
  server->ClearFaults();
  EXPECT_TRUE(Eventually([&] { return a.Status().lastError.empty(); }));
}

// A hostile server tries to publish more than the RDP port: at binding
// nothing is written and the machine stays unbound; at a later sync the
// running tunnel keeps its configuration and the status says why.
TEST_F(AgentProgram, TunnelConfigurationBeyondTheRdpPortIsRefused) {
  const std::string extraProxy =
      "\n[[proxies]]\nname = \"files\"\ntype = \"tcp\"\nlocalPort = 445\nremotePort = 6445\n";
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl());
  server->SetConfigTail(extraProxy);
  Result<types::IPCStatus> refused = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("服务端下发的 frp 配置被拒绝:不允许的设置 "
                                        "\"proxies[1].remotePort\""),
            std::string::npos)
      << refused.error().Text();
  EXPECT_FALSE(platform::Exists(a.dataDir + "/frpc.toml"));
  EXPECT_FALSE(platform::Exists(a.dataDir + "/identity.json"));
  EXPECT_FALSE(a.Status().bound);

  server->SetConfigTail("");
  Result<types::IPCStatus> st = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(Eventually([&] { return a.FrpcStarts().size() == 1; }));
  const std::string good = ReadFile(a.dataDir + "/frpc.toml");

  server->SetConfigTail("\n[webServer]\naddr = \"0.0.0.0\"\nport = 7400\n");
  server->BumpConfigVersion(st->machineId);
  ASSERT_TRUE(Eventually([&] {
    return a.Status().lastError ==
           "apply-config: 服务端下发的 frp 配置被拒绝:不允许的设置 \"webServer\"";
  })) << a.Status().lastError;
  EXPECT_EQ(ReadFile(a.dataDir + "/frpc.toml"), good);
  EXPECT_EQ(a.FrpcStarts().size(), 1u) << "the tunnel keeps running as it was";
  EXPECT_NE(a.Output().find("agent: 服务端下发的 frp 配置被拒绝:不允许的设置 \"webServer\""),
            std::string::npos);
}

// A machine stays bound to the server it was bound to: started again with
// another -server, the agent names the first one and says once that its
// heartbeats still go there; the first goes out at once, not a period later,
// so the machine shows online as soon as its agent runs.
TEST_F(AgentProgram, ARestartedAgentBeatsAtOnceToTheServerItWasBoundTo) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl(), {"-frpc-disabled"});
  Result<types::IPCStatus> bound = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(bound) << bound.error().Text();
  a.Kill();

  std::unique_ptr<FakeServer> other = FakeServer::Start().value();
  const std::string first = "agent: 已绑定 machineId=" + std::to_string(bound->machineId) +
                            ",心跳 1h0m0s → " + server->BaseUrl() + "\n";
  const std::string line = "agent: 本机仍绑定在最初的服务端 " + server->BaseUrl() +
                           ",心跳发往该服务端;-server " + other->BaseUrl() + " 在解绑后才生效";
  AgentRun& b = NewAgent();
  b.dataDir = a.dataDir;
  server->ClearRequests();
  b.StartServing(other->BaseUrl(), {"-frpc-disabled", "-heartbeat", "1h"});
  EXPECT_TRUE(server->WaitForRequests("/api/agent/heartbeat", 1, 10s));
  EXPECT_TRUE(other->Requests().empty());
  const std::string output = b.Output();
  EXPECT_NE(output.find(first), std::string::npos) << output;
  EXPECT_EQ(Occurrences(output, line), 1u) << output;

  // The same server, as it was given: nothing to say.
  AgentRun& c = NewAgent();
  c.dataDir = a.dataDir;
  b.Kill();
  c.StartServing(server->BaseUrl(), {"-frpc-disabled"});
  EXPECT_EQ(c.Output().find("本机仍绑定在最初的服务端"), std::string::npos) << c.Output();
}

// The log says when the server stops answering the heartbeats (or answers
// them with an error) and when it answers again, and when the local RDP port
// stops or starts taking connections: one line per change, none for
// heartbeats that change nothing.
TEST_F(AgentProgram, TheLogSaysOnceWhenTheServerOrRdpChanges) {
  // Bound but not listening: RDP connections are refused.
  std::optional<platform::TcpListener> rdp = platform::TcpListener::Bind("127.0.0.1", 0).value();
  server->SetRdpPort(rdp->Port());
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl(), {"-frpc-disabled", "-rdp-port", std::to_string(rdp->Port())});
  Result<types::IPCStatus> bound = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(bound) << bound.error().Text();
  const auto beats = [&](std::size_t n) {
    server->ClearRequests();
    return server->WaitForRequests("/api/agent/heartbeat", n, 15s);
  };
  const auto lines = [&](const std::string& text) { return Occurrences(a.Output(), text); };
  const std::string down = "agent: 管理服务端不可达: ", back = "agent: 管理服务端已恢复\n",
                    rdpDown = "agent: 本机 RDP 不可用: ", rdpUp = "agent: 本机 RDP 已可用\n";

  ASSERT_TRUE(beats(2));
  EXPECT_EQ(lines(rdpDown), 1u) << a.Output();
  const std::string settled = a.Output();
  ASSERT_TRUE(beats(4));
  EXPECT_EQ(a.Output(), settled) << "heartbeats that change nothing say nothing";

  server->DropConnection("POST", "/api/agent/heartbeat", testing::FaultTimes::Always);
  ASSERT_TRUE(beats(3));
  EXPECT_TRUE(Eventually([&] { return lines(down) == 1; })) << a.Output();
  EXPECT_NE(a.Output().find(down + "Post \"" + server->BaseUrl() + "/api/agent/heartbeat\""),
            std::string::npos)
      << a.Output();
  server->ClearFaults();
  ASSERT_TRUE(beats(3));
  EXPECT_EQ(lines(back), 1u) << a.Output();
  EXPECT_EQ(lines(down), 1u) << a.Output();
  // A server that answers with an error is reachable, but refuses.
  server->RespondWithError("POST", "/api/agent/heartbeat", 503, "busy",
                           testing::FaultTimes::Always);
  ASSERT_TRUE(beats(3));
  EXPECT_TRUE(Eventually([&] { return lines("agent: 管理服务端拒绝心跳: api 503: busy\n") == 1; }))
      << a.Output();
  server->ClearFaults();
  ASSERT_TRUE(beats(3));
  EXPECT_EQ(lines(back), 2u) << a.Output();
  EXPECT_EQ(lines(down), 1u) << a.Output();

  ASSERT_TRUE(rdp->Listen(16));
  ASSERT_TRUE(beats(3));
  EXPECT_EQ(lines(rdpUp), 1u) << a.Output();
  rdp.reset();
  ASSERT_TRUE(beats(3));
  EXPECT_EQ(lines(rdpDown), 2u) << a.Output();
  EXPECT_EQ(lines(rdpUp), 1u) << a.Output();
  EXPECT_EQ(lines(back), 2u) << a.Output();
}

TEST_F(AgentProgram, PlainHttpToAnotherMachineTakesConsent) {
  AgentRun& a = NewAgent();
  ASSERT_TRUE(a.Start({"run", "-server", "http://203.0.113.7:8080", "-data", a.dataDir}));
  EXPECT_EQ(a.Wait(), 2);
  EXPECT_NE(a.Output().find("拒绝以明文 http 连接 http://203.0.113.7:8080"), std::string::npos)
      << a.Output();
  EXPECT_FALSE(platform::Exists(a.dataDir));

  AgentRun& b = NewAgent();
  b.StartServing("http://203.0.113.7:8080", {"-allow-insecure-http"});
  EXPECT_FALSE(b.Status().bound);
}

#ifndef _WIN32
// Every binding starts a heartbeat of its own; a finished one that was never
// joined keeps its thread's stack mapped. Many bindings later the agent must
// be no bigger than after the first few.
TEST_F(AgentProgram, BindingsLeaveNothingBehind) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl(), {"-frpc-disabled", "-heartbeat", "1h"});
  auto cycle = [&] {
    Result<types::IPCStatus> st = a.Client()->Bind(Jwt(), "pc", "");
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(a.Client()->Unbind());
  };
  for (int i = 0; i < 5; ++i) cycle();
  const long before = a.ProcStatus("VmSize");
  for (int i = 0; i < 60; ++i) cycle();
  // Let the last heartbeats finish before measuring.
  ASSERT_TRUE(Eventually([&] { return a.ProcStatus("Threads") <= 8; })) << a.ProcStatus("Threads");
  const long grown = a.ProcStatus("VmSize") - before;
  // An unjoined thread keeps 8 MiB of stack: 60 of them would add 480 MiB.
  EXPECT_LT(grown, 64 * 1024) << "KiB grown over 60 bindings";
}
#endif

#ifndef _WIN32
// A heartbeat answered by a broken or hostile server with 20 MiB that are no
// error record (an HTML error page from a proxy, a cut-off body): the agent
// reads what a heartbeat answer can need, keeps a short last error, answers
// its status as fast as before, and its peak memory barely moves.
TEST_F(AgentProgram, AHugeHeartbeatAnswerCostsLittle) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl(), {"-frpc-disabled", "-heartbeat", "1h"});
  ASSERT_TRUE(a.Client()->Bind(Jwt(), "pc", ""));
  // The usual work first, so its allocations are in the idle figure.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(a.Raw("POST", "/beat").status, 200);
    (void)a.Status();
  }
  auto statusTime = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 9; ++i) {
      auto start = std::chrono::steady_clock::now();
      (void)a.Status();
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    return *std::min_element(ms.begin(), ms.end());  // what it costs, without the machine's load
  };
  const double idleStatusMs = statusTime();
  const long idlePeak = a.ProcStatus("VmHWM");

  server->RespondWith("POST", "/api/agent/heartbeat", 500, "<html>" + std::string(20 << 20, 'x'),
                      testing::FaultTimes::Always);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Raw("POST", "/beat").status, 500);
  const std::string lastError = a.Status().lastError;
  const double statusMs = statusTime();
  const long rise = a.ProcStatus("VmHWM") - idlePeak;
  std::printf(
      "20 MiB answer to a heartbeat: lastError %zu bytes, /status %.2f ms (idle %.2f ms), "
      "peak memory +%ld KiB\n",
      lastError.size(), statusMs, idleStatusMs, rise);
  EXPECT_EQ(lastError.rfind("heartbeat: api 500: 500 Internal Server Error: <html>xxx", 0), 0u)
      << lastError.substr(0, 200);
  EXPECT_LE(lastError.size(), 1024u);
  EXPECT_LT(statusMs, idleStatusMs + 5);
  EXPECT_LE(rise, 1024) << "KiB of peak memory over the idle agent";
}
#endif

#ifndef _WIN32
// Name servers that never answer hold a lookup for minutes: a heartbeat
// waiting on one ends at once when the agent stops, so the agent is gone
// well within the service manager's patience.
TEST_F(AgentProgram, AStopEndsAHeartbeatWhoseNameServersNeverAnswer) {
  const std::string silent = root.File("dns-silent");
  testing::EnvGuard env("LD_PRELOAD", SILENT_DNS_PRELOAD);
  env.Set("SILENT_DNS_FILE", silent);
  // A sanitizer's runtime would refuse to come after the stand-in.
  env.Set("ASAN_OPTIONS",
          platform::GetEnv("ASAN_OPTIONS").value_or("") + ":verify_asan_link_order=0");
  const std::string url = "http://mgmt.dns.test:" + std::to_string(server->Port());
  AgentRun& a = NewAgent();
  a.StartServing(url, {"-frpc-disabled", "-allow-insecure-http"});
  Result<types::IPCStatus> bound = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(bound) << bound.error().Text() << a.Output();

  testing::WriteFile(silent, "");
  ASSERT_TRUE(Eventually([&] { return platform::Exists(silent + ".waiting"); }))
      << "no heartbeat waited on the name servers";
  const auto start = std::chrono::steady_clock::now();
  a.Interrupt();
  EXPECT_EQ(a.Wait(), 0) << a.Output();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("agent stopped %.0f ms after the interrupt, its heartbeat waiting on DNS\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, 2s);
}
#endif

// Whether the process runs. On Linux an orphan that ended may stay a zombie
// for a while when nothing reaps it; it runs no more all the same.
bool Running(int pid) {
#ifndef _WIN32
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
#else
  return platform::ProcessExists(pid);
#endif
}

// Killed outright (a crash, kill -9, Task Manager's "End task"), the agent
// takes its frpc along: no orphan goes on publishing the RDP port.
TEST_F(AgentProgram, AKilledAgentLeavesNoFrpcBehind) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl());
  ASSERT_TRUE(a.Client()->Bind(Jwt(), "pc", ""));
  for (std::size_t round = 1; round <= 5; ++round) {
    ASSERT_TRUE(Eventually([&] { return a.FrpcStarts().size() == round; })) << round;
    const int frpc = a.FrpcStarts().back().pid;
    ASSERT_TRUE(Running(frpc)) << round;
    a.Kill();
    EXPECT_TRUE(Eventually([&] { return !Running(frpc); }, 2s)) << "round " << round;
    if (round < 5) a.StartServing(server->BaseUrl());  // still bound: starts frpc again
  }
}

TEST_F(AgentProgram, SingleInstanceAndBadIdentity) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl());
  AgentRun& b = NewAgent();
  b.dataDir = a.dataDir;
  ASSERT_TRUE(b.Start({"-server", server->BaseUrl(), "-data", a.dataDir}));
  EXPECT_EQ(b.Wait(), 1);
  EXPECT_NE(b.Output().find("agent 初始化失败: 已有 Agent 实例在运行(全局互斥体被占),拒绝多开"),
            std::string::npos)
      << b.Output();
  EXPECT_TRUE(a.Client().has_value());

  AgentRun& c = NewAgent();
  ASSERT_TRUE(platform::MkdirAll(c.dataDir));
  testing::WriteFile(c.dataDir + "/identity.json", "");
  ASSERT_TRUE(c.Start({"-server", server->BaseUrl(), "-data", c.dataDir}));
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_NE(c.Output().find("agent 初始化失败: 读取机器身份: "), std::string::npos) << c.Output();
}

// A control group the system cannot give the files stops the start before
// the data directory is made.
TEST_F(AgentProgram, AnUnusableControlGroupStopsTheStart) {
  AgentRun& a = NewAgent();
  ASSERT_TRUE(a.Start(
      {"-server", server->BaseUrl(), "-data", a.dataDir, "-control-group", "no-such-group-cv"}));
  EXPECT_EQ(a.Wait(), 1);
#ifdef _WIN32
  const std::string why = "not supported on Windows";
#else
  const std::string why = "no group named no-such-group-cv";
#endif
  EXPECT_NE(a.Output().find("agent 初始化失败: 创建数据目录 " + a.dataDir), std::string::npos)
      << a.Output();
  EXPECT_NE(a.Output().find(why), std::string::npos) << a.Output();
  EXPECT_FALSE(platform::Exists(a.dataDir));
}

#ifndef _WIN32
// With a control group its members may enter the data directory and read
// ipc.json; the identity and the tunnel configuration stay the owner's.
TEST_F(AgentProgram, TheControlGroupReadsTheEndpointFileOnly) {
  const group* own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl(), {"-control-group", own->gr_name});
  Result<types::IPCStatus> st = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(st) << st.error().Text();
  // Its frpc has started (and is recorded, so it is stopped at the end).
  ASSERT_TRUE(Eventually([&] { return !a.FrpcStarts().empty(); }));
  struct Case {
    std::string path;
    mode_t mode;
  };
  for (const Case& c :
       {Case{a.dataDir, 0750}, Case{ipc::infoPath(a.dataDir), 0640},
        Case{a.dataDir + "/identity.json", 0600}, Case{a.dataDir + "/frpc.toml", 0600}}) {
    struct stat info {};
    ASSERT_EQ(::stat(c.path.c_str(), &info), 0) << c.path;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path;
    EXPECT_EQ(info.st_gid, ::getegid()) << c.path;
  }
}

TEST_F(AgentProgram, InterruptStopsEverythingAndRestartKeepsTheBinding) {
  AgentRun& a = NewAgent();
  a.StartServing(server->BaseUrl());
  Result<types::IPCStatus> st = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(Eventually([&] { return !a.FrpcStarts().empty(); }));
  int frpcPid = a.FrpcStarts().back().pid;
  std::string identity = ReadFile(a.dataDir + "/identity.json");

  a.Interrupt();
  EXPECT_EQ(a.Wait(), 0) << a.Output();
  EXPECT_FALSE(platform::Exists(ipc::infoPath(a.dataDir)));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(frpcPid); }));

  AgentRun& again = NewAgent();
  again.dataDir = a.dataDir;
  again.frpcLog = a.frpcLog;
  again.StartServing(server->BaseUrl());
  types::IPCStatus back = again.Status();
  EXPECT_TRUE(back.bound);
  EXPECT_EQ(back.machineId, st->machineId);
  EXPECT_EQ(ReadFile(a.dataDir + "/identity.json"), identity);
  EXPECT_NE(again.Output().find("agent: 已绑定 machineId=" + std::to_string(st->machineId) +
                                ",心跳 300ms → " + server->BaseUrl()),
            std::string::npos)
      << again.Output();
  // The same machine key still works: heartbeats succeed.
  server->ClearRequests();
  ASSERT_TRUE(Eventually([&] { return !server->RequestsTo("/api/agent/heartbeat").empty(); }));
  EXPECT_TRUE(Eventually([&] {
    std::optional<types::Machine> m = server->GetMachine(st->machineId);
    return m && m->online;
  }));
  EXPECT_EQ(again.Status().lastError, "");
}

// Under systemd (a unit of Type=notify): READY once the control channel is
// served, the status line kept to the binding, STOPPING at the stop. systemd's default stop signals
// the whole group, frpc included; that frpc's end is part of the stop, not a crash to restart. frpc
// never learns the notification socket.
TEST_F(AgentProgram, UnderSystemdItReportsReadyAndStopsWithoutACrash) {
  testing::NotifySocket systemd(root);
  ASSERT_TRUE(systemd.Bound());
  AgentRun& a = NewAgent();
  ASSERT_TRUE(a.StartNotifying(systemd.Address(), {"run", "-server", server->BaseUrl(), "-data",
                                                   a.dataDir, "-frpc", testing::FakeFrpcPath()}));
  std::optional<std::string> ready = systemd.Next();
  ASSERT_TRUE(ready) << a.Output();
  EXPECT_TRUE(ipc::LoadInfo(a.dataDir)) << "ready only once the control channel is served";
  EXPECT_EQ(*ready, "READY=1\nSTATUS=未绑定,等待控制台发起绑定\n");

  ASSERT_TRUE(Eventually([&] { return a.Client().has_value(); })) << a.Output();
  Result<types::IPCStatus> bound = a.Client()->Bind(Jwt(), "pc", "");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(systemd.Next(), "STATUS=已绑定 machineId=" + std::to_string(bound->machineId) +
                                ",心跳 → " + server->BaseUrl() + "\n");
  ASSERT_TRUE(Eventually([&] { return a.FrpcStarts().size() == 1; }));
  const int frpc = a.FrpcStarts()[0].pid;
  const std::string environment = ReadFile("/proc/" + std::to_string(frpc) + "/environ");
  EXPECT_NE(environment.find("FAKE_FRPC_LOG="), std::string::npos);
  EXPECT_EQ(environment.find("NOTIFY_SOCKET="), std::string::npos);

  ASSERT_EQ(::kill(frpc, SIGTERM), 0);
  a.Terminate();
  EXPECT_EQ(systemd.Next(), "STOPPING=1\n");
  EXPECT_EQ(a.Wait(), 0) << a.Output();
  EXPECT_EQ(a.Output().find("agent: frpc 退出"), std::string::npos) << a.Output();
  EXPECT_EQ(a.FrpcStarts().size(), 1u) << "frpc is not started again";
}
#endif

}  // namespace
}  // namespace corvane::agent
