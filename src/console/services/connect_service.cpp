// Remote sessions: ticket, redeem, an STCP visitor on a loopback port, a probe
// that an RDP server answers through it, the remote desktop client, and the
// tear-down once that client exits.
//
// Every Connect runs its own flow on a thread the service owns; flows run
// fully in parallel, one per machine at a time. A flow's tunnel (visitor
// process and temporary directory, a Tunnel whose destruction tears it down)
// is tracked under a key of its own from the visitor's start until its
// tear-down, so each flow's tear-down touches only its own tunnel, and
// ServiceShutdown can take every tunnel still up. A session is handed out of
// the table under `mu` to exactly one tearer-down. The tunnel is used only
// once its own visitor is known to listen on the port: another program's
// listener there is never probed, nor handed to the remote desktop client.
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
#include "base/short_text.hpp"
#include "base/stop_wait.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "common/json/json.hpp"
#include "common/keys/keys.hpp"
#include "console/services/visitor.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/ownership.hpp"
#include "platform/files/tempdir.hpp"
#include "platform/process/process.hpp"

namespace corvane::console {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgressEvent = "connect:progress";
constexpr const char* kTempDirPrefix = "rdp-visitor-";
#ifdef _WIN32
constexpr const char* kDefaultRdpClient = "mstsc";
// The remote desktop client as the user knows it.
constexpr const char* kClientName = "mstsc";
// mstsc takes no window title.
constexpr bool kClientTakesTitle = false;
#else
constexpr const char* kDefaultRdpClient = "xfreerdp";
constexpr const char* kClientName = "FreeRDP";
constexpr bool kClientTakesTitle = true;
#endif

// The remote desktop window's title: the machine's name, without control
// characters (it is one argument of its own, so nothing in it can become
// another option).
std::string WindowTitle(const std::string& name) {
  std::string title;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7F) title += static_cast<char>(c);
  }
  return title;
}

std::string PortTakenText(int port, const std::string& detail) {
  return "本地端口 " + std::to_string(port) +
         " 已被其他程序占用,隧道无法建立。请关闭占用该端口的程序(例如仍在运行的另一个隧道)后重试(" +
         detail + ")";
}
// A tracked flow's tunnel, torn down with it, and its client.
struct ActiveSession {
  explicit ActiveSession(std::string dir) : tunnel(std::move(dir)) {}
  Tunnel tunnel;
  // The remote desktop client once started; tear-down never acts on it.
  std::shared_ptr<platform::Process> mstsc;
};

// Waits for the process to end; false when `stop` came first (the process is
// left running). A process that can no longer be watched counts as ended.
bool waitForExit(platform::Process& p, std::stop_token stop) {
  auto ended = p.WaitUntil(stop);
  return !ended || ended->has_value();
}

// The visitor's configuration for a redeemed session, its log beside it in
// `dir`.
frpcgen::Visitor VisitorConfig(const types::RedeemResponse& redeem, const std::string& dir) {
  frpcgen::Visitor v;
  v.relayHost = redeem.frpsAddr;
  v.relayPort = redeem.frpsPort;
  v.relayToken = redeem.frpsToken;
  v.name = "rdp-v-" + keys::RandomHex(4);
  v.serverName = redeem.serverName;
  v.secretKey = redeem.secretKey;
  v.bindAddr = "";
  v.bindPort = redeem.bindPort;
  v.logPath = pathutil::ToSlash(pathutil::Join(dir, "visitor.log"));
  return v;
}

}  // namespace

struct ConnectService::Impl {
  std::shared_ptr<State> state;
  std::shared_ptr<EventSink> events;
  ConnectOptions options;

  // Guards `active`, `machines`, `shutDown` and the mstsc field of tracked
  // sessions. Held only to read or change them: never across a request, a
  // start, a wait or a file operation (a session leaves the table before it
  // is torn down).
  std::mutex mu;
  std::map<std::uint64_t, std::unique_ptr<ActiveSession>> active;
  std::uint64_t lastKey = 0;
  // Machines with a flow under way, each with its remote desktop client once
  // that has started: one session per machine.
  std::map<std::int64_t, std::shared_ptr<platform::Process>> machines;
  bool shutDown = false;

  struct Flow {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  std::mutex flowsMu;  // guards `flows` and `stopping`; never held with `mu`
  std::list<Flow> flows;
  bool stopping = false;

  Status start(std::int64_t machineId, const std::string& name);
  Status endSession(std::int64_t machineId);
  void clientStarted(std::int64_t machineId, std::shared_ptr<platform::Process> client);
  void finished(std::int64_t machineId);
  void emit(std::int64_t machineId, const std::string& name, const std::string& stage,
            const std::string& detail);
  std::optional<std::uint64_t> track(std::unique_ptr<ActiveSession> session);
  void trackMstsc(std::uint64_t key, std::shared_ptr<platform::Process> client);
  void release(std::uint64_t key);
  void shutdown();
};

namespace {

// A flow's hold on its tracked tunnel: hands it back to be torn down when the
// flow is done with it. A tunnel ServiceShutdown took first is not there to
// hand back.
class TunnelLease {
 public:
  TunnelLease(ConnectService::Impl& service, std::uint64_t key) : service_(service), key_(key) {}
  ~TunnelLease() {
    if (held_) service_.release(key_);
  }
  TunnelLease(const TunnelLease&) = delete;
  TunnelLease& operator=(const TunnelLease&) = delete;

  void TrackClient(std::shared_ptr<platform::Process> client) {
    service_.trackMstsc(key_, std::move(client));
  }
  // The console is quitting: ServiceShutdown tears the tunnel down.
  void LeaveToShutdown() { held_ = false; }

 private:
  ConnectService::Impl& service_;
  std::uint64_t key_;
  bool held_ = true;
};

// One Connect from the signed-in check to the session's end. Each step
// returns how the flow goes on: an error ends it, its text the detail of the
// "error" event, except the one a step gives when it stops because the
// console quits (Quitting): a stopping flow says nothing more.
class ConnectFlow {
 public:
  ConnectFlow(ConnectService::Impl& service, std::int64_t machineId, std::string name,
              std::stop_token stop)
      : service_(service), machineId_(machineId), name_(std::move(name)), stop_(std::move(stop)) {}

  void Run() {
    Status st = Session();
    if (!st && !st.error().Is(ErrorKind::Cancelled)) {
      Say("error", ShortText(st.error().Text(), kShownErrorBytes));
    }
  }

 private:
  Status Session();
  Result<std::string> Ticket();
  Result<types::RedeemResponse> Redeem(const std::string& code);
  Result<std::unique_ptr<ActiveSession>> StartVisitor(const types::RedeemResponse& redeem);
  Status UseTunnel(const types::RedeemResponse& redeem);
  Status Probe(platform::Process& visitor, int port, const std::string& logPath);
  Result<std::shared_ptr<platform::Process>> StartClient(int port);
  void End(std::int64_t sessionId);

  void Say(const std::string& stage, const std::string& detail) {
    if (!stop_.stop_requested()) service_.emit(machineId_, name_, stage, detail);
  }
  // Whether the flow goes on to its next step: not once the console quits.
  Status GoOn() const {
    if (stop_.stop_requested()) return Quitting();
    return {};
  }
  static std::unexpected<Error> Quitting() {
    return Fail("the console is quitting", ErrorKind::Cancelled);
  }

  ConnectService::Impl& service_;
  const std::int64_t machineId_;
  const std::string name_;
  const std::stop_token stop_;
  apiclient::Client api_;
};

Status ConnectFlow::Session() {
  auto snap = service_.state->snapshot();
  if (snap.token.empty()) return Fail("未登录");
  // Access token only: no renewal here, a 401 is final and the stored
  // session is never changed by a flow. Quitting ends its calls in flight.
  api_ = apiclient::New(snap.server, stop_);
  api_.Token = snap.token;

  Result<std::string> code = Ticket();
  if (!code) return std::unexpected(code.error());
  Result<types::RedeemResponse> redeem = Redeem(*code);
  if (!redeem) return std::unexpected(redeem.error());
  // From here the server holds an open session that only the normal end closes.
  if (Status used = UseTunnel(*redeem); !used) return used;
  End(redeem->sessionId);
  return {};
}

// The ticket's code.
Result<std::string> ConnectFlow::Ticket() {
  Say("ticket", "申请一次性票据…");
  auto ticket = api_.CreateTicket(machineId_);
  if (!ticket) return Fail("出票失败: " + ticket.error().Text());
  if (Status st = GoOn(); !st) return std::unexpected(st.error());
  return ticket->code;
}

Result<types::RedeemResponse> ConnectFlow::Redeem(const std::string& code) {
  Say("redeem", "兑换连接凭据…");
  auto redeem = api_.RedeemTicket(code);
  if (!redeem) return Fail("票据兑换失败: " + redeem.error().Text());
  if (Status st = GoOn(); !st) return std::unexpected(st.error());
  return redeem;
}

// The tunnel with its visitor running, not yet tracked. A step that fails
// after the directory exists leaves it to the tunnel's destruction.
Result<std::unique_ptr<ActiveSession>> ConnectFlow::StartVisitor(
    const types::RedeemResponse& redeem) {
  const ConnectOptions& options = service_.options;
  std::string frpc = options.frpcPath.empty() ? findFrpc() : options.frpcPath;
  if (frpc.empty()) return Fail("未找到 frpc.exe(应与控制台同目录或位于 PATH)");

  // A port some other program holds would carry the session to that
  // program: refused before a visitor starts.
  const int port = static_cast<int>(redeem.bindPort);
  if (Result<platform::PortListener> taken = platform::LoopbackListener(port)) {
    return Fail(PortTakenText(port, "127.0.0.1:" + std::to_string(port) + " 上已有其他程序在监听"));
  }

  auto dir = platform::MakePrivateTempDir(kTempDirPrefix);
  if (!dir) return Fail("创建临时目录失败: " + dir.error().Text());
  auto session = std::make_unique<ActiveSession>(*dir);
  std::string confPath = pathutil::Join(*dir, "visitor.toml");
  if (auto wrote = platform::WriteFile(confPath, frpcgen::VisitorTOML(VisitorConfig(redeem, *dir)));
      !wrote) {
    return Fail("写入 visitor 配置失败: " + wrote.error().Text());
  }
  if (Status st = GoOn(); !st) return std::unexpected(st.error());

  Say("visitor", "启动 stcp 加密隧道…");
  platform::ProcessOptions hidden;
  platform::HideWindow(hidden);
  hidden.dieWithOwner = true;  // no tunnel outlives the console that made it
  auto visitor = platform::Process::Start(frpc, {"-c", confPath}, hidden);
  if (!visitor) return Fail("visitor 启动失败: " + visitor.error().Text());
  session->tunnel.Adopt(std::move(*visitor));
  return session;
}

// Tracks the tunnel from the visitor's start to the client's exit; the
// tunnel is torn down before an error is told.
Status ConnectFlow::UseTunnel(const types::RedeemResponse& redeem) {
  Result<std::unique_ptr<ActiveSession>> session = StartVisitor(redeem);
  if (!session) return std::unexpected(session.error());
  std::shared_ptr<platform::Process> visitor = (*session)->tunnel.Visitor();
  const std::string logPath = pathutil::Join((*session)->tunnel.Dir(), "visitor.log");
  std::optional<std::uint64_t> key = service_.track(std::move(*session));
  if (!key) return Quitting();  // torn down: the console quit meanwhile
  TunnelLease lease(service_, *key);

  const int port = static_cast<int>(redeem.bindPort);
  if (Status probed = Probe(*visitor, port, logPath); !probed) return probed;
  if (Status st = GoOn(); !st) return st;
  Result<std::shared_ptr<platform::Process>> client = StartClient(port);
  if (!client) return std::unexpected(client.error());
  lease.TrackClient(*client);
  service_.clientStarted(machineId_, *client);

  // The client alone decides how long the session lasts; its exit status
  // does not matter. A quitting console leaves it running.
  if (!waitForExit(**client, stop_)) {
    lease.LeaveToShutdown();
    return Quitting();
  }
  return {};
}

// Only a port its own visitor listens on is probed: never a tunnel or
// program that happens to hold it.
Status ConnectFlow::Probe(platform::Process& visitor, int port, const std::string& logPath) {
  VisitorUp up = waitVisitorListening(visitor, port, logPath, service_.options.portWait, stop_);
  switch (up.outcome) {
    case VisitorUp::Outcome::Listening:
      break;
    case VisitorUp::Outcome::PortTaken:
      return Fail(PortTakenText(port, up.detail));
    case VisitorUp::Outcome::StartFailed:
      return Fail("隧道未能建立,请稍后重试;如仍失败请联系管理员(" + up.detail + ")");
    case VisitorUp::Outcome::Exited:
      return Fail("隧道程序意外退出,请稍后重试;如仍失败请联系管理员(" + up.detail + ")");
    case VisitorUp::Outcome::Stopped:
      return Quitting();
    case VisitorUp::Outcome::TimedOut:
      return Fail("隧道就绪超时(目标机或 frps 不可达)");
  }
  if (auto probed = probeRDP(port); !probed) {
    return Fail("隧道探测失败(代理未注册或目标 RDP 无响应): " + probed.error().Text());
  }
  return {};
}

Result<std::shared_ptr<platform::Process>> ConnectFlow::StartClient(int port) {
  Say("connected", std::string("已连接;") + kClientName + " 退出后自动回收");
  const std::string& configured = service_.options.rdpClient;
  std::string program = configured.empty() ? kDefaultRdpClient : configured;
  std::vector<std::string> args = {"/v:127.0.0.1:" + std::to_string(port)};
  if (kClientTakesTitle) args.push_back("/title:" + WindowTitle(name_));
  auto client = platform::Process::Start(program, args);
  if (!client) return Fail(std::string(kClientName) + " 启动失败: " + client.error().Text());
  return std::make_shared<platform::Process>(std::move(*client));
}

// After the tunnel's tear-down.
void ConnectFlow::End(std::int64_t sessionId) {
  (void)api_.EndSession(sessionId);
  Say("ended", "会话已回收");
}

}  // namespace

Status ConnectService::Impl::start(std::int64_t machineId, const std::string& name) {
  {
    std::lock_guard lock(mu);
    if (!machines.try_emplace(machineId).second) {
      return Fail("该机器已在会话中:请使用已打开的远程桌面窗口,或先结束会话再连接",
                  ErrorKind::Conflict);
    }
  }
  {
    std::lock_guard lock(flowsMu);
    // Flows that have ended are joined here (at once: their last act was to
    // mark themselves done), so the list holds only live flows.
    std::erase_if(flows, [](const Flow& f) { return f.done.load(); });
    if (!stopping) {
      Flow& flow = flows.emplace_back();
      flow.thread = std::jthread([this, &flow, machineId, name](std::stop_token stop) {
        ConnectFlow(*this, machineId, name, stop).Run();
        finished(machineId);
        flow.done = true;
      });
      return {};
    }
  }
  finished(machineId);  // the console is quitting: nothing starts
  return {};
}

void ConnectService::Impl::clientStarted(std::int64_t machineId,
                                         std::shared_ptr<platform::Process> client) {
  std::lock_guard lock(mu);
  if (auto it = machines.find(machineId); it != machines.end()) it->second = std::move(client);
}

void ConnectService::Impl::finished(std::int64_t machineId) {
  std::lock_guard lock(mu);
  machines.erase(machineId);
}

Status ConnectService::Impl::endSession(std::int64_t machineId) {
  std::shared_ptr<platform::Process> client;
  {
    std::lock_guard lock(mu);
    auto it = machines.find(machineId);
    if (it == machines.end()) return Fail("该机器没有进行中的会话");
    client = it->second;
  }
  if (!client) return Fail("会话仍在建立中,请稍候再结束");
  // The flow sees its client end and reclaims the session as usual.
  return client->Kill();
}

void ConnectService::Impl::emit(std::int64_t machineId, const std::string& name,
                                const std::string& stage, const std::string& detail) {
  if (!events) return;
  // Members in ascending name order, as every map-shaped payload.
  json::Writer w;
  w.BeginObject();
  // Once connected: the remote desktop client that was started, by the name
  // its user knows it by.
  if (stage == "connected") {
    w.Key("client");
    w.String(kClientName);
  }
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

std::optional<std::uint64_t> ConnectService::Impl::track(std::unique_ptr<ActiveSession> session) {
  {
    std::lock_guard lock(mu);
    if (!shutDown) {
      std::uint64_t key = ++lastKey;
      active.emplace(key, std::move(session));
      return key;
    }
  }
  session.reset();  // the console quit meanwhile: torn down here, outside the lock
  return std::nullopt;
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
  session.reset();  // torn down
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
  for (auto& [key, session] : taken) session.reset();  // torn down, oldest first
}

ConnectService::ConnectService(std::shared_ptr<State> state, std::shared_ptr<EventSink> events,
                               ConnectOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->state = std::move(state);
  impl_->events = std::move(events);
  impl_->options = std::move(options);
  // Tunnels of a console that died hold their relay secrets on disk.
  RemoveStaleTunnels(platform::TempDirPath(), kTempDirPrefix);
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
  return impl_->start(machineId, name);
}

Status ConnectService::EndSession(std::int64_t machineId) { return impl_->endSession(machineId); }

Status ConnectService::ServiceShutdown() {
  impl_->shutdown();
  return {};
}

}  // namespace corvane::console
