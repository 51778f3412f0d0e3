/*
 * Runs ConnectService end to end against fakes: a management server, an frp client, an RDP server
 * and a remote desktop client, with real processes and files under a directory of the test's own.
 * World builds these surroundings and supplies the State, the Sink and the options; the service's
 * flows report through Sink::Emit, which parses each event and records what World::Observe sees at
 * that moment. Tests wait on the sink for a stage, then compare events, process ids, directories
 * and the server's records. Environment changes have to be made before Connect, because the
 * started programs take their behaviour from it. Resetting the service joins its flows, after
 * which the event list can no longer grow.
 */
#include "console/services/connect_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/pathutil.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "common/json/json.hpp"
#include "console/services/state.hpp"
#include "console/services/visitor.hpp"
#include "platform/files/tempdir.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/fake_rdp_server.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace corvane::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeRdpServer;
using testing::FakeServer;
using testing::RdpServerMode;

#ifdef _WIN32
constexpr char kPathListSep = ';';
// World copies the fake client to this file name, so the service finds it on PATH when
// ConnectOptions::rdpClient is empty.
const std::string kDefaultClientFile = "mstsc.exe";
// The client's name as the event texts show it, which is not the same as its program name on
// Linux.
const std::string kClientName = "mstsc";
#else
constexpr char kPathListSep = ':';
const std::string kDefaultClientFile = "xfreerdp";
const std::string kClientName = "FreeRDP";
#endif

// The client's arguments: the tunnel's port, and where the client takes one
// (FreeRDP), the window's title.
std::vector<std::string> ClientArgs(int port, [[maybe_unused]] const std::string& title) {
  std::vector<std::string> args = {"/v:127.0.0.1:" + std::to_string(port)};
#ifndef _WIN32
  // The title is one argument whatever it holds, so a machine name with a space, such as "pc-1
  // 办公室", must not arrive split in two.
  args.push_back("/title:" + title);
#endif
  return args;
}

// The stages of a session that succeeds, in order. A failed one ends in "error" instead, and a
// session cut off by shutdown stops without either ending.
const std::vector<std::string> kFullSession = {"ticket", "redeem", "visitor", "connected", "ended"};

// What the test could see of the world at the moment an event was emitted.
struct Observed {
  // Counts every start in the log, including visitors that have since exited; visitorsRunning
  // counts just those whose process still exists.
  int visitorStarts = 0;
  int visitorsRunning = 0;
  // Directory names without their path, as SessionDirs returns them.
  std::vector<std::string> sessionDirs;
  int clientStarts = 0;
  int endedSessions = 0;
};

// Keeps the raw payload beside the parsed fields, because some checks compare the JSON text
// exactly while others need a single value.
struct Event {
  std::string name, payload;
  std::string stage, detail, machineName;
  // Stays 0 when the payload carries no machineId or does not parse, so such an event matches no
  // real machine in EventsFor.
  std::int64_t machineId = 0;
  Observed seen;
};

// Collects the service's events; `observe` runs on the emitting thread, so
// what it sees is the state at the time of the event.
class Sink : public EventSink {
 public:
  // Read without the lock, so it must be set before the service can emit; World does so in its
  // constructor. When it is empty, `seen` keeps its zeros.
  std::function<Observed()> observe;

  void Emit(const std::string& name, const std::string& payloadJson) override {
    Event e;
    e.name = name;
    e.payload = payloadJson;
    // A payload that does not parse is still recorded, with an empty stage, so it shows up as a
    // mismatch when the stages are compared.
    if (auto v = json::Parse(payloadJson)) {
      for (const auto& [key, value] : v->members) {
        if (key == "stage") e.stage = value.text;
        if (key == "detail") e.detail = value.text;
        if (key == "name") e.machineName = value.text;
        if (key == "machineId") e.machineId = std::stoll(value.text);
      }
    }
    // Runs before the lock is taken: reading logs and querying the server would otherwise hold up
    // tests that wait on the sink. The emitting flow cannot go on until Emit returns, so its own
    // session does not advance while it is being observed.
    if (observe) e.seen = observe();
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  // Returns a copy made under the lock, so callers can walk it while flows are still emitting.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Keeps the order of arrival. With two sessions the flows' events interleave, and only the
  // filtered list has a predictable sequence.
  std::vector<Event> EventsFor(std::int64_t machineId) const {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.machineId == machineId) out.push_back(e);
    }
    return out;
  }
  // Waits until `count` events of the stage arrived.
  bool WaitFor(const std::string& stage, std::size_t count = 1,
               std::chrono::milliseconds limit = 15s) const {
    // The condition is checked before sleeping, so events that arrived before the call count too.
    // False means the limit ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](auto& e) {
               return e.stage == stage;
             })) >= count;
    });
  }
  // Satisfied by any earlier event of that machine and stage, so it cannot tell a second session
  // of the same machine from the first.
  bool WaitFor(std::int64_t machineId, const std::string& stage,
               std::chrono::milliseconds limit = 15s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [&](auto& e) { return e.machineId == machineId && e.stage == stage; });
    });
  }

 private:
  // Mutable so that the const readers and waiters can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

std::vector<std::string> Stages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.stage);
  return out;
}

using testing::EnvGuard;

// Everything one session flow meets: a management server with a signed-in
// user and a machine, the fake frp client as visitor carrying connections to
// a fake RDP server, the fake remote desktop client under the platform's
// default name on PATH, and a temporary directory of the test's own.
class World {
 public:
  World() {
    // Both directories must exist before use: the service creates its session directories in tmp,
    // and the fake client is copied into bin.
    fs::create_directories(tmp);
    fs::create_directories(bin);
    fs::copy_file(testing::FakeRdpClientPath(), pathutil::Join(bin, kDefaultClientFile));
    // Platforms consult different variables for the temporary directory, so all three point to the
    // same place; SessionDirs looks only there.
    env.Set("TMPDIR", tmp);
    env.Set("TMP", tmp);
    env.Set("TEMP", tmp);
    env.Set("CORVANE_KEY_DIR", dir.File("keys"));
    // bin comes first so that the fake client is found ahead of a real one installed on the
    // machine; the rest of PATH stays usable.
    env.Set("PATH", bin + kPathListSep + platform::GetEnv("PATH").value_or(""));
    env.Set("FAKE_FRPC_LOG", frpcLog);
    // Clears values inherited from the shell that runs the tests; a case that needs a mode sets it
    // after World is built.
    env.Unset("FAKE_FRPC_MODE");
    env.Unset("FAKE_FRPC_CONF_COPY");
    env.Set("FAKE_RDP_LOG", rdpLog);
    env.Set("FAKE_RDP_EXIT_FILE", exitFile);
    env.Unset("FAKE_RDP_EXIT_MS");

    auto started = FakeServer::Start();
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
    server->AddAccount("alice", "pw");
    tokens = server->IssueTokens("alice");
    machineId = server->AddMachine("alice", "pc-1");
    TargetRdp(RdpServerMode::Answer);

    state = State::loadState(dir.File("console.json"));
    // Signs the state in with tokens this server issued itself, so requests are accepted until a
    // case expires them or clears the state.
    state->setSession(server->BaseUrl(), tokens.accessToken, tokens.refreshToken, "alice");
    // Captures `this` in a sink the service shares, so World has to outlive the service. Tests
    // declare the World first and the service after it, which destroys them in the right order.
    sink->observe = [this] { return Observe(); };
  }

  // The body runs before the members are destroyed, so the directory is still there to take the
  // file.
  ~World() {
    // Any remote desktop client still running closes itself.
    testing::WriteFile(exitFile, "");
  }

  // What the visitors carry connections to from now on.
  void TargetRdp(RdpServerMode mode, std::string answer = testing::kRdpConnectionConfirm) {
    // Replaces the previous server and publishes the new port through the environment. A process
    // receives its environment when it starts, so this has to be called before Connect to affect
    // that session's visitor.
    auto started = FakeRdpServer::Start(mode, std::move(answer));
    EXPECT_TRUE(started.has_value());
    rdp = std::move(*started);
    env.Set("FAKE_FRPC_VISITOR_TARGET", "127.0.0.1:" + std::to_string(rdp->Port()));
  }

  ConnectOptions Options() const {
    ConnectOptions o;
    o.frpcPath = testing::FakeFrpcPath();
    return o;  // the remote desktop client under its default name
  }

  // Taken from the log the fake client writes, so it lists visitors that have already exited as
  // well.
  std::vector<testing::FakeFrpcStart> VisitorStarts() const {
    return testing::ReadFakeFrpcStarts(frpcLog);
  }
  std::vector<testing::FakeFrpcStart> ClientStarts() const {
    return testing::ReadFakeRdpStarts(rdpLog);
  }
  std::vector<std::string> SessionDirs() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(tmp, ec)) {
      std::string name = entry.path().filename().string();
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (name.rfind("rdp-visitor-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Called from the service's threads through the sink, possibly by two flows at once, and so
  // changes nothing in World.
  Observed Observe() const {
    Observed o;
    auto visitors = VisitorStarts();
    o.visitorStarts = static_cast<int>(visitors.size());
    for (const auto& v : visitors) o.visitorsRunning += platform::ProcessExists(v.pid) ? 1 : 0;
    o.sessionDirs = SessionDirs();
    o.clientStarts = static_cast<int>(ClientStarts().size());
    for (const auto& s : server->Sessions()) o.endedSessions += s.ended ? 1 : 0;
    return o;
  }

  // Declared first and therefore destroyed last, after the directory, the servers and the state.
  EnvGuard env;
  testing::TempDir dir;
  // This path and those below are built from `dir`, which must stay declared above them because
  // members are initialised in order of declaration.
  const std::string tmp = dir.File("tmp");
  const std::string bin = dir.File("bin");
  const std::string frpcLog = dir.File("frpc-starts.log");
  const std::string rdpLog = dir.File("rdp-starts.log");
  const std::string exitFile = dir.File("rdp-exit");
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<FakeRdpServer> rdp;
  testing::TokenPair tokens;
  std::int64_t machineId = 0;
  std::shared_ptr<State> state;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

// One running session as the test finds it while the client runs.
struct Running {
  int visitorPid = 0;
  std::string config;  // native path
  std::string dir;
  int bindPort = 0;
  // Stays 0 until a client whose "/v:" argument names this session's port is found in the log.
  int clientPid = 0;
};

int BindPortOf(const std::string& configText) {
  std::smatch m;
  // The newlines on both sides make the key fill a whole line, so a longer key ending in
  // "bindPort" does not match. A line "bindPort = 13389" yields 13389; a text without such a line
  // yields 0.
  std::regex re("\nbindPort = ([0-9]+)\n");
  return std::regex_search(configText, m, re) ? std::stoi(m[1]) : 0;
}

// The running sessions, by bind port.
std::map<int, Running> RunningSessions(const World& w) {
  std::map<int, Running> out;
  for (const auto& v : w.VisitorStarts()) {
    // A normal start has two arguments, "-c" and the configuration path; the check also guards the
    // access to args[1] below.
    if (v.args.size() != 2) continue;
    Running r;
    r.visitorPid = v.pid;
    r.config = v.args[1];
    r.dir = pathutil::Dir(r.config);
    // The port comes from the file on disk, so this function must be called while the session
    // directories still exist. Tests keep the result for checks made after the tear-down.
    r.bindPort = BindPortOf(testing::ReadFile(r.config));
    // Two visitors with the same port would fall into one entry, which the callers' checks on the
    // map's size would reveal.
    out[r.bindPort] = r;
  }
  for (const auto& c : w.ClientStarts()) {
    for (auto& [port, r] : out) {
      // Compares the whole argument, so port 1338 does not match a client started for 13389.
      if (!c.args.empty() && c.args[0] == "/v:127.0.0.1:" + std::to_string(port)) {
        r.clientPid = c.pid;
      }
    }
  }
  return out;
}

int BindPortFor(const World& w, std::int64_t machineId) {
  // Takes the port from the server's record instead of the configuration file, which lets a test
  // tell which running session belongs to which machine. The first record of the machine wins; 0
  // means there is none.
  for (const auto& s : w.server->Sessions()) {
    if (s.machineId == machineId) return static_cast<int>(s.bindPort);
  }
  return 0;
}

TEST(ConnectService, SessionRunsUntilTheClientExitsAndIsReclaimed) {
  World w;
  const std::string name = "pc-1 办公室";
  auto service = std::make_unique<ConnectService>(w.state, w.sink, w.Options());
  ASSERT_TRUE(service->Connect(w.machineId, name).has_value());
  ASSERT_TRUE(w.sink->WaitFor("connected"));
  // "connected" is told before the client starts, so the client's own log entry needs a separate
  // wait.
  ASSERT_TRUE(testing::Eventually([&] { return w.ClientStarts().size() == 1; }));

  auto sessions = w.server->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const int port = static_cast<int>(sessions[0].bindPort);
  auto running = RunningSessions(w);
  // Must hold before begin() is dereferenced on the next line.
  ASSERT_EQ(running.size(), 1u);
  const Running& r = running.begin()->second;

  // The visitor: "-c" and the configuration path in native form, inside a
  // private directory of its own in the platform's temporary directory.
  auto starts = w.VisitorStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args.size(), 2u);
  EXPECT_EQ(starts[0].args[0], "-c");
  EXPECT_EQ(pathutil::Base(r.config), "visitor.toml");
  EXPECT_TRUE(std::regex_match(pathutil::Base(r.dir), std::regex("rdp-visitor-[0-9]+"))) << r.dir;
  // Compares the directories themselves, not their spelling, since one place can be reached by
  // differently written paths.
  EXPECT_TRUE(fs::equivalent(pathutil::Dir(r.dir), w.tmp));
#ifdef _WIN32
  EXPECT_EQ(r.config.find('/'), std::string::npos) << r.config;
#else
  // The directory is open to its owner alone (0700) and the file below likewise (0600), because
  // the configuration holds the relay token and the machine's secret key.
  EXPECT_EQ(fs::status(r.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(r.config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(platform::ProcessExists(r.visitorPid));

  // Its configuration: the redeemed credentials, a fresh visitor name, and
  // the log beside it written with forward slashes.
  const std::string text = testing::ReadFile(r.config);
  std::smatch m;
  // The visitor name differs from run to run, so it is captured here and put into the expected
  // configuration, which allows the whole text to be compared exactly.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nname = \"(rdp-v-[0-9a-f]{8})\"\n")));
  auto secrets = w.server->Secrets(w.machineId);
  ASSERT_TRUE(secrets.has_value());
  auto relay = w.server->Relay();
  frpcgen::Visitor expected{relay.addr,
                            relay.port,
                            relay.token,
                            m[1],
                            secrets->proxyName,
                            secrets->secretKey,
                            "",
                            port,
                            pathutil::ToSlash(r.dir) + "/visitor.log"};
  // Equality of the full text also catches a setting that was added or left out, not just a wrong
  // value.
  EXPECT_EQ(text, frpcgen::VisitorTOML(expected));
  EXPECT_EQ(expected.logPath.find('\\'), std::string::npos);

  // The client: the default program found on PATH, the tunnel's port and the
  // machine's name as the window's title.
  auto clients = w.ClientStarts();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].args, ClientArgs(port, name));
  // The probe went through the visitor to the RDP server (the readiness
  // check's connection reached it too, without a byte).
  auto reads = w.rdp->FirstReads();
  // The probe's length is passed explicitly, so a zero byte within it would not cut the expected
  // string short.
  EXPECT_EQ(std::count(reads.begin(), reads.end(),
                       std::string(reinterpret_cast<const char*>(kRdpProbe), sizeof kRdpProbe)),
            1);
  // No end-session call may be sent while the client is still running.
  EXPECT_EQ(w.server->RequestsTo("/api/sessions/" + std::to_string(sessions[0].id) + "/end").size(),
            0u);

  // The name ends in the client's process id, for example "rdp-exit.4321", so just that client
  // exits; the plain name used by ~World reaches all of them.
  testing::WriteFile(w.exitFile + "." + std::to_string(clients[0].pid), "");
  ASSERT_TRUE(w.sink->WaitFor("ended"));
  service.reset();  // joins the flow: nothing more can arrive

  auto events = w.sink->Events();
  EXPECT_EQ(Stages(events), kFullSession);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "connect:progress");
    EXPECT_EQ(e.machineId, w.machineId);
    EXPECT_EQ(e.machineName, name);
  }
  // Guards the fixed indexes used below.
  ASSERT_EQ(events.size(), 5u);
  // Compared as text, which pins the alphabetical key order, the number written without quotes and
  // the unescaped Chinese characters.
  EXPECT_EQ(events[0].payload,
            "{\"detail\":\"申请一次性票据…\",\"machineId\":" + std::to_string(w.machineId) +
                ",\"name\":\"pc-1 办公室\",\"stage\":\"ticket\"}");
  const std::vector<std::string> details = {
      "申请一次性票据…", "兑换连接凭据…", "启动 stcp 加密隧道…",
      "已连接;" + kClientName + " 退出后自动回收", "会话已回收"};
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].detail, details[i]);
  // The page names the client it tells of by the connected event's "client".
  EXPECT_EQ(events[3].payload,
            "{\"client\":\"" + kClientName + "\",\"detail\":\"已连接;" + kClientName +
                " 退出后自动回收\",\"machineId\":" + std::to_string(w.machineId) +
                ",\"name\":\"pc-1 办公室\",\"stage\":\"connected\"}");

  // "visitor" before the start; "connected" after the probe, before the
  // client; "ended" after the tear-down and the end-session call.
  EXPECT_EQ(events[2].seen.visitorStarts, 0);
  // The session directory is already there when "visitor" is told, although the visitor process is
  // not.
  EXPECT_EQ(events[2].seen.sessionDirs.size(), 1u);
  EXPECT_EQ(events[3].seen.clientStarts, 0);
  EXPECT_EQ(events[3].seen.visitorsRunning, 1);
  EXPECT_EQ(events[4].seen.visitorsRunning, 0);
  EXPECT_TRUE(events[4].seen.sessionDirs.empty());
  // The server has recorded the end before "ended" is told, so whoever reacts to the event finds
  // the session closed.
  EXPECT_EQ(events[4].seen.endedSessions, 1);

  EXPECT_FALSE(platform::ProcessExists(r.visitorPid));
  EXPECT_FALSE(platform::ProcessExists(clients[0].pid));
  EXPECT_FALSE(fs::exists(r.dir));
  // Three requests, each with the stored access token and nothing renewed.
  auto requests = w.server->Requests();
  // Ticket, redeem and end, in that order; a token renewal would appear as a fourth request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/machines/" + std::to_string(w.machineId) + "/connect-tickets");
  EXPECT_EQ(requests[1].path, "/api/tickets/redeem");
  EXPECT_EQ(requests[2].path, "/api/sessions/" + std::to_string(sessions[0].id) + "/end");
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer " + w.tokens.accessToken);
  }
}

// One way for a connect to fail. The defaults describe a failure after the redeem but before a
// visitor runs, so a case states only what differs. `setup` runs before the service is built and
// may change both the World and the options.
struct FailureCase {
  const char* name;
  std::function<void(World&, ConnectOptions&)> setup;
  std::vector<std::string> stages;  // the last one is "error"
  std::string detail;
  bool detailIsPrefix = false;  // the cause's text follows
  int requests = 2;             // server requests sent: ticket, redeem
  bool redeemed = true;         // the server opened a session
  int visitors = 0;             // visitor processes started
};

TEST(ConnectService, FailuresEndInOneErrorWithNothingLeftRunning) {
  const std::vector<FailureCase> cases = {
      {.name = "signed out",
       .setup = [](World& w, ConnectOptions&) { w.state->clear(); },
       .stages = {"error"},
       .detail = "未登录",
       .requests = 0,
       .redeemed = false},
      {.name = "expired token",
       .setup = [](World& w, ConnectOptions&) { w.server->ExpireAccessTokens(); },
       .stages = {"ticket", "error"},
       .detail = "出票失败: api 401: token expired",
       .requests = 1,
       .redeemed = false},
      {.name = "redeem refused",
       .setup =
           [](World& w, ConnectOptions&) {
             // The server's status and text must reach the user: 410 with "ticket expired" becomes
             // "api 410: ticket expired" after the stage's own prefix.
             w.server->RespondWithError("POST", "/api/tickets/redeem", 410, "ticket expired");
           },
       .stages = {"ticket", "redeem", "error"},
       .detail = "票据兑换失败: api 410: ticket expired",
       .redeemed = false},
      {.name = "no frpc anywhere",
       .setup =
           [](World& w, ConnectOptions& o) {
             // An empty path makes the service search for the program, and PATH is pointed at a
             // directory the test does not create, so an frpc installed on the machine cannot be
             // found.
             o.frpcPath.clear();
             w.env.Set("PATH", w.dir.File("empty"));
           },
       .stages = {"ticket", "redeem", "error"},
       .detail = "未找到 frpc.exe(应与控制台同目录或位于 PATH)"},
      {.name = "no temporary directory",
       .setup =
           [](World& w, ConnectOptions&) {
             // All three must change, or the platform could fall back to one that still works.
             // SessionDirs keeps looking in the original directory.
             for (const char* v : {"TMPDIR", "TMP", "TEMP"}) w.env.Set(v, w.dir.File("missing"));
           },
       .stages = {"ticket", "redeem", "error"},
       .detail = "创建临时目录失败: ",
       .detailIsPrefix = true},
      {.name = "visitor does not start",
       .setup = [](World& w, ConnectOptions& o) { o.frpcPath = w.dir.File("no-such-frpc"); },
       .stages = {"ticket", "redeem", "visitor", "error"},
       .detail = "visitor 启动失败: ",
       .detailIsPrefix = true},
      {.name = "nothing listens",
       .setup =
           [](World& w, ConnectOptions& o) {
             // In this mode the visitor process runs but opens no port, so the wait for the port
             // has to time out. The shorter limit below keeps the case from taking the default
             // five seconds.
             w.env.Set("FAKE_FRPC_MODE", "run");
             o.portWait = 800ms;
           },
       .stages = {"ticket", "redeem", "visitor", "error"},
       .detail = "隧道就绪超时(目标机或 frps 不可达)",
       .visitors = 1},
      {.name = "not an RDP server",
       .setup =
           [](World& w, ConnectOptions&) {
             // The reply starts with "H", which is 0x48, and that is the 48 in the expected
             // detail; a TPKT header starts with 3.
             w.TargetRdp(RdpServerMode::Answer, "HTTP/1.1 400 Bad Request\r\n\r\n");
           },
       .stages = {"ticket", "redeem", "visitor", "error"},
       .detail = "隧道探测失败(代理未注册或目标 RDP 无响应): 响应不是 TPKT(首字节 48)",
       .visitors = 1},
      {.name = "proxy not registered",
       .setup = [](World& w, ConnectOptions&) { w.env.Unset("FAKE_FRPC_VISITOR_TARGET"); },
       .stages = {"ticket", "redeem", "visitor", "error"},
       .detail = "隧道探测失败(代理未注册或目标 RDP 无响应): EOF",
       .visitors = 1},
      {.name = "client does not start",
       .setup = [](World& w, ConnectOptions& o) { o.rdpClient = w.dir.File("no-such-client"); },
       .stages = {"ticket", "redeem", "visitor", "connected", "error"},
       .detail = kClientName + " 启动失败: ",
       .detailIsPrefix = true,
       .visitors = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World for each case keeps its environment, tokens and logs from reaching the next
    // one.
    World w;
    ConnectOptions options = w.Options();
    // Has to come before the service is constructed, which takes the options by value and would
    // not see a later change.
    c.setup(w, options);
    auto service = std::make_unique<ConnectService>(w.state, w.sink, options);
    // Connect succeeds even when signed out: these failures arise in the background task and are
    // told only as an "error" event.
    ASSERT_TRUE(service->Connect(w.machineId, "pc-1").has_value());
    ASSERT_TRUE(w.sink->WaitFor("error"));
    // Joins the flow first, so that an event sent after "error" would be in the list and fail the
    // comparison of stages.
    service.reset();

    auto events = w.sink->Events();
    ASSERT_EQ(Stages(events), c.stages);
    const Event& error = events.back();
    if (c.detailIsPrefix) {
      EXPECT_EQ(error.detail.rfind(c.detail, 0), 0u) << error.detail;
      EXPECT_GT(error.detail.size(), c.detail.size()) << "the cause's text follows";
    } else {
      EXPECT_EQ(error.detail, c.detail);
    }
    EXPECT_EQ(error.machineId, w.machineId);
    EXPECT_EQ(error.machineName, "pc-1");
    // When the error is told, the tunnel is already gone.
    EXPECT_EQ(error.seen.visitorsRunning, 0);
    // Seen at the time of the event, so this proves that the clean-up comes before the report and
    // not merely at some point after it.
    EXPECT_TRUE(error.seen.sessionDirs.empty());
    // A visitor program that cannot start writes no log entry, which is why that case expects 0
    // despite its "visitor" stage.
    EXPECT_EQ(error.seen.visitorStarts, c.visitors);
    EXPECT_EQ(error.seen.clientStarts, 0);
    // A redeemed session stays open on the server; nothing is renewed.
    EXPECT_EQ(static_cast<int>(w.server->Requests().size()), c.requests);
    EXPECT_EQ(w.server->Sessions().size(), c.redeemed ? 1u : 0u);
    EXPECT_EQ(error.seen.endedSessions, 0);
    EXPECT_TRUE(w.SessionDirs().empty());
    auto snap = w.state->snapshot();
    // That case clears the state itself. In the others, the expired token included, a failed
    // connect must leave the stored tokens as they were and the refresh token unused.
    if (std::string(c.name) != "signed out") {
      EXPECT_EQ(snap.token, w.tokens.accessToken);
      EXPECT_EQ(snap.refreshToken, w.tokens.refreshToken);
      EXPECT_TRUE(w.server->IsRefreshTokenUsable(w.tokens.refreshToken));
    }
  }
}

TEST(ConnectService, TwoSessionsEachReclaimOnlyTheirOwn) {
  World w;
  const std::int64_t first = w.machineId;
  const std::int64_t second = w.server->AddMachine("alice", "pc-2");
  auto service = std::make_unique<ConnectService>(w.state, w.sink, w.Options());
  ASSERT_TRUE(service->Connect(first, "pc-1").has_value());
  ASSERT_TRUE(service->Connect(second, "pc-2").has_value());
  ASSERT_TRUE(w.sink->WaitFor("connected", 2));
  ASSERT_TRUE(testing::Eventually([&] { return w.ClientStarts().size() == 2; }));

  auto running = RunningSessions(w);
  ASSERT_EQ(running.size(), 2u);
  // at() throws when the port is missing, which also covers BindPortFor returning 0 for a machine
  // without a session.
  const Running a = running.at(BindPortFor(w, first));
  const Running b = running.at(BindPortFor(w, second));
  ASSERT_NE(a.dir, b.dir);
  EXPECT_NE(BindPortOf(testing::ReadFile(a.config)), BindPortOf(testing::ReadFile(b.config)));
  // With 0 the exit file below would address no client, and the wait for "ended" would run to its
  // limit.
  ASSERT_NE(a.clientPid, 0);
  ASSERT_NE(b.clientPid, 0);

  // The first client exits: only the first tunnel goes.
  testing::WriteFile(w.exitFile + "." + std::to_string(a.clientPid), "");
  ASSERT_TRUE(w.sink->WaitFor(first, "ended"));
  // Needs no polling, because "ended" follows the tear-down.
  EXPECT_FALSE(platform::ProcessExists(a.visitorPid));
  EXPECT_FALSE(fs::exists(a.dir));
  EXPECT_TRUE(platform::ProcessExists(b.visitorPid));
  EXPECT_TRUE(fs::exists(b.config));
  // A real exchange through the tunnel, which shows more than a visitor process that merely still
  // exists.
  EXPECT_TRUE(probeRDP(b.bindPort).has_value()) << "the second tunnel still carries";
  // Exactly one session may be marked ended: the first machine's.
  for (const auto& s : w.server->Sessions()) EXPECT_EQ(s.ended, s.machineId == first);

  testing::WriteFile(w.exitFile + "." + std::to_string(b.clientPid), "");
  ASSERT_TRUE(w.sink->WaitFor(second, "ended"));
  service.reset();
  EXPECT_FALSE(platform::ProcessExists(b.visitorPid));
  EXPECT_FALSE(fs::exists(b.dir));
  EXPECT_EQ(Stages(w.sink->EventsFor(first)), kFullSession);
  EXPECT_EQ(Stages(w.sink->EventsFor(second)), kFullSession);
  for (const auto& s : w.server->Sessions()) EXPECT_TRUE(s.ended);
}

// A port that another program listens on, here an RDP server as another
// session's tunnel would be, fails the connect before a visitor starts, and
// nothing is sent to that program.
TEST(ConnectService, APortAnotherProgramHoldsIsNeverProbed) {
  World w;
  auto other = FakeRdpServer::Start(RdpServerMode::Answer, testing::kRdpConnectionConfirm);
  ASSERT_TRUE(other.has_value());
  const int port = (*other)->Port();
  // Makes the server hand out the port that the other program is already listening on.
  w.server->SetBindPort(port);
  auto service = std::make_unique<ConnectService>(w.state, w.sink, w.Options());
  ASSERT_TRUE(service->Connect(w.machineId, "pc-1").has_value());
  ASSERT_TRUE(w.sink->WaitFor("error"));
  service.reset();

  // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(Stages(w.sink->Events()), (std::vector<std::string>{"ticket", "redeem", "error"}));
  const std::string p = std::to_string(port);
  EXPECT_EQ(w.sink->Events().back().detail,
            "本地端口 " + p +
                " 已被其他程序占用,隧道无法建立。请关闭占用该端口的程序(例如仍在运行的另一个隧道)"
                "后重试(127.0.0.1:" +
                p + " 上已有其他程序在监听)");
  EXPECT_TRUE((*other)->FirstReads().empty());
  // The missing "visitor" stage and this empty log together show that the port is checked before
  // the tunnel is started.
  EXPECT_TRUE(w.VisitorStarts().empty());
  EXPECT_TRUE(w.ClientStarts().empty());
  EXPECT_TRUE(w.SessionDirs().empty());
}

// One session per machine: a second connect is refused at once, with a text
// that says what to do; ending the session closes its client and reclaims it
// as usual, after which the machine may be connected again.
TEST(ConnectService, AMachineInSessionIsNotConnectedTwiceAndCanBeEnded) {
  World w;
  auto service = std::make_unique<ConnectService>(w.state, w.sink, w.Options());
  EXPECT_FALSE(service->EndSession(w.machineId).has_value()) << "no session yet";
  ASSERT_TRUE(service->Connect(w.machineId, "pc-1").has_value());
  ASSERT_TRUE(w.sink->WaitFor("connected"));
  // Waits for the client itself, whose process id is needed to check that EndSession closes it.
  ASSERT_TRUE(testing::Eventually([&] { return w.ClientStarts().size() == 1; }));
  const int client = w.ClientStarts()[0].pid;

  // The refusal comes back as the returned status, and the stage comparison further down shows
  // that it adds no event.
  Status again = service->Connect(w.machineId, "pc-1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "该机器已在会话中:请使用已打开的远程桌面窗口,或先结束会话再连接");
  // Both requests, ticket and redeem, belong to the first connect.
  EXPECT_EQ(w.server->Requests().size(), 2u) << "no ticket for the refused connect";
  EXPECT_EQ(w.VisitorStarts().size(), 1u);

  ASSERT_TRUE(service->EndSession(w.machineId).has_value());
  // EndSession returning does not mean that the session is reclaimed; "ended" tells that.
  ASSERT_TRUE(w.sink->WaitFor("ended"));
  EXPECT_FALSE(platform::ProcessExists(client));
  EXPECT_EQ(Stages(w.sink->Events()), kFullSession);
  EXPECT_TRUE(w.server->Sessions()[0].ended);
  EXPECT_TRUE(w.SessionDirs().empty());

  Status ended = service->EndSession(w.machineId);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Text(), "该机器没有进行中的会话");
  // "ended" is sent by the flow while it is still finishing, so a connect may be refused for a
  // moment longer and is retried. The attempt that succeeds starts a new session, which the
  // service's destructor tears down when the test returns.
  EXPECT_TRUE(testing::Eventually([&] {
    return service->Connect(w.machineId, "pc-1").has_value();
  })) << "connectable again once its flow has ended";
}

// Ends a remote desktop client the service left running.
void EndClient(int pid) {
  testing::KillProcessId(pid);
#ifndef _WIN32
  int status = 0;
  // A killed child keeps its entry in the process table until its parent collects it; the call
  // blocks until the client has really exited.
  waitpid(pid, &status, 0);  // our child: collect it
#endif
}

TEST(ConnectService, ShutdownTearsDownEveryTunnelAndLeavesClientsRunning) {
  World w;
  const std::int64_t second = w.server->AddMachine("alice", "pc-2");
  auto service = std::make_unique<ConnectService>(w.state, w.sink, w.Options());
  ASSERT_TRUE(service->Connect(w.machineId, "pc-1").has_value());
  ASSERT_TRUE(service->Connect(second, "pc-2").has_value());
  ASSERT_TRUE(w.sink->WaitFor("connected", 2));
  ASSERT_TRUE(testing::Eventually([&] { return w.ClientStarts().size() == 2; }));
  // Recorded before the shutdown, which deletes the configuration files this is read from.
  auto running = RunningSessions(w);
  ASSERT_EQ(running.size(), 2u);

  ASSERT_TRUE(service->ServiceShutdown().has_value());
  // Checked straight after the call, so ServiceShutdown has to finish its work before it returns.
  for (const auto& [port, r] : running) {
    EXPECT_FALSE(platform::ProcessExists(r.visitorPid));
    EXPECT_FALSE(fs::exists(r.dir));
    EXPECT_TRUE(platform::ProcessExists(r.clientPid));
  }
  // The clients are still running here, so a destructor that waited for them to exit would overrun
  // the one-second limit.
  auto before = Clock::now();
  service.reset();
  EXPECT_LT(Clock::now() - before, 1s) << "flows stop watching their clients at once";

  for (const auto& [port, r] : running) {
    EXPECT_TRUE(platform::ProcessExists(r.clientPid));
    // The service no longer watches these clients, so the test must end them itself.
    EndClient(r.clientPid);
  }
  // No session was ended, nothing more was told.
  EXPECT_EQ(w.sink->Events().size(), 8u);
  // The eight events are four for each machine, from "ticket" to "connected"; an "ended" or
  // "error" from either flow would make nine.
  EXPECT_EQ(w.sink->Events().back().stage, "connected");
  for (const auto& s : w.server->Sessions()) EXPECT_FALSE(s.ended);
}

TEST(ConnectService, DestructionCutsAPortWaitShort) {
  World w;
  // The visitor runs without opening its port, which holds the flow in the port wait.
  w.env.Set("FAKE_FRPC_MODE", "run");
  ConnectOptions options = w.Options();
  // Far above the two-second limit checked below, so a quick return can only mean that the wait
  // was cut short.
  options.portWait = 60s;
  auto service = std::make_unique<ConnectService>(w.state, w.sink, options);
  ASSERT_TRUE(service->Connect(w.machineId, "pc-1").has_value());
  ASSERT_TRUE(w.sink->WaitFor("visitor"));
  // "visitor" is told before the process starts, so its log entry is awaited before the process id
  // is read.
  ASSERT_TRUE(testing::Eventually([&] { return w.VisitorStarts().size() == 1; }));
  const int visitor = w.VisitorStarts()[0].pid;

  auto before = Clock::now();
  service.reset();
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_FALSE(platform::ProcessExists(visitor));
  EXPECT_TRUE(w.SessionDirs().empty());
  // Being cut off by the destructor is not reported as a failure: no "error" follows.
  EXPECT_EQ(Stages(w.sink->Events()), (std::vector<std::string>{"ticket", "redeem", "visitor"}));
}

}  // namespace
}  // namespace corvane::console
