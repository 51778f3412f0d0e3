// bench_agent: what the agent costs the machine it lives on (a benchmark, not
// a test), each figure beside a reference from the same run.
//
// A real frps, the real agent bound to the in-memory management server with a
// 30 s heartbeat, its real frpc publishing the machine's RDP port (xrdp when
// installed, else an echo service). Then:
//   - resident memory of the bound, idle agent and of its frpc (medians of
//     samples a second apart; both programs started from a cold page cache,
//     as after a reboot) and their ratio;
//   - the shared libraries the agent maps;
//   - over one idle minute, the agent's context switches (all threads, from
//     the kernel's counters) beside its frpc's, its CPU time and the
//     heartbeats it sent;
//   - resident memory after a warm-up of bind/unbind cycles and after many
//     more (-cycles N, default 1000).
//
//   bench_agent [-idle SECONDS] [-cycles N]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/ipc.hpp"
#include "platform/files/fs.hpp"
#include "realpeers/peers.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"

namespace {

using namespace corvane;
using namespace corvane::realpeers;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_agent: %s\n", what.c_str());
  return 1;
}

// Voluntary and involuntary context switches of every thread of a process.
std::int64_t ContextSwitches(int pid) {
  std::int64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

int Threads(int pid) {
  std::error_code ec;
  int n = 0;
  for ([[maybe_unused]] const auto& t :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++n;
  }
  return n;
}

// CPU time of every thread of a process, in milliseconds (the scheduler's
// nanosecond count, not clock ticks).
double CpuMs(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0;
    if (in >> onCpu) ns += onCpu;
  }
  return ns / 1e6;
}

// Drops a program's pages from the page cache, so it starts as after a
// reboot: read from disk, in the kernel's usual read-ahead pieces. A program
// that the linker has just written sits in the cache in large pieces, and a
// process that touches one byte of such a piece has all of it resident.
void StartCold(const std::string& program) {
  int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

std::set<std::string> SharedLibraries(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(in, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(fs::path(path).filename().string());
  }
  return libs;
}

double MedianResidentMiB(int pid, int samples) {
  std::vector<double> v;
  for (int i = 0; i < samples; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    v.push_back(static_cast<double>(ResidentKiB(pid)) / 1024.0);
  }
  return Median(v);
}

struct Setup {
  testing::TempDir root;
  std::unique_ptr<Frps> frps;
  std::unique_ptr<Xrdp> xrdp;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<testing::FakeServer> server;
  std::unique_ptr<AgentProcess> agent;
  std::string jwt, rdpName;
};

Status Start(Setup& s) {
  std::string why;
  std::optional<FrpPrograms> frp = FindFrp(why);
  if (!frp) return corvane::Fail(why);
  const std::string token = "bench-relay-token";
  StartCold(AGENT_PATH);
  StartCold(frp->frpc);
  Result<std::unique_ptr<Frps>> frps = Frps::Start(*frp, s.root.Str(), token);
  if (!frps) return corvane::Fail(frps.error());
  s.frps = std::move(*frps);
  (void)platform::MkdirAll(s.root.File("xrdp"));
  int rdpPort = 0;
  if (Result<std::unique_ptr<Xrdp>> x = Xrdp::Start(s.root.File("xrdp")); x) {
    s.xrdp = std::move(*x);
    rdpPort = s.xrdp->Port();
    s.rdpName = "xrdp";
  } else {
    s.echo = EchoServer::Start().value();
    rdpPort = s.echo->Port();
    s.rdpName = "an echo service (" + x.error().Text() + ")";
  }
  s.server = testing::FakeServer::Start().value();
  s.server->AddAccount("bench", "bench-password");
  s.server->SetRelay({"127.0.0.1", s.frps->Port(), token});
  s.server->SetRdpPort(rdpPort);
  s.jwt = s.server->IssueTokens("bench").accessToken;
  Result<std::unique_ptr<AgentProcess>> agent = AgentProcess::Start(
      AGENT_PATH, s.server->BaseUrl(), s.root.File("agent-data"), frp->frpc, 30s, rdpPort);
  if (!agent) return corvane::Fail(agent.error());
  s.agent = std::move(*agent);
  return {};
}

// Binds and waits until the frpc publishes the machine's port.
Status BindAndPublish(AgentProcess& agent, const std::string& jwt) {
  Result<types::IPCStatus> bound = agent.Bind(jwt, "bench-pc");
  if (!bound) return corvane::Fail("bind: " + bound.error().Text());
  if (!testing::Eventually([&] { return agent.FrpcPids().size() == 1; }, 15s)) {
    return corvane::Fail("the agent's frpc did not start");
  }
  return {};
}

Status Unbind(AgentProcess& agent) {
  Result<ipc::Client> c = ipc::Client::Dial(agent.DataDir());
  if (!c) return corvane::Fail(c.error());
  return c->Unbind();
}

void Row(const char* what, const std::string& value, const std::string& reference,
         const std::string& verdict) {
  std::printf("%-44s %-22s %-28s %s\n", what, value.c_str(), reference.c_str(), verdict.c_str());
}

std::string Fmt(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

int Run(int idleSeconds, int cycles) {
  Setup s;
  if (Status st = Start(s); !st) return Fail(st.error().Text());
  AgentProcess& agent = *s.agent;
  if (Status st = BindAndPublish(agent, s.jwt); !st) return Fail(st.error().Text());
  if (!testing::Eventually(
          [&] { return agent.FrpcLog().find("start proxy success") != std::string::npos; }, 15s)) {
    return Fail("the agent's frpc did not publish the proxy: " + agent.FrpcLog());
  }
  std::this_thread::sleep_for(3s);  // settled: first heartbeat and RDP check done
  const int pid = agent.Pid();
  const int frpc = agent.FrpcPids().front();

  std::printf("the bound, idle agent (heartbeat 30 s, RDP: %s), pid %d, %d threads\n\n",
              s.rdpName.c_str(), pid, Threads(pid));
  std::printf("%-44s %-22s %-28s %s\n", "figure", "agent", "reference", "goal");
  const double agentMiB = MedianResidentMiB(pid, 5);
  const double frpcMiB = MedianResidentMiB(frpc, 5);
  const double ratio = agentMiB / frpcMiB;
  Row("resident memory (median of 5 samples)", Fmt("%.2f MiB", agentMiB),
      Fmt("its frpc %.2f MiB", frpcMiB), agentMiB <= 4.0 ? "<= 4 MiB: met" : "<= 4 MiB: MISSED");
  Row("agent / frpc", Fmt("%.3f", ratio), "", ratio <= 0.25 ? "<= 0.25: met" : "<= 0.25: MISSED");

  const auto beatsBefore = s.server->RequestsTo("/api/agent/heartbeat").size();
  const std::int64_t ctxAgent0 = ContextSwitches(pid), ctxFrpc0 = ContextSwitches(frpc);
  const double cpu0 = CpuMs(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double perMinute = 60.0 / idleSeconds;
  const double agentCtx = static_cast<double>(ContextSwitches(pid) - ctxAgent0) * perMinute;
  const double frpcCtx = static_cast<double>(ContextSwitches(frpc) - ctxFrpc0) * perMinute;
  const double cpu = CpuMs(pid) - cpu0;
  const auto beats = s.server->RequestsTo("/api/agent/heartbeat").size() - beatsBefore;
  Row("context switches per idle minute", Fmt("%.0f", agentCtx), Fmt("its frpc %.0f", frpcCtx),
      agentCtx <= 10 ? "<= 10: met" : "<= 10: MISSED");
  Row("heartbeats in the idle window", std::to_string(beats),
      Fmt("window %.0f s", static_cast<double>(idleSeconds)), "");
  Row("CPU in the idle window", Fmt("%.1f ms", cpu),
      beats > 0 ? Fmt("%.1f ms per heartbeat", cpu / static_cast<double>(beats)) : "", "");

  const std::set<std::string> libs = SharedLibraries(pid);
  std::string names;
  for (const std::string& l : libs) names += (names.empty() ? "" : ", ") + l;
  std::printf("\nshared libraries mapped: %zu (%s)\n", libs.size(), names.c_str());

  if (cycles > 0) {
    const int warmup = std::max(20, cycles / 20);
    auto cycle = [&](int count) -> Status {
      for (int i = 0; i < count; ++i) {
        if (Status st = Unbind(agent); !st) return corvane::Fail("unbind: " + st.error().Text());
        if (Status st = BindAndPublish(agent, s.jwt); !st) return st;
      }
      std::this_thread::sleep_for(1s);
      return {};
    };
    if (Status st = cycle(warmup); !st) return Fail(st.error().Text());
    const double before = static_cast<double>(ResidentKiB(pid)) / 1024.0;
    if (Status st = cycle(cycles); !st) return Fail(st.error().Text());
    const double after = static_cast<double>(ResidentKiB(pid)) / 1024.0;
    std::printf("\n");
    Row(("resident memory over " + std::to_string(cycles) + " bind/unbind cycles").c_str(),
        Fmt("%.2f", before) + Fmt(" -> %.2f MiB", after),
        "after " + std::to_string(warmup) + " warm-up cycles",
        after - before < 2.0 ? "growth < 2 MiB: met" : "growth < 2 MiB: MISSED");
    Row("growth", Fmt("%.2f MiB", after - before), "threads " + std::to_string(Threads(pid)), "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 60, cycles = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-idle") == 0) idle = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-cycles") == 0) cycles = std::max(0, std::atoi(argv[i + 1]));
  }
  return Run(idle, cycles);
}
