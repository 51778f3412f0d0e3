#pragma once
// The pieces a remote session needs around the frp visitor: where frpc is,
// the tunnel that owns a running visitor, waiting for the visitor's loopback
// port, and proving an RDP server answers.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/process/process.hpp"

namespace corvane::console {

// frpc beside the console, else the first absolute match on the search path;
// empty when none is found.
std::string findFrpc();

// One remote session's tunnel: its private temporary directory and, once
// started, the visitor process. Destruction tears it down: it kills the
// visitor and waits for its end, so the visitor no longer holds its files,
// then deletes the directory. Every failure is ignored.
class Tunnel {
 public:
  // `dir` gets a file naming this console's process, so a later console can
  // tell a tunnel whose owner died (see RemoveStaleTunnels).
  explicit Tunnel(std::string dir);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& Dir() const { return dir_; }
  // The visitor started for this tunnel.
  void Adopt(platform::Process visitor) {
    visitor_ = std::make_shared<platform::Process>(std::move(visitor));
  }
  // Shared with whoever watches it while the tunnel may be torn down.
  std::shared_ptr<platform::Process> Visitor() const { return visitor_; }

 private:
  std::string dir_;
  std::shared_ptr<platform::Process> visitor_;
};

// The name of the file in a tunnel's directory that names its console.
inline constexpr const char* kTunnelOwnerFile = "console.pid";

// Deletes the tunnel directories ("<prefix>…" in `tempDir`) that a console
// left behind when it died: those whose owner file names a process that no
// longer runs. Directories of running consoles, of other accounts (unreadable)
// and without an owner file are left alone. Returns how many it deleted.
int RemoveStaleTunnels(const std::string& tempDir, const std::string& prefix);

// Whether 127.0.0.1:port accepts a connection within the limit (attempts of
// 300 ms, 10 ms apart for the first second, 150 ms apart after it).
bool waitPortReady(int port, std::chrono::milliseconds limit);
// The same, given up early (false) once `stop` is requested, so a caller's
// owner need not wait out the limit when it shuts down.
bool waitPortReady(int port, std::chrono::milliseconds limit, std::stop_token stop);

// Whether process `pid` is the one listening on 127.0.0.1:port: true, false
// when another process is, nothing when nobody listens or the system does
// not tell who does (wine names no owners).
std::optional<bool> ListensOn(int port, int pid);

// How a visitor that was just started came up on its loopback port.
struct VisitorUp {
  enum class Outcome {
    Listening,    // its own process listens there, or its log says it started
    PortTaken,    // another program holds the port
    StartFailed,  // its log tells another reason it could not start
    Exited,       // it ended without saying why
    TimedOut,     // nothing within the limit (no relay, no login)
    Stopped,      // `stop` came first
  };
  Outcome outcome = Outcome::TimedOut;
  // The visitor's own words (a line of its log), or its exit code.
  std::string detail;
};

// The lines the frp client writes when its visitor starts or cannot.
inline constexpr const char* kVisitorStartedLine = "start visitor success";
inline constexpr const char* kVisitorStartErrorLine = "start error: ";

// Waits until the visitor is known to listen on 127.0.0.1:port, never taking
// another program's listener for it: the port's owner is its process, or its
// log at `logPath` tells its start. Polls as waitPortReady does.
VisitorUp waitVisitorListening(platform::Process& visitor, int port, const std::string& logPath,
                               std::chrono::milliseconds limit, std::stop_token stop);

// The 19-byte X.224 Connection Request in a TPKT frame, sent in one write.
extern const unsigned char kRdpProbe[19];

// None when what answers on 127.0.0.1:port begins with the TPKT version byte.
Status probeRDP(int port);

// The probe's judgement of the bytes an answer's first read brought: none
// when they begin with the TPKT version byte, else why not.
Status CheckProbeAnswer(std::string_view answer);

}  // namespace corvane::console
