// bench_agent: what the agent costs the machine it lives on (a benchmark, not
// a test), each figure beside a reference from the same run.
//
// A real frps, the real agent bound over https to the in-memory management
// server with a 30 s heartbeat, its real frpc publishing the machine's RDP port
// (xrdp when installed, else an echo service). The https server is a TLS front
// of the benchmark's own (OpenSSL, TLS 1.2 and 1.3, a certificate chain made
// for the run that the agent trusts through SSL_CERT_FILE) passing each
// request on to the in-memory server. Then:
//   - memory of the bound, idle agent and of its frpc from
//     /proc/PID/smaps_rollup: resident, proportional (PSS) and private, medians
//     of samples a second apart, both programs started from a cold page cache
//     as after a reboot; and how much of the agent's resident memory is shared
//     library pages other processes map too;
//   - the shared libraries the agent maps;
//   - over one idle minute, the agent's context switches (all threads, from
//     the kernel's counters) beside its frpc's, its CPU time and the
//     heartbeats it sent;
//   - CPU per heartbeat over https (a heartbeat every second, -beats N of
//     them): with the front resuming TLS sessions, and with a front that
//     refuses resumption so every heartbeat pays a full handshake; with
//     -before PATH the same two for another agent program (an earlier build);
//   - resident memory after a warm-up of bind/unbind cycles and after many
//     more (-cycles N, default 1000).
//
//   bench_agent [-idle SECONDS] [-cycles N] [-beats N] [-before AGENT]

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/ipc.hpp"
#include "platform/files/fs.hpp"
#include "platform/session/env.hpp"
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

// Memory of a process in MiB, as /proc/PID/smaps_rollup counts it: resident
// pages, each shared page divided among the processes that map it (PSS), and
// the pages no other process maps (clean and dirty).
struct Memory {
  double resident = 0, proportional = 0, priv = 0;
};

Memory ReadMemory(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::map<std::string, double> kib;
  std::string name;
  double value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> name >> value >> unit && name.ends_with(':')) kib[name] = value;
  }
  return {kib["Rss:"] / 1024, kib["Pss:"] / 1024,
          (kib["Private_Clean:"] + kib["Private_Dirty:"]) / 1024};
}

Memory MedianMemory(int pid, int samples) {
  std::vector<double> rss, pss, priv;
  for (int i = 0; i < samples; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    const Memory m = ReadMemory(pid);
    rss.push_back(m.resident);
    pss.push_back(m.proportional);
    priv.push_back(m.priv);
  }
  return {Median(rss), Median(pss), Median(priv)};
}

// Resident and shared (mapped by another process too) MiB of the process's
// mappings of each shared library, by file name, from /proc/PID/smaps.
std::map<std::string, std::pair<double, double>> LibraryPages(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<double, double>> libs;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(" ") < line.find(':')) {
      const size_t slash = line.find('/');
      current = slash == std::string::npos ? "" : fs::path(line.substr(slash)).filename().string();
      if (current.find(".so") == std::string::npos) current.clear();
      continue;
    }
    if (current.empty()) continue;
    std::istringstream fields(line);
    std::string name;
    double kib = 0;
    if (!(fields >> name >> kib)) continue;
    if (name == "Rss:") libs[current].first += kib / 1024;
    if (name == "Shared_Clean:" || name == "Shared_Dirty:") libs[current].second += kib / 1024;
  }
  return libs;
}

// A TLS server in front of the in-memory management server, as a reverse
// proxy stands before a real one: OpenSSL with the run's certificate chain,
// each connection's one request passed on over plain HTTP and the answer
// sent back, one connection after another. It counts full and resumed
// handshakes. With resumption off it keeps no session and hands out no
// ticket: every handshake is a full one.
class TlsFront {
 public:
  static Result<std::unique_ptr<TlsFront>> Start(int backend, const std::string& chainFile,
                                                 const std::string& keyFile, bool resumption) {
    auto f = std::unique_ptr<TlsFront>(new TlsFront());
    f->backend_ = backend;
    f->ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(f->ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(f->ctx_, chainFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(f->ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return corvane::Fail("TLS front: cannot use " + chainFile + " and " + keyFile);
    }
    if (!resumption) {
      SSL_CTX_set_options(f->ctx_, SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(f->ctx_, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_num_tickets(f->ctx_, 0);
    }
    f->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(f->listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(f->listener_, 16) != 0 ||
        ::getsockname(f->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return corvane::Fail(std::string("TLS front: ") + std::strerror(errno));
    }
    f->port_ = ntohs(addr.sin_port);
    f->acceptor_ = std::thread([self = f.get()] { self->Accept(); });
    return f;
  }
  ~TlsFront() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  int Full() const { return full_; }
  int Resumed() const { return resumed_; }

 private:
  TlsFront() = default;

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A peer that stalls cannot hold up the next one for long.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      Serve(fd);
    }
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      (SSL_session_reused(ssl) ? resumed_ : full_)++;
      const std::string answer = Pass(ReadRequest(ssl));
      if (!answer.empty()) SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  }

  // The request head and as much body as its Content-Length names.
  static std::string ReadRequest(SSL* ssl) {
    std::string request;
    char buf[16384];
    size_t need = std::string::npos;
    while (request.size() < need) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos || need != std::string::npos) continue;
      std::string head = request.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t field = head.find("\r\ncontent-length:");
      need =
          end + 4 +
          (field == std::string::npos ? 0 : std::strtoull(head.c_str() + field + 17, nullptr, 10));
    }
    return request;
  }

  // The backend's whole answer to the request (it closes after answering).
  std::string Pass(const std::string& request) const {
    if (request.empty()) return "";
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_));
    std::string answer;
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(up, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::read(up, buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(up);
    return answer;
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  int backend_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> full_{0}, resumed_{0};
  std::thread acceptor_;
};

// A certificate chain for localhost and 127.0.0.1 issued by a root of the
// run (ECDSA P-256, as a current public authority issues), made with the
// openssl program; the agents trust the root through SSL_CERT_FILE.
Status MakeCertificates(const std::string& dir) {
  testing::WriteFile(dir + "/server.ext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                     "extendedKeyUsage=serverAuth\n"
                     "basicConstraints=critical,CA:FALSE\n");
  testing::WriteFile(
      dir + "/make.sh",
      "set -e\n"
      "cd \"$(dirname \"$0\")\"\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj '/CN=Corvane Bench Root' -keyout root.key -out root.pem "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "-keyout server.key -out server.csr\n"
      "openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -set_serial 2 -days 2 "
      "-extfile server.ext -out server.pem\n"
      "cat server.pem root.pem >chain.pem\n");
  const std::string log = dir + "/openssl.log";
  if (std::system(("sh '" + dir + "/make.sh' >'" + log + "' 2>&1").c_str()) != 0) {
    return corvane::Fail("openssl could not make the certificates: " + testing::ReadFile(log));
  }
  return {};
}

struct Setup {
  testing::TempDir root;
  FrpPrograms frp;
  std::unique_ptr<Frps> frps;
  std::unique_ptr<Xrdp> xrdp;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<testing::FakeServer> server;
  std::string chain, key;  // the TLS front's certificate chain and key
  std::unique_ptr<TlsFront> front;
  std::unique_ptr<AgentProcess> agent;
  std::string jwt, rdpName;
  int rdpPort = 0;
};

std::string HttpsUrl(const TlsFront& front) {
  return "https://localhost:" + std::to_string(front.Port());
}

Status Start(Setup& s) {
  std::string why;
  std::optional<FrpPrograms> frp = FindFrp(why);
  if (!frp) return corvane::Fail(why);
  s.frp = *frp;
  const std::string token = "bench-relay-token";
  StartCold(AGENT_PATH);
  StartCold(frp->frpc);
  Result<std::unique_ptr<Frps>> frps = Frps::Start(*frp, s.root.Str(), token);
  if (!frps) return corvane::Fail(frps.error());
  s.frps = std::move(*frps);
  (void)platform::MkdirAll(s.root.File("xrdp"));
  if (Result<std::unique_ptr<Xrdp>> x = Xrdp::Start(s.root.File("xrdp")); x) {
    s.xrdp = std::move(*x);
    s.rdpPort = s.xrdp->Port();
    s.rdpName = "xrdp";
  } else {
    s.echo = EchoServer::Start().value();
    s.rdpPort = s.echo->Port();
    s.rdpName = "an echo service (" + x.error().Text() + ")";
  }
  s.server = testing::FakeServer::Start().value();
  s.server->AddAccount("bench", "bench-password");
  s.server->SetRelay({"127.0.0.1", s.frps->Port(), token});
  s.server->SetRdpPort(s.rdpPort);
  s.jwt = s.server->IssueTokens("bench").accessToken;

  const std::string tls = s.root.File("tls");
  (void)platform::MkdirAll(tls + "/no-certificates");
  if (Status st = MakeCertificates(tls); !st) return st;
  s.chain = tls + "/chain.pem";
  s.key = tls + "/server.key";
  // The agents trust the run's root, and only it.
  platform::SetEnv("SSL_CERT_FILE", tls + "/root.pem");
  platform::SetEnv("SSL_CERT_DIR", tls + "/no-certificates");
  Result<std::unique_ptr<TlsFront>> front = TlsFront::Start(s.server->Port(), s.chain, s.key, true);
  if (!front) return corvane::Fail(front.error());
  s.front = std::move(*front);

  Result<std::unique_ptr<AgentProcess>> agent = AgentProcess::Start(
      AGENT_PATH, HttpsUrl(*s.front), s.root.File("agent-data"), s.frp.frpc, 30s, s.rdpPort);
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

// CPU of an agent program per heartbeat: an agent of its own, bound, beating
// every second over https behind a front that resumes sessions or refuses
// to, or over plain http straight to the server (the reference); its CPU
// time over `beats` heartbeats after the first two.
enum class Transport { HttpsResumed, HttpsFull, Http };

struct BeatCost {
  double msPerBeat = 0;
  int full = 0, resumed = 0;  // handshakes at the front in the window
  Memory memory;              // after the heartbeats
};

Result<BeatCost> MeasureBeats(Setup& s, const std::string& agentPath, Transport transport,
                              int beats, const std::string& name) {
  Result<std::unique_ptr<TlsFront>> front =
      TlsFront::Start(s.server->Port(), s.chain, s.key, transport == Transport::HttpsResumed);
  if (!front) return std::unexpected(front.error());
  const std::string url = transport == Transport::Http ? s.server->BaseUrl() : HttpsUrl(**front);
  Result<std::unique_ptr<AgentProcess>> agent =
      AgentProcess::Start(agentPath, url, s.root.File(name), s.frp.frpc, 1s, s.rdpPort);
  if (!agent) return std::unexpected(agent.error());
  if (Status st = BindAndPublish(**agent, s.jwt); !st) return std::unexpected(st.error());
  auto count = [&] { return s.server->RequestsTo("/api/agent/heartbeat").size(); };
  const size_t first = count();
  if (!testing::Eventually([&] { return count() >= first + 2; }, 15s)) {
    return corvane::Fail(name + ": no heartbeats: " + (*agent)->Output());
  }
  const size_t start = count();
  const double cpu0 = CpuMs((*agent)->Pid());
  const int full0 = (*front)->Full(), resumed0 = (*front)->Resumed();
  if (!testing::Eventually([&] { return count() >= start + static_cast<size_t>(beats); },
                           std::chrono::seconds(beats * 3 + 10))) {
    return corvane::Fail(name + ": the heartbeats stopped: " + (*agent)->Output());
  }
  std::this_thread::sleep_for(200ms);  // the last one's answer read and its connection closed
  const double cpu = CpuMs((*agent)->Pid()) - cpu0;
  const auto counted = static_cast<double>(count() - start);
  return BeatCost{cpu / counted, (*front)->Full() - full0, (*front)->Resumed() - resumed0,
                  MedianMemory((*agent)->Pid(), 3)};
}

int Run(int idleSeconds, int cycles, int beatsMeasured, const std::string& before) {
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

  std::printf("the bound, idle agent over https (heartbeat 30 s, RDP: %s), pid %d, %d threads\n\n",
              s.rdpName.c_str(), pid, Threads(pid));
  std::printf("%-44s %-22s %-28s %s\n", "figure", "agent", "reference", "goal");
  const Memory mine = MedianMemory(pid, 5);
  const Memory its = MedianMemory(frpc, 5);
  const double ratio = mine.resident / its.resident;
  Row("resident memory (median of 5 samples)", Fmt("%.2f MiB", mine.resident),
      Fmt("its frpc %.2f MiB", its.resident),
      mine.resident <= 6.0 ? "<= 6 MiB: met" : "<= 6 MiB: MISSED");
  Row("proportional memory (PSS)", Fmt("%.2f MiB", mine.proportional),
      Fmt("its frpc %.2f MiB", its.proportional), "");
  Row("private memory", Fmt("%.2f MiB", mine.priv), Fmt("its frpc %.2f MiB", its.priv),
      mine.priv <= 1.0 ? "<= 1 MiB: met" : "<= 1 MiB: MISSED");
  Row("agent / frpc, resident", Fmt("%.3f", ratio), "",
      ratio <= 0.4 ? "<= 0.4: met" : "<= 0.4: MISSED");
  // Library pages count as shared when another process maps them too: libc
  // everywhere, OpenSSL here also in this benchmark's own TLS front.
  std::string shared;
  for (const auto& [lib, pages] : LibraryPages(pid)) {
    shared += (shared.empty() ? "" : ", ") + lib + Fmt(" %.2f", pages.first) +
              Fmt(" (%.2f shared)", pages.second);
  }
  std::printf("\nresident library pages, MiB: %s\n\n", shared.c_str());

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
  Row("TLS handshakes at the server, full / resumed",
      Fmt("%.0f", s.front->Full()) + Fmt(" / %.0f", s.front->Resumed()), "since the agent started",
      "");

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
  if (beatsMeasured > 0) {
    // Each agent alone: none shares its program's pages with another.
    s.agent.reset();
    std::printf(
        "\nCPU per heartbeat, %d heartbeats a second apart, each agent alone with its own "
        "frpc\n",
        beatsMeasured);
    std::printf("%-44s %-22s %-28s %s\n", "agent program, server", "CPU per heartbeat",
                "handshakes full / resumed", "resident / PSS / private");
    struct Measured {
      std::string label, path;
      Transport transport;
    };
    std::vector<Measured> runs = {
        {"this agent, http (reference)", AGENT_PATH, Transport::Http},
        {"this agent, https, sessions resumed", AGENT_PATH, Transport::HttpsResumed},
        {"this agent, https, resumption refused", AGENT_PATH, Transport::HttpsFull}};
    if (!before.empty()) {
      runs.push_back({"-before agent, http (reference)", before, Transport::Http});
      runs.push_back({"-before agent, https, sessions resumed", before, Transport::HttpsResumed});
      runs.push_back({"-before agent, https, resumption refused", before, Transport::HttpsFull});
    }
    int n = 0;
    for (const Measured& r : runs) {
      Result<BeatCost> cost =
          MeasureBeats(s, r.path, r.transport, beatsMeasured, "beats-" + std::to_string(n++));
      if (!cost) return Fail(cost.error().Text());
      Row(r.label.c_str(), Fmt("%.2f ms", cost->msPerBeat),
          std::to_string(cost->full) + " / " + std::to_string(cost->resumed),
          Fmt("%.2f", cost->memory.resident) + Fmt(" / %.2f", cost->memory.proportional) +
              Fmt(" / %.2f MiB", cost->memory.priv));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 60, cycles = 1000, beats = 30;
  std::string before;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-idle") == 0) idle = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-cycles") == 0) cycles = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-beats") == 0) beats = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-before") == 0) before = argv[i + 1];
  }
  return Run(idle, cycles, beats, before);
}
