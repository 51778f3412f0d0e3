#pragma once
// The agent: binds this machine to an account on the management server,
// heartbeats, applies the tunnel configuration the server issues, keeps frpc
// running with it, and answers the console over the local control channel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/ipc/ipc.hpp"
#include "common/json/time.hpp"
#include "common/types/types.hpp"
#include "platform/session/instance_lock.hpp"

namespace corvane::rdpcheck {
struct Result;
}

namespace corvane::agent {

class frpcSupervisor;

// The settings of one agent process, fixed at start.
struct Config {
  std::string ServerURL = "http://127.0.0.1:8080";
  std::string DataDir;
  std::string FrpcPath;
  bool FrpcEnabled = true;
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);
  // The local RDP port: the only port the server's tunnel configuration may
  // publish.
  int RdpPort = 3389;
  // Plain http to a management server on another machine carries the
  // password and the tokens unencrypted; it takes this explicit consent.
  bool AllowInsecureHttp = false;
  // Linux: the group whose members may control this agent: the data
  // directory is opened to it (0750) and ipc.json is readable by it (0640);
  // every other file stays owner-only. None: only the owner.
  std::optional<std::string> ControlGroup;
  // Accounts besides the agent's own, SYSTEM and Administrators that may
  // control it (Windows: SID text): they may list the data directory and
  // read ipc.json, nothing else there.
  std::vector<std::string> ControlUsers;
};

// The most the status's last error holds: a line a person can read.
inline constexpr std::size_t kLastErrorBytes = 1024;

// This machine's binding, kept in identity.json.
struct Identity {
  std::int64_t MachineID = 0;
  std::string MachineKey;  // plain here; sealed in the file
  std::string Name;
  std::string ServerURL;  // where heartbeats go, fixed at binding
  std::int64_t ConfigVersion = 0;
  json::Time BoundAt;
};

class Agent final : public ipc::Handler {
 public:
  // Creates the data directory, takes the machine-wide single-instance lock,
  // removes a stale endpoint file and loads the stored identity.
  static Result<std::unique_ptr<Agent>> New(Config cfg);
  // Waits for background heartbeats started by bindings.
  ~Agent() override;

  // Serves the control channel, starts frpc of a stored binding and beats at
  // every tick until `stop` is requested; then stops frpc, the channel (its
  // endpoint file goes first) and gives up the single-instance lock.
  corvane::Status Run(std::stop_token stop);

  // Control channel operations.
  corvane::Status Beat() override;
  Result<types::IPCStatus> Bind(const types::IPCBindRequest& req) override;
  types::IPCStatus Status() override;
  corvane::Status Unbind() override;

  // One heartbeat, with a configuration sync when the server asks for it.
  corvane::Status beat();
  corvane::Status applyConfig();
  Identity identitySnapshot();
  // The status's last error from now on, made short (kLastErrorBytes).
  void setError(std::string text);
  const Config& config() const { return cfg_; }

 private:
  explicit Agent(Config cfg);
  void startBackend();
  Result<types::IPCStatus> bindLocked(const types::IPCBindRequest& req);

  // A client for the management server at this address whose calls a stop
  // of the run ends at once.
  apiclient::Client serverClient(const std::string& url);
  // A log line when what the heartbeats find changes: the server answered
  // (no `failure`) or not, the local RDP port usable or not.
  void noteServer(const Error* failure);
  void noteRdp(const rdpcheck::Result& rdp);
  // Tells systemd (a unit of Type=notify) whether this machine is bound and
  // where its heartbeats go; with `ready`, that the agent is ready as well.
  void tellServiceManager(bool ready);

  const Config cfg_;
  // Guards identity_, sup_, lastErr_, stopping_, reach_, rdpAvailable_; may be
  // held while sup_'s lock is taken.
  std::mutex mu_;
  // The run's stop (Run sets it): it ends every server call in flight, name
  // lookups included, so stopping never waits out a request's time-out.
  std::stop_token stopping_;
  std::optional<Identity> identity_;
  std::shared_ptr<frpcSupervisor> sup_;
  std::string lastErr_;
  // What the last heartbeat found, so only a change makes a log line: the
  // server's answer, and whether RDP was usable (nothing before the first).
  enum class Reach { Unknown, Answered, Unreachable, Refused };
  Reach reach_ = Reach::Unknown;
  std::optional<bool> rdpAvailable_;
  platform::InstanceLock instanceLock_;

  std::mutex bindMu_;  // bindings never overlap; unbinding waits for a binding
  std::mutex syncMu_;  // configuration syncs never interleave their writes; taken after bindMu_
  // The heartbeat started after each binding. Each marks itself done as its
  // last act; the next binding joins and drops the finished ones, so the list
  // never grows with the number of bindings.
  struct BackgroundTask {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  std::mutex bgMu_;
  std::list<BackgroundTask> background_;
};

std::string instanceMutexName(const std::string& dataDir);
Result<platform::InstanceLock> acquireInstanceMutex(const std::string& dataDir);

std::string identityPath(const std::string& dataDir);
std::string frpcConfPath(const std::string& dataDir);
// Nothing when identity.json does not exist (not bound).
Result<std::optional<Identity>> loadIdentity(const std::string& dataDir);
corvane::Status saveIdentity(const std::string& dataDir, const Identity& id);
void removeIdentity(const std::string& dataDir);

// frpc.toml: the log block for <dataDir>/frpc.log (forward slashes), then the
// server's configuration text unchanged.
// The server's tunnel configuration for frpc.toml, once it passed the check
// (only STCP proxies to the RDP port); the refusal says why in plain words.
Result<std::string> checkedFrpcConfig(const Config& cfg, const std::string& serverConfig);

std::string agentFrpcConfig(const std::string& dataDir, const std::string& serverConfig);

// "<os>/<arch> host=<host name>", e.g. "windows/amd64 host=PC-01".
std::string OSInfo();

// frpc beside the agent executable, else on the search path, else the
// (absent) path beside the executable.
std::string FindFrpc();

}  // namespace corvane::agent
