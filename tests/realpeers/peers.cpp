/*
 * Starts the programs the tests run against (frps, frpc, the agent, xrdp, Xvfb) and supplies an
 * in-process echo server, socket probes and a /proc search. A start function writes what
 * configuration its program needs, launches it through StartChild with its output sent to a file,
 * and for the servers, the agent and Xvfb waits until it can be used, so a returned object is
 * ready. The process handle is stored before that wait, so a failed start destroys the half-built
 * object and ends the process with it. Failures come back as error values that quote the program's
 * output or log where there is one.
 */
#include "realpeers/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include "agent/agent.hpp"
#include "base/base64.hpp"
#include "common/ipc/ipc.hpp"
#include "platform/net/tcp.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

#ifndef CORVANE_FRP_BIN_DEFAULT
#define CORVANE_FRP_BIN_DEFAULT ""
#endif

namespace corvane::realpeers {
namespace {

namespace fs = std::filesystem;

using platform::Fd;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads errno, so it has to be called directly after the system call that failed.
Error SysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Waits until the descriptor is readable, the stop is requested or the time
// passes; true when readable.
bool Readable(int fd, std::chrono::milliseconds wait) {
  // poll also reports a hang-up or an error here without being asked. The caller's next recv then
  // returns 0 or less, which ends its loop. A failed poll counts as not readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

// The environment variable wins over the directory compiled in. An empty directory is refused
// explicitly, because joining it would give plain "frpc" and "frps", looked up in the working
// directory. The reason is written only on failure; the fixture skips the test with it.
std::optional<FrpPrograms> FindFrp(std::string& why) {
  std::string dir = platform::GetEnv("CORVANE_FRP_BIN").value_or(CORVANE_FRP_BIN_DEFAULT);
  FrpPrograms p{(fs::path(dir) / "frpc").string(), (fs::path(dir) / "frps").string()};
  if (dir.empty() || !Executable(p.frpc) || !Executable(p.frps)) {
    why = "frpc and frps are not built in '" + dir +
          "' (scripts/build-frp builds them; CORVANE_FRP_BIN names another directory)";
    return std::nullopt;
  }
  return p;
}

// Binding port 0 makes the kernel choose an unused port. 0 as the result means that no listener
// could be opened. The port is not reserved for the caller, who should use it soon.
int FreePort() {
  Result<platform::TcpListener> l = platform::TcpListener::Bind("127.0.0.1", 0);
  return l ? l->Port() : 0;
}

// The deadline is checked after the attempt, so even a limit of zero tries once. The last attempt
// may run past the limit by its own 300 ms time-out.
bool WaitListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (platform::TcpConnectable("127.0.0.1", port, 300ms)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The opposite of WaitListening: one successful connect at any point fails it, and success takes
// the whole period. A period of zero returns true without trying.
bool StaysClosed(int port, std::chrono::milliseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::TcpConnectable("127.0.0.1", port, 300ms)) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Only a failed socket or connect is an error. A peer that closes or stays silent gives whatever
// arrived so far, possibly an empty string, so callers must compare the content. All data is sent
// before the first read, so what comes back meanwhile has to fit in the buffers along the way. The
// result can be longer than expect, since a read takes up to 4096 bytes.
Result<std::string> Exchange(int port, const std::string& data, std::size_t expect,
                             std::chrono::milliseconds timeout) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(SysError("socket"));
  sockaddr_in addr = Loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(SysError("connect 127.0.0.1:" + std::to_string(port)));
  }
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Without
  // this limit a send to a peer that stops reading would block the test for good.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (std::size_t sent = 0; sent < data.size();) {
    ssize_t n = ::send(s.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::string();  // the far side went away: nothing came back
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  // One deadline covers all reads, so a peer that trickles bytes cannot stretch the wait. Sending
  // had its own limit, so a call may take longer than the timeout in total.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (got.size() < expect) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(s.get(), left)) break;
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string RandomBytes(std::size_t count) {
  // Seeded once and shared by later calls, so successive payloads differ and an old echo cannot
  // pass for a new one. It is not locked: call this from one thread at a time.
  static std::mt19937_64 gen{std::random_device{}()};
  std::string out(count, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// --- Child ---

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, or it would go on running with no owner. The source
    // is then emptied so that its destructor has nothing left to kill.
    Kill();
    proc_ = std::move(other.proc_);
    other.proc_.reset();
  }
  return *this;
}

Child::~Child() { Kill(); }

// A failed query counts as not running, so loops that wait for the end cannot hang on it.
bool Child::Running() {
  if (!proc_) return false;
  Result<std::optional<std::int64_t>> r = proc_->TryWait();
  return r && !r->has_value();
}

// Waits after killing so that the process is reaped and leaves no zombie. Clearing the handle
// makes a second call harmless, which the destructor relies on after an explicit Kill.
void Child::Kill() {
  if (!proc_) return;
  (void)proc_->Kill();
  (void)proc_->Wait();
  proc_.reset();
}

// Gives the program a chance to shut down by itself, checking every 20 ms. Kill follows in either
// case: it forces an end when the limit has passed, and it clears the handle.
void Child::Interrupt(std::chrono::milliseconds limit) {
  if (!proc_) return;
  ::kill(proc_->Pid(), SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Kill();
}

Result<Child> StartChild(const std::string& path, const std::vector<std::string>& args,
                         const std::string& output) {
  platform::ProcessOptions opts;
  opts.outputPath = output;
  Result<platform::Process> p = platform::Process::Start(path, args, opts);
  if (!p) return std::unexpected(p.error());
  return Child(std::move(*p));
}

VerifyResult FrpcVerify(const FrpPrograms& frp, const std::string& file, const std::string& dir) {
  // Numbers the output files, so that several checks in one directory do not overwrite each
  // other's output.
  static std::atomic<int> runs{0};
  std::string out = (fs::path(dir) / ("verify-" + std::to_string(++runs) + ".out")).string();
  platform::ProcessOptions opts;
  opts.outputPath = out;
  Result<platform::Process> p = platform::Process::Start(frp.frpc, {"verify", "-c", file}, opts);
  // An exit code of -1 means that frpc could not be started or waited for; in the first case the
  // text is the error instead of frpc's output.
  if (!p) return {-1, p.error().Text()};
  Result<std::int64_t> code = p->Wait();
  return {code.value_or(-1), testing::ReadFile(out)};
}

// --- Frps ---

Result<std::unique_ptr<Frps>> Frps::Start(const FrpPrograms& frp, const std::string& dir,
                                          const std::string& token, int port) {
  // The token is written between single quotes, where TOML knows no escapes. Double quotes and
  // backslashes therefore pass unchanged, while a single quote or a line break would end the
  // string early.
  if (token.find_first_of("'\n\r") != std::string::npos) {
    return std::unexpected(Error("frps token cannot be a TOML literal string"));
  }
  auto f = std::unique_ptr<Frps>(new Frps());
  // A fixed port lets a test bring the relay back where a running frpc still looks for it; 0 picks
  // a free one.
  f->port_ = port != 0 ? port : FreePort();
  f->log_ = (fs::path(dir) / "frps.log").string();
  std::string conf = (fs::path(dir) / "frps.toml").string();
  testing::WriteFile(conf, "bindAddr = \"127.0.0.1\"\nbindPort = " + std::to_string(f->port_) +
                               "\nauth.token = '" + token + "'\nlog.to = '" + f->log_ +
                               "'\nlog.level = \"info\"\n");
  Result<Child> c = StartChild(frp.frps, {"-c", conf}, (fs::path(dir) / "frps.out").string());
  if (!c) return std::unexpected(c.error());
  f->child_ = std::move(*c);
  if (!WaitListening(f->port_, 10s)) {
    return std::unexpected(Error("frps did not listen on port " + std::to_string(f->port_) + ": " +
                                 testing::ReadFile(f->log_)));
  }
  return f;
}

Result<Child> StartFrpc(const FrpPrograms& frp, const std::string& config) {
  return StartChild(frp.frpc, {"-c", config}, config + ".out");
}

// --- EchoServer ---

struct EchoServer::Shared {
  std::mutex mu;
  std::vector<std::jthread> connections;
  std::atomic<int> accepted{0};
};

Result<std::unique_ptr<EchoServer>> EchoServer::Start(int port) {
  auto e = std::unique_ptr<EchoServer>(new EchoServer());
  e->fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!e->fd_) return std::unexpected(SysError("socket"));
  int one = 1;
  ::setsockopt(e->fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (::bind(e->fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(e->fd_.get(), 64) != 0) {
    return std::unexpected(SysError("echo listener on port " + std::to_string(port)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(e->fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, because with port 0 the kernel chose the number at bind.
  e->port_ = ntohs(addr.sin_port);
  e->shared_ = std::make_shared<Shared>();
  // The thread keeps a raw pointer to the object, which stays valid because the object lives on
  // the heap and its destructor joins the thread. The socket and the shared state must be set
  // before this line, since Serve uses them at once.
  e->acceptor_ = std::jthread([raw = e.get()](std::stop_token stop) { raw->Serve(stop); });
  return e;
}

// The acceptor is joined first, so no connection can be added while the list is cleared. Holding
// the lock during the joins cannot deadlock, because Echo never takes it. Both checks are needed
// for an object whose Start failed before the thread or the shared state existed.
EchoServer::~EchoServer() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    shared_->connections.clear();  // each is stopped and joined
  }
}

int EchoServer::Accepted() const { return shared_ ? shared_->accepted.load() : 0; }

void EchoServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The short wait bounds how long a stop request goes unnoticed; a blocking accept would keep
    // the destructor's join waiting for the next client.
    if (!Readable(fd_.get(), 50ms)) continue;
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++shared_->accepted;
    std::lock_guard lock(shared_->mu);
    shared_->connections.emplace_back([c](std::stop_token s) { Echo(s, c); });
  }
}

void EchoServer::Echo(std::stop_token stop, int fd) {
  // Takes over the accepted descriptor, so each way out of the function closes the connection.
  Fd conn(fd);
  char buf[4096];
  while (!stop.stop_requested()) {
    if (!Readable(fd, 50ms)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    // send may take only part of the data: if 3000 of 4096 bytes go out, the next pass sends the
    // remaining 1096 from offset 3000.
    for (ssize_t sent = 0; sent < n;) {
      ssize_t w = ::send(fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += w;
    }
  }
}

// --- AgentProcess ---

Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(
    const std::string& agentPath, const std::string& serverUrl, const std::string& dataDir,
    const std::string& frpc, std::chrono::milliseconds beat, int rdpPort) {
  auto a = std::unique_ptr<AgentProcess>(new AgentProcess());
  a->dataDir_ = dataDir;
  a->output_ = dataDir + ".out";
  a->frpcPath_ = frpc;
  // Sealing keys of this run only, never the user's.
  platform::SetEnv("CORVANE_KEY_DIR", dataDir + "-keys");
  // The key directory had to be set before this point, because the agent inherits the environment
  // when it starts. A beat of 300 ms is passed as "300ms".
  Result<Child> c =
      StartChild(agentPath,
                 {"run", "-server", serverUrl, "-data", dataDir, "-frpc", frpc, "-heartbeat",
                  std::to_string(beat.count()) + "ms", "-rdp-port", std::to_string(rdpPort)},
                 a->output_);
  if (!c) return std::unexpected(c.error());
  a->child_ = std::move(*c);
  // Status dials anew on each try and returns an error while nothing answers, so the first success
  // shows that the control channel is open.
  if (!testing::Eventually([&] { return a->Status().has_value(); }, 15s)) {
    return std::unexpected(Error("the agent did not open its control channel: " + a->Output()));
  }
  return a;
}

// The agent goes first, because a running agent starts a killed frpc again. What it left behind is
// then found by its command line, which contains this data directory, so another agent's frpc is
// not touched.
AgentProcess::~AgentProcess() {
  child_.Interrupt();
  for (int pid : FrpcPids()) testing::KillProcessId(pid);
}

Result<types::IPCStatus> AgentProcess::Bind(const std::string& jwt, const std::string& name) {
  Result<ipc::Client> c = ipc::Client::Dial(dataDir_);
  if (!c) return std::unexpected(c.error());
  return c->Bind(jwt, name, "");
}

Result<types::IPCStatus> AgentProcess::Status() {
  Result<ipc::Client> c = ipc::Client::Dial(dataDir_);
  if (!c) return std::unexpected(c.error());
  return c->Status();
}

// Matches the whole command line, so this has to agree with how the agent launches frpc; an added
// argument would make the list come back empty.
std::vector<int> AgentProcess::FrpcPids() const {
  return ProcessesWithCommandLine({frpcPath_, "-c", agent::frpcConfPath(dataDir_)});
}

std::string AgentProcess::Output() const { return testing::ReadFile(output_); }

std::string AgentProcess::FrpcLog() const {
  return testing::ReadFile((fs::path(dataDir_) / "frpc.log").string());
}

// --- Xrdp ---

namespace {

// Runs a helper program to its end; its output, or an error naming it.
Result<std::string> RunToEnd(const std::string& path, const std::vector<std::string>& args,
                             const std::string& output) {
  platform::ProcessOptions opts;
  opts.outputPath = output;
  Result<platform::Process> p = platform::Process::Start(path, args, opts);
  if (!p) return std::unexpected(p.error());
  Result<std::int64_t> code = p->Wait();
  if (!code || *code != 0) {
    return std::unexpected(Error(path + " failed: " + testing::ReadFile(output)));
  }
  return testing::ReadFile(output);
}

// The system's xrdp.ini with our port, foreground mode, certificate, log and
// login screen colour; every other setting as the package ships it.
std::string XrdpIni(const std::string& system, int port, const std::string& dir) {
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"port", "tcp://127.0.0.1:" + std::to_string(port)},
      {"fork", "false"},
      {"certificate", dir + "/cert.pem"},
      {"key_file", dir + "/key.pem"},
      {"LogFile", dir + "/xrdp.log"},
      {"LogLevel", "DEBUG"},
      {"EnableSyslog", "false"},
      {"ls_bg_color", "123456"},
  };
  std::istringstream in(system);
  std::string out, line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') section = line;
    const std::size_t eq = line.find('=');
    // Only the global and logging sections: session types have ports too.
    if (eq != std::string::npos && (section == "[Globals]" || section == "[Logging]")) {
      for (const auto& [key, value] : ours) {
        if (line.substr(0, eq) == key) line = key + "=" + value;
      }
    }
    out += line + "\n";
  }
  return out;
}

bool PortFree(int port) { return platform::TcpListener::Bind("127.0.0.1", port).has_value(); }

}  // namespace

Result<std::unique_ptr<Xrdp>> Xrdp::Start(const std::string& dir) {
  Result<std::string> xrdp = platform::LookPath("xrdp");
  // /usr/sbin is often not on an ordinary user's PATH, so the usual place is tried as well.
  if (!xrdp && Executable("/usr/sbin/xrdp")) xrdp = "/usr/sbin/xrdp";
  if (!xrdp) return std::unexpected(Error("xrdp is not installed (scripts/setup installs it)"));
  Result<std::string> openssl = platform::LookPath("openssl");
  if (!openssl) return std::unexpected(Error("openssl is not installed"));

  auto x = std::unique_ptr<Xrdp>(new Xrdp());
  x->dir_ = dir;
  // Prefers the standard RDP port and falls back to a free one when something already holds it.
  x->port_ = PortFree(3389) ? 3389 : FreePort();
  // A self-signed certificate made for this run. -nodes leaves the key without a passphrase, which
  // xrdp would have nobody to ask for. The subject must agree with the name in KnownHostLine.
  Result<std::string> made =
      RunToEnd(*openssl,
               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=localhost", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
               dir + "/openssl-req.out");
  if (!made) return std::unexpected(made.error());
  Result<std::string> fp =
      RunToEnd(*openssl, {"x509", "-noout", "-fingerprint", "-sha256", "-in", dir + "/cert.pem"},
               dir + "/openssl-fp.out");
  if (!fp) return std::unexpected(fp.error());
  // "sha256 Fingerprint=79:D9:...": FreeRDP keeps it in lower case.
  std::string digits = fp->substr(fp->find('=') + 1);
  // The output ends with a line break, which would split the known-hosts line in two, as the
  // fingerprint stands in its middle. "79:D9" plus a line break becomes "79:d9".
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) {
    digits.pop_back();
  }
  for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  x->fingerprint_ = digits;

  testing::WriteFile(dir + "/xrdp.ini",
                     XrdpIni(testing::ReadFile("/etc/xrdp/xrdp.ini"), x->port_, dir));
  Result<Child> c =
      StartChild(*xrdp, {"--nodaemon", "--config", dir + "/xrdp.ini"}, dir + "/xrdp.out");
  if (!c) return std::unexpected(c.error());
  x->child_ = std::move(*c);
  if (!WaitListening(x->port_, 10s)) {
    return std::unexpected(Error("xrdp did not listen on port " + std::to_string(x->port_) + ": " +
                                 testing::ReadFile(dir + "/xrdp.out") + x->Log()));
  }
  return x;
}

std::string Xrdp::Log() const { return testing::ReadFile(dir_ + "/xrdp.log"); }

// One entry of FreeRDP's known_hosts2: host, port, fingerprint, then subject and issuer in base64.
// The certificate is self-signed, so both names are the same. The port is the one the client
// connects to, which may be a visitor's port and not xrdp's own.
std::string Xrdp::KnownHostLine(int port) const {
  const std::string name = base64::Encode("CN = localhost");
  return "127.0.0.1 " + std::to_string(port) + " " + fingerprint_ + " " + name + " " + name + "\n";
}

// --- Xvfb ---

Result<std::unique_ptr<Xvfb>> Xvfb::Start(const std::string& dir) {
  Result<std::string> xvfb = platform::LookPath("Xvfb");
  if (!xvfb) return std::unexpected(Error("Xvfb is not installed (scripts/setup installs it)"));
  auto x = std::unique_ptr<Xvfb>(new Xvfb());
  x->fbdir_ = dir;
  // A display number no other X server holds: neither its lock nor its socket exists.
  for (int n = 100 + ::getpid() % 400; n < 1000; ++n) {
    // The search starts at a number taken from the process id, so that test programs running side
    // by side seldom try the same one: process 1234 starts at 134. It ends at 999, and number_
    // still being 0 afterwards means that none was free.
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
        !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      x->number_ = n;
      break;
    }
  }
  if (x->number_ == 0) return std::unexpected(Error("no free X display number"));
  // -fbdir makes Xvfb keep its screen in a file in this directory, which PixelsOf reads.
  Result<Child> c = StartChild(
      *xvfb, {x->Display(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-fbdir", dir},
      dir + "/xvfb.out");
  if (!c) return std::unexpected(c.error());
  x->child_ = std::move(*c);
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(x->number_);
  if (!testing::Eventually([&] { return fs::exists(socket); }, 10s)) {
    return std::unexpected(Error("Xvfb did not start: " + testing::ReadFile(dir + "/xvfb.out")));
  }
  return x;
}

// Counts the pixels of one colour, given as 0xRRGGBB, in the screen as it is at this moment. A
// file that is missing, too short for its header or not 32 bits per pixel gives 0, so callers can
// simply poll.
std::int64_t Xvfb::PixelsOf(std::uint32_t rgb) const {
  // The framebuffer file is an XWD image: a header of big-endian 32-bit
  // fields, a colour map of 12-byte entries, then the rows of pixels.
  std::string img = testing::ReadFile(fbdir_ + "/Xvfb_screen0");
  // Reads header field i, counted in 32-bit words: the bytes 00 00 04 00 give 1024. A field beyond
  // the end of the file reads as 0, which the bitsPerPixel check then turns away.
  auto field = [&](std::size_t i) -> std::uint32_t {
    if (img.size() < 4 * (i + 1)) return 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(img[4 * i + k]);
    return v;
  };
  const std::uint32_t headerSize = field(0), width = field(4), height = field(5);
  const std::uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
  const std::uint32_t colours = field(19);
  if (bitsPerPixel != 32) return 0;
  // With a header of 160 bytes and 256 colours the pixels would start at 160 + 3072 = 3232. The
  // size_t arithmetic here and below keeps large offsets from wrapping at 32 bits.
  const std::size_t start = headerSize + std::size_t{colours} * 12;
  std::int64_t count = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = start + std::size_t{y} * bytesPerLine + std::size_t{x} * 4;
      // A file cut short ends the count with what was found so far instead of reading past its
      // end.
      if (at + 4 > img.size()) return count;
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        // Byte order 0 means the lowest byte comes first, so the bytes are taken backwards: 56 34
        // 12 00 gives 0x00123456. The mask below drops the top byte, which holds no colour.
        const auto b = static_cast<unsigned char>(img[at + (byteOrder == 0 ? 3 - k : k)]);
        v = v << 8 | b;
      }
      if ((v & 0xffffff) == rgb) ++count;
    }
  }
  return count;
}

// --- /proc ---

std::vector<std::pair<int, std::vector<std::string>>> RunningCommandLines() {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process directories have purely numeric names; the rest of /proc is passed over, which also
    // keeps std::stoi from failing on a name such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments in cmdline end with a zero byte: "frpc\0-c\0a.toml\0" gives three strings. A
    // process that ended since the directory was listed yields none and is left out.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    // A child that ended but was not reaped yet has an empty command line,
    // so it never matches.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (!args.empty()) out.emplace_back(std::stoi(name), std::move(args));
  }
  return out;
}

std::vector<int> ProcessesWithCommandLine(const std::vector<std::string>& args) {
  std::vector<int> pids;
  for (const auto& [pid, cmd] : RunningCommandLines()) {
    if (cmd == args) pids.push_back(pid);
  }
  return pids;
}

// Looser than ProcessesWithCommandLine: the program may lie in any directory, and further
// arguments may follow the given ones. With "frpc" and {"-c"}, "/opt/frpc -c a.toml" matches. The
// size check must come before std::equal, which would otherwise read past a shorter command line;
// cmd[0] exists because empty command lines are never returned.
std::vector<int> ProcessesOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<int> pids;
  for (const auto& [pid, cmd] : RunningCommandLines()) {
    if (fs::path(cmd[0]).filename() == program && cmd.size() > args.size() &&
        std::equal(args.begin(), args.end(), cmd.begin() + 1)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

}  // namespace corvane::realpeers
