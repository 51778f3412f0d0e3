#pragma once
// The outside programs the product meets in the field, run for real on
// loopback: frp's relay (frps) and client (frpc) of the pinned release, plus
// the small pieces a test needs around them (a TCP echo service standing in
// for a published port, one-shot TCP exchanges, the agent program bound to
// the fake management server). Linux only.
//
// Every process started here is owned by an object whose destruction kills
// it and waits for its end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "common/types/types.hpp"
#include "platform/handle_posix.hpp"
#include "platform/process/process.hpp"
#include "support/lib/figures.hpp"

namespace corvane::realpeers {

using namespace std::chrono_literals;

// Where frpc and frps are: the directory in CORVANE_FRP_BIN, else the build
// tree's tools directory that scripts/build-frp fills.
struct FrpPrograms {
  std::string frpc;
  std::string frps;
};
// Nothing when either program is missing; `why` then says what was looked for.
std::optional<FrpPrograms> FindFrp(std::string& why);

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether 127.0.0.1:port accepts a connection before the limit.
bool WaitListening(int port, std::chrono::milliseconds limit);
// Whether 127.0.0.1:port keeps refusing connections for the whole period.
bool StaysClosed(int port, std::chrono::milliseconds period);

// Connects to 127.0.0.1:port, writes `data` in one piece and reads until
// `expect` bytes arrived, the far side closed, or `timeout` passed. Gives what
// was read (possibly nothing); an error only when no connection was made.
Result<std::string> Exchange(int port, const std::string& data, std::size_t expect,
                             std::chrono::milliseconds timeout = 5s);
// `count` random bytes, for payloads no stale answer can match.
std::string RandomBytes(std::size_t count);

// A child process that is killed and reaped when the object goes away.
class Child {
 public:
  Child() = default;
  explicit Child(platform::Process p) : proc_(std::move(p)) {}
  Child(Child&& other) noexcept : proc_(std::move(other.proc_)) { other.proc_.reset(); }
  Child& operator=(Child&& other) noexcept;
  ~Child();
  bool Running();
  int Pid() const { return proc_ ? proc_->Pid() : 0; }
  void Kill();
  // Sends SIGINT and waits up to `limit` for the end; kills it after that.
  void Interrupt(std::chrono::milliseconds limit = 10s);

 private:
  std::optional<platform::Process> proc_;
};

// Starts `path args...` with standard output and error appended to `output`.
Result<Child> StartChild(const std::string& path, const std::vector<std::string>& args,
                         const std::string& output);

// Runs `frpc verify -c file`: its exit code and what it printed.
struct VerifyResult {
  std::int64_t exitCode = -1;
  std::string output;
};
VerifyResult FrpcVerify(const FrpPrograms& frp, const std::string& file, const std::string& dir);

// frps on 127.0.0.1 with token authentication. The token is written as a TOML
// literal string (no escapes), so it reaches frps independent of the quoting
// the product uses; it must not hold a single quote or a line break.
class Frps {
 public:
  static Result<std::unique_ptr<Frps>> Start(const FrpPrograms& frp, const std::string& dir,
                                             const std::string& token, int port = 0);
  int Port() const { return port_; }
  std::string LogPath() const { return log_; }
  bool Running() { return child_.Running(); }
  void Stop() { child_.Kill(); }

 private:
  int port_ = 0;
  std::string log_;
  Child child_;
};

// An frpc started with `-c config`, as the console starts its visitor.
Result<Child> StartFrpc(const FrpPrograms& frp, const std::string& config);

// A TCP service on 127.0.0.1 that sends back whatever it receives on each
// connection until the peer closes; the stand-in for a machine's published
// port. Destruction closes the listener and every connection and joins.
class EchoServer {
 public:
  static Result<std::unique_ptr<EchoServer>> Start(int port = 0);
  ~EchoServer();
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const;

 private:
  EchoServer() = default;
  void Serve(std::stop_token stop);
  static void Echo(std::stop_token stop, int fd);
  platform::Fd fd_;  // the listening socket
  int port_ = 0;
  struct Shared;
  std::shared_ptr<Shared> shared_;  // connection threads, each stopped and joined
  std::jthread acceptor_;
};

// The agent program run against a management server with a real frpc.
class AgentProcess {
 public:
  // Starts `agent run -server url -data dataDir -frpc frpc -heartbeat beat
  // -rdp-port rdpPort` and waits for its control channel. The RDP port is the
  // one the server's tunnel configuration publishes.
  static Result<std::unique_ptr<AgentProcess>> Start(const std::string& agentPath,
                                                     const std::string& serverUrl,
                                                     const std::string& dataDir,
                                                     const std::string& frpc,
                                                     std::chrono::milliseconds beat, int rdpPort);
  // Stops the agent with an interrupt (it stops its frpc on the way out);
  // kills whatever is left after that.
  ~AgentProcess();

  // Stops the agent with an interrupt and waits up to `limit` for its end;
  // kills it after that.
  void Stop(std::chrono::milliseconds limit = 10s) { child_.Interrupt(limit); }

  Result<types::IPCStatus> Bind(const std::string& jwt, const std::string& name);
  Result<types::IPCStatus> Status();
  // Process ids of the frpc processes now running this agent's frpc.toml.
  std::vector<int> FrpcPids() const;
  int Pid() const { return child_.Pid(); }
  std::string Output() const;
  std::string FrpcLog() const;
  std::string DataDir() const { return dataDir_; }

 private:
  std::string dataDir_, output_, frpcPath_;
  Child child_;
};

// xrdp as the machine's RDP server on 127.0.0.1: port 3389 when it is free
// (so the agent's own RDP check finds it), another free port otherwise. It
// runs in the foreground with a configuration, certificate and debug log of
// its own; its login screen has a background colour of its own
// (kLoginScreenColour) so a client's screen can be recognised.
class Xrdp {
 public:
  static constexpr std::uint32_t kLoginScreenColour = 0x123456;
  static Result<std::unique_ptr<Xrdp>> Start(const std::string& dir);
  ~Xrdp() = default;  // killed: it leaves nothing behind
  int Port() const { return port_; }
  std::string Log() const;
  // "127.0.0.1 <port> <sha-256 fingerprint> <subject> <issuer>": the line of
  // FreeRDP's known_hosts2 that makes it trust this server at that address,
  // as a user accepting the certificate once would.
  std::string KnownHostLine(int port) const;

 private:
  int port_ = 0;
  std::string dir_, fingerprint_;
  Child child_;
};

// An X server without a screen (Xvfb) whose framebuffer is a file, so a test
// can see what a client drew.
class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> Start(const std::string& dir);
  // Interrupts the server, so it removes its lock file and socket.
  ~Xvfb() { child_.Interrupt(5s); }
  // ":<number>", for DISPLAY.
  std::string Display() const { return ":" + std::to_string(number_); }
  // How many pixels of the screen show this colour (0xRRGGBB).
  std::int64_t PixelsOf(std::uint32_t rgb) const;

 private:
  int number_ = 0;
  std::string fbdir_;
  Child child_;
};

// Each running process's id and command line.
std::vector<std::pair<int, std::vector<std::string>>> RunningCommandLines();
// Ids of running processes whose command line is exactly `args`.
std::vector<int> ProcessesWithCommandLine(const std::vector<std::string>& args);
// Ids of running processes of the program (the last part of their argv[0])
// whose arguments after it begin with these.
std::vector<int> ProcessesOf(const std::string& program, const std::vector<std::string>& args);
using corvane::testing::Median;
using corvane::testing::ResidentKiB;

}  // namespace corvane::realpeers
