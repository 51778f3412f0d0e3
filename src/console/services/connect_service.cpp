// Remote sessions: ticket, redeem, an STCP visitor on a loopback port, a probe
// that an RDP server answers through it, the remote desktop client, and the
// tear-down once that client exits.
//
// Every Connect runs its own flow on a thread the service owns; flows run
// fully in parallel. A flow's tunnel (visitor process and temporary
// directory) is tracked under a key of its own from the visitor's start until
// its tear-down, so each flow's tear-down touches only its own tunnel, and
// ServiceShutdown can take every tunnel still up. A session is handed out of
// the table under `mu` to exactly one tearer-down.
//
// Quitting: ServiceShutdown asks every flow to stop and tears down every
// tracked tunnel; the destructor then joins the flows. A stopping flow emits
// nothing more, ends no server session and leaves its remote desktop client
// running: it only stops watching it. A flow still inside a server request or
// the probe finishes that one step first. Connect after ServiceShutdown starts
// nothing: the console is quitting.

#include "console/services/connect_service.hpp"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/pathutil.hpp"
#include "base/stop_wait.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "common/json/json.hpp"
#include "common/keys/keys.hpp"
#include "console/services/visitor.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/tempdir.hpp"

namespace corvane::console {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgressEvent = "connect:progress";
constexpr const char* kTempDirPrefix = "rdp-visitor-";
#ifdef _WIN32
constexpr const char* kDefaultRdpClient = "mstsc";
#else
constexpr const char* kDefaultRdpClient = "xfreerdp";
#endif
// How often a flow looks whether its remote desktop client has exited.
constexpr auto kClientPoll = 100ms;

// One flow's tunnel while it is up.
struct ActiveSession {
  platform::Process visitor;
  // The remote desktop client once started; tear-down never acts on it.
  std::shared_ptr<platform::Process> mstsc;
  std::string tempDir;
};

// Stops and reaps the visitor so it no longer holds its files, then deletes
// the directory. Every failure is ignored.
void tearDown(ActiveSession& s) {
  (void)s.visitor.Kill();
  (void)s.visitor.Wait();
  if (!s.tempDir.empty()) platform::RemoveAllQuiet(s.tempDir);
}

// Waits for the process to end; false when `stop` came first (the process is
// left running). A process that can no longer be watched counts as ended.
bool waitForExit(platform::Process& p, std::stop_token stop) {
  for (;;) {
    auto ended = p.TryWait();
    if (!ended || ended->has_value()) return true;
    if (!SleepFor(stop, kClientPoll)) return false;
  }
}

}  // namespace

struct ConnectService::Impl {
  std::shared_ptr<State> state;
  std::shared_ptr<EventSink> events;
  ConnectOptions options;

  // Guards `active`, `shutDown` and the mstsc field of tracked sessions. Held
  // only to read or change them: never across a request, a start, a wait or
  // a file operation.
  std::mutex mu;
  std::map<std::uint64_t, std::unique_ptr<ActiveSession>> active;
  std::uint64_t lastKey = 0;
  bool shutDown = false;

  struct Flow {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  std::mutex flowsMu;  // guards `flows` and `stopping`; never held with `mu`
  std::list<Flow> flows;
  bool stopping = false;

  void start(std::int64_t machineId, const std::string& name);
  void connect(std::int64_t machineId, const std::string& name, std::stop_token stop);
  void emit(std::int64_t machineId, const std::string& name, const std::string& stage,
            const std::string& detail);
  std::optional<std::uint64_t> track(std::unique_ptr<ActiveSession>& session);
  void trackMstsc(std::uint64_t key, std::shared_ptr<platform::Process> client);
  void release(std::uint64_t key);
  void shutdown();
};

void ConnectService::Impl::start(std::int64_t machineId, const std::string& name) {
  std::lock_guard lock(flowsMu);
  // Flows that have ended are joined here (at once: their last act was to
  // mark themselves done), so the list holds only live flows.
  std::erase_if(flows, [](const Flow& f) { return f.done.load(); });
  if (stopping) return;
  Flow& flow = flows.emplace_back();
  flow.thread = std::jthread([this, &flow, machineId, name](std::stop_token stop) {
    connect(machineId, name, stop);
    flow.done = true;
  });
}

void ConnectService::Impl::emit(std::int64_t machineId, const std::string& name,
                                const std::string& stage, const std::string& detail) {
  if (!events) return;
  // Members in ascending name order, as every map-shaped payload.
  json::Writer w;
  w.BeginObject();
  w.Key("detail");
  w.String(detail);
  w.Key("machineId");
  w.Int(machineId);
  w.Key("name");
  w.String(name);
  w.Key("stage");
  w.String(stage);
  w.EndObject();
  events->Emit(kProgressEvent, w.Take());
}

std::optional<std::uint64_t> ConnectService::Impl::track(std::unique_ptr<ActiveSession>& session) {
  std::lock_guard lock(mu);
  if (shutDown) return std::nullopt;  // the caller keeps it and tears it down
  std::uint64_t key = ++lastKey;
  active.emplace(key, std::move(session));
  return key;
}

void ConnectService::Impl::trackMstsc(std::uint64_t key,
                                      std::shared_ptr<platform::Process> client) {
  std::lock_guard lock(mu);
  if (auto it = active.find(key); it != active.end()) it->second->mstsc = std::move(client);
}

void ConnectService::Impl::release(std::uint64_t key) {
  std::unique_ptr<ActiveSession> session;
  {
    std::lock_guard lock(mu);
    auto it = active.find(key);
    if (it == active.end()) return;  // already torn down by ServiceShutdown
    session = std::move(it->second);
    active.erase(it);
  }
  tearDown(*session);
}

void ConnectService::Impl::shutdown() {
  {
    std::lock_guard lock(flowsMu);
    stopping = true;
    for (Flow& f : flows) f.thread.request_stop();
  }
  std::map<std::uint64_t, std::unique_ptr<ActiveSession>> taken;
  {
    std::lock_guard lock(mu);
    shutDown = true;
    taken.swap(active);
  }
  for (auto& [key, session] : taken) tearDown(*session);
}

void ConnectService::Impl::connect(std::int64_t machineId, const std::string& name,
                                   std::stop_token stop) {
  // Once the console quits, a flow says nothing more.
  auto say = [&](const std::string& stage, const std::string& detail) {
    if (!stop.stop_requested()) emit(machineId, name, stage, detail);
  };

  auto snap = state->snapshot();
  if (snap.token.empty()) return say("error", "未登录");
  // Access token only: no renewal here, a 401 is final and the stored
  // session is never changed by a flow.
  apiclient::Client api = apiclient::New(snap.server);
  api.Token = snap.token;

  say("ticket", "申请一次性票据…");
  auto ticket = api.CreateTicket(machineId);
  if (!ticket) return say("error", "出票失败: " + ticket.error().Text());
  if (stop.stop_requested()) return;

  say("redeem", "兑换连接凭据…");
  auto redeem = api.RedeemTicket(ticket->code);
  if (!redeem) return say("error", "票据兑换失败: " + redeem.error().Text());
  // From here the server holds an open session that only the normal end closes.
  if (stop.stop_requested()) return;

  std::string frpc = options.frpcPath.empty() ? findFrpc() : options.frpcPath;
  if (frpc.empty()) return say("error", "未找到 frpc.exe(应与控制台同目录或位于 PATH)");

  auto dir = platform::MakePrivateTempDir(kTempDirPrefix);
  if (!dir) return say("error", "创建临时目录失败: " + dir.error().Text());
  std::string confPath = pathutil::Join(*dir, "visitor.toml");
  std::string visitorName = "rdp-v-" + keys::RandomHex(4);
  std::string logPath = pathutil::ToSlash(pathutil::Join(*dir, "visitor.log"));

  frpcgen::Visitor v;
  v.relayHost = redeem->frpsAddr;
  v.relayPort = redeem->frpsPort;
  v.relayToken = redeem->frpsToken;
  v.name = visitorName;
  v.serverName = redeem->serverName;
  v.secretKey = redeem->secretKey;
  v.bindAddr = "";
  v.bindPort = redeem->bindPort;
  v.logPath = logPath;
  if (auto wrote = platform::WriteFile(confPath, frpcgen::VisitorTOML(v)); !wrote) {
    platform::RemoveAllQuiet(*dir);
    return say("error", "写入 visitor 配置失败: " + wrote.error().Text());
  }
  if (stop.stop_requested()) return platform::RemoveAllQuiet(*dir);

  say("visitor", "启动 stcp 加密隧道…");
  platform::ProcessOptions hidden;
  platform::HideWindow(hidden);
  auto visitor = platform::Process::Start(frpc, {"-c", confPath}, hidden);
  if (!visitor) {
    platform::RemoveAllQuiet(*dir);
    return say("error", "visitor 启动失败: " + visitor.error().Text());
  }
  auto session = std::make_unique<ActiveSession>(ActiveSession{std::move(*visitor), nullptr, *dir});
  auto key = track(session);
  if (!key) return tearDown(*session);  // the console quit meanwhile

  const int port = static_cast<int>(redeem->bindPort);
  if (!waitPortReady(port, options.portWait, stop)) {
    release(*key);
    return say("error", "隧道就绪超时(目标机或 frps 不可达)");
  }
  if (auto probed = probeRDP(port); !probed) {
    release(*key);
    return say("error", "隧道探测失败(代理未注册或目标 RDP 无响应): " + probed.error().Text());
  }
  if (stop.stop_requested()) return release(*key);

  say("connected", "已连接;mstsc 退出后自动回收");
  std::string program = options.rdpClient.empty() ? kDefaultRdpClient : options.rdpClient;
  auto client = platform::Process::Start(program, {"/v:127.0.0.1:" + std::to_string(port)});
  if (!client) {
    release(*key);
    return say("error", "mstsc 启动失败: " + client.error().Text());
  }
  auto shared = std::make_shared<platform::Process>(std::move(*client));
  trackMstsc(*key, shared);

  // The client alone decides how long the session lasts; its exit status
  // does not matter. A quitting console leaves it running.
  if (!waitForExit(*shared, stop)) return;
  release(*key);
  (void)api.EndSession(redeem->sessionId);
  say("ended", "会话已回收");
}

ConnectService::ConnectService(std::shared_ptr<State> state, std::shared_ptr<EventSink> events,
                               ConnectOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->state = std::move(state);
  impl_->events = std::move(events);
  impl_->options = std::move(options);
}

ConnectService::~ConnectService() {
  impl_->shutdown();
  std::list<Impl::Flow> flows;
  {
    std::lock_guard lock(impl_->flowsMu);
    flows.swap(impl_->flows);
  }
  flows.clear();  // joins every flow; each has been asked to stop
}

Status ConnectService::Connect(std::int64_t machineId, const std::string& name) {
  impl_->start(machineId, name);
  return {};
}

Status ConnectService::ServiceShutdown() {
  impl_->shutdown();
  return {};
}

}  // namespace corvane::console
