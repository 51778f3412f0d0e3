// bench_connect: how long a remote session takes to become usable with the
// real frp relay and client on loopback (a benchmark, not a test).
//
// A real frps, the real agent bound to the in-memory management server with
// its real frpc publishing the machine's RDP port (xrdp when installed, else
// an echo service, which answers the RDP request with its own first byte).
// Then ten sessions through the console's ConnectService, timed from Connect
// to the "connected" event (the remote desktop client is `true`, which ends
// at once, so each session is reclaimed before the next), and ten sessions
// made of the same steps timed one by one: ticket, redeem, visitor
// configuration and start, the console's port wait and its RDP probe.
// Prints the medians, the visitor's and the probe's share, and the product's
// time to "connected" beside the visitor's own time to listen (its port
// polled every 2 ms) plus one probe through the tunnel. The agent's own
// figures are scripts/bench-agent's.
//
//   bench_connect [-n 10] [-echo]   (-echo: the echo service even when xrdp is there)

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "common/json/json.hpp"
#include "console/services/connect_service.hpp"
#include "console/services/state.hpp"
#include "console/services/visitor.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/tcp.hpp"
#include "realpeers/peers.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace {

using namespace corvane;
using namespace corvane::realpeers;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When the port first accepts, polled every 2 ms: the visitor's own start-up.
bool FinePortWait(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (platform::TcpConnectable("127.0.0.1", port, std::chrono::milliseconds(100))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// When each "connect:progress" stage of the current session arrived.
class StageClock : public console::EventSink {
 public:
  void Emit(const std::string& name, const std::string& payloadJson) override {
    Result<json::Value> v = json::Parse(payloadJson);
    if (name != "connect:progress" || !v) return;
    std::string stage, detail;
    for (const auto& [key, value] : v->members) {
      if (key == "stage") stage = value.text;
      if (key == "detail") detail = value.text;
    }
    std::lock_guard lock(mu_);
    at_[stage] = Clock::now();
    if (stage == "error") error_ = detail;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    at_.clear();
  }
  // Waits for "ended" or "error"; the error's detail, or empty.
  std::string WaitDone() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return at_.count("ended") || at_.count("error"); })) {
      return "no end within 30 s";
    }
    return at_.count("error") ? error_ : "";
  }
  Clock::time_point At(const std::string& stage) {
    std::lock_guard lock(mu_);
    return at_[stage];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> at_;
  std::string error_;
};

struct Sample {
  double ticket = 0, redeem = 0, visitorStart = 0, portWait = 0, probe = 0, total = 0;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_connect: %s\n", what.c_str());
  return 1;
}

int Run(int runs, bool forceEcho) {
  std::string why;
  std::optional<FrpPrograms> frp = FindFrp(why);
  if (!frp) return Fail(why);
  testing::TempDir root;
  const std::string token = "bench-relay-token";
  Result<std::unique_ptr<Frps>> frps = Frps::Start(*frp, root.Str(), token);
  if (!frps) return Fail(frps.error().Text());

  // The machine's RDP server.
  std::unique_ptr<Xrdp> xrdp;
  std::unique_ptr<EchoServer> echo;
  int rdpPort = 0;
  std::string rdpName;
  (void)platform::MkdirAll(root.File("xrdp"));
  Result<std::unique_ptr<Xrdp>> x =
      forceEcho ? Result<std::unique_ptr<Xrdp>>(std::unexpected(Error("-echo")))
                : Xrdp::Start(root.File("xrdp"));
  if (x) {
    xrdp = std::move(*x);
    rdpPort = xrdp->Port();
    rdpName = "xrdp on port " + std::to_string(rdpPort);
  } else {
    echo = EchoServer::Start().value();
    rdpPort = echo->Port();
    rdpName = "an echo service (" + x.error().Text() + ")";
  }

  auto server = testing::FakeServer::Start().value();
  server->AddAccount("bench", "bench-password");
  server->SetRelay({"127.0.0.1", (*frps)->Port(), token});
  server->SetRdpPort(rdpPort);
  const std::string jwt = server->IssueTokens("bench").accessToken;

  Result<std::unique_ptr<AgentProcess>> agent =
      AgentProcess::Start(AGENT_PATH, server->BaseUrl(), root.File("agent-data"), frp->frpc,
                          std::chrono::seconds(30), rdpPort);
  if (!agent) return Fail(agent.error().Text());
  Result<types::IPCStatus> bound = (*agent)->Bind(jwt, "bench-pc");
  if (!bound) return Fail("bind: " + bound.error().Text());
  if (!testing::Eventually(
          [&] { return (*agent)->FrpcLog().find("start proxy success") != std::string::npos; },
          std::chrono::seconds(15))) {
    return Fail("the agent's frpc did not publish the proxy: " + (*agent)->FrpcLog());
  }

  // Sessions through the console's ConnectService.
  auto state = console::State::loadState(root.File("console.json"));
  state->setSession(server->BaseUrl(), jwt, "", "bench");
  auto clock = std::make_shared<StageClock>();
  std::vector<double> toConnected, visitorToConnected;
  {
    console::ConnectOptions opts;
    opts.frpcPath = frp->frpc;
    opts.rdpClient = "true";
    console::ConnectService service(state, clock, opts);
    for (int i = 0; i < runs; ++i) {
      clock->Reset();
      const auto t0 = Clock::now();
      (void)service.Connect(bound->machineId, "bench-pc");
      if (std::string err = clock->WaitDone(); !err.empty()) return Fail("session: " + err);
      toConnected.push_back(Ms(clock->At("connected") - t0));
      visitorToConnected.push_back(Ms(clock->At("connected") - clock->At("visitor")));
    }
  }

  apiclient::Client api = apiclient::New(server->BaseUrl());
  api.Token = jwt;
  std::vector<Sample> samples;
  std::vector<double> visitorReady, direct;
  for (int i = 0; i < runs; ++i) {
    Sample s;
    const auto t0 = Clock::now();
    Result<types::TicketResponse> ticket = api.CreateTicket(bound->machineId);
    if (!ticket) return Fail("ticket: " + ticket.error().Text());
    const auto t1 = Clock::now();
    Result<types::RedeemResponse> r = api.RedeemTicket(ticket->code);
    if (!r) return Fail("redeem: " + r.error().Text());
    const auto t2 = Clock::now();
    const std::string dir = root.File("rdp-visitor-" + std::to_string(i));
    (void)platform::MkdirAll(dir);
    frpcgen::Visitor v{
        r->frpsAddr,         r->frpsPort,  r->frpsToken, "rdp-v-bench" + std::to_string(i),
        r->serverName,       r->secretKey, "",           r->bindPort,
        dir + "/visitor.log"};
    testing::WriteFile(dir + "/visitor.toml", frpcgen::VisitorTOML(v));
    Result<Child> visitor = StartFrpc(*frp, dir + "/visitor.toml");
    if (!visitor) return Fail("visitor: " + visitor.error().Text());
    const auto t3 = Clock::now();
    if (!console::waitPortReady(static_cast<int>(r->bindPort), std::chrono::seconds(5))) {
      return Fail("the visitor's port did not open: " + testing::ReadFile(dir + "/visitor.log"));
    }
    const auto t4 = Clock::now();
    if (Status probed = console::probeRDP(static_cast<int>(r->bindPort)); !probed) {
      return Fail("probe: " + probed.error().Text());
    }
    const auto t5 = Clock::now();
    s = {Ms(t1 - t0), Ms(t2 - t1), Ms(t3 - t2), Ms(t4 - t3), Ms(t5 - t4), Ms(t5 - t0)};
    samples.push_back(s);
    visitor->Kill();
    (void)platform::RemoveTree(dir);
    (void)api.EndSession(r->sessionId);

    // The same visitor start once more, its port polled finely: how long
    // frpc itself needs before it listens.
    Result<types::TicketResponse> t2nd = api.CreateTicket(bound->machineId);
    Result<types::RedeemResponse> r2 =
        t2nd ? api.RedeemTicket(t2nd->code)
             : Result<types::RedeemResponse>(std::unexpected(t2nd.error()));
    if (!r2) return Fail("redeem: " + r2.error().Text());
    (void)platform::MkdirAll(dir);
    v.bindPort = r2->bindPort;
    testing::WriteFile(dir + "/visitor.toml", frpcgen::VisitorTOML(v));
    const auto f0 = Clock::now();
    Result<Child> fine = StartFrpc(*frp, dir + "/visitor.toml");
    if (!fine || !FinePortWait(static_cast<int>(r2->bindPort), std::chrono::seconds(5))) {
      return Fail("the visitor's port did not open");
    }
    visitorReady.push_back(Ms(Clock::now() - f0));
    // The probe straight to the RDP server, without the tunnel.
    const auto d0 = Clock::now();
    (void)console::probeRDP(rdpPort);
    direct.push_back(Ms(Clock::now() - d0));
    fine->Kill();
    (void)platform::RemoveTree(dir);
    (void)api.EndSession(r2->sessionId);
  }

  auto column = [&](double Sample::*field) {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.*field);
    return Median(v);
  };
  const double total = column(&Sample::total);
  const double visitor = column(&Sample::visitorStart) + column(&Sample::portWait);
  const double probe = column(&Sample::probe);
  std::printf("RDP server: %s; frp %s; %d sessions each\n", rdpName.c_str(), "0.65.0", runs);
  std::printf(
      "ConnectService.Connect to \"connected\" (median): %.1f ms; \"visitor\" to "
      "\"connected\" (visitor start, port wait, probe): %.1f ms = %.0f %%\n",
      Median(toConnected), Median(visitorToConnected),
      100 * Median(visitorToConnected) / Median(toConnected));
  std::printf("the same steps timed one by one:\n");
  std::printf("  ticket request to RDP answer (median): %.1f ms\n", total);
  std::printf(
      "  ticket %.1f ms, redeem %.1f ms, visitor start %.1f ms, port wait %.1f ms, "
      "probe %.1f ms (medians)\n",
      column(&Sample::ticket), column(&Sample::redeem), column(&Sample::visitorStart),
      column(&Sample::portWait), probe);
  std::printf("  visitor share (start + port wait): %.0f %%; probe share: %.0f %%\n",
              100 * visitor / total, 100 * probe / total);
  std::printf("visitor listening after its start, polled every 2 ms (median): %.1f ms\n",
              Median(visitorReady));
  std::printf("probe straight to the RDP server, no tunnel (median): %.1f ms\n", Median(direct));

  // The product beside what it cannot go below: the visitor's own time to
  // listen and one probe through the tunnel.
  const double product = Median(toConnected);
  const double floor = Median(visitorReady) + probe;
  std::printf("\n%-58s %9.1f ms\n", "product: ConnectService.Connect to \"connected\"", product);
  std::printf("%-58s %9.1f ms\n", "reference: visitor listening + one probe through the tunnel",
              floor);
  std::printf("%-58s %9.1f ms  (goal <= 20 ms: %s)\n", "difference", product - floor,
              product - floor <= 20 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  bool forceEcho = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "-echo") == 0) {
      forceEcho = true;
    } else {
      std::fprintf(stderr, "usage: bench_connect [-n runs] [-echo]\n");
      return 2;
    }
  }
  return Run(runs, forceEcho);
}
