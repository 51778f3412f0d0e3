#pragma once
// The local agent, reached over its control channel and, when it cannot be
// reached, started: by the service manager when the agent is installed as a
// service, else from beside the console.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "common/ipc/ipc.hpp"
#include "common/meta/meta.hpp"
#include "common/types/types.hpp"
#include "console/services/state.hpp"
#include "platform/service/service_control.hpp"

namespace corvane::platform {
class Reaper;
}  // namespace corvane::platform

namespace corvane::console {

// Where the agent is. A data directory chosen by the caller or by ProgramData
// is used as it is, and an agent that cannot be reached there is started by
// the console. Otherwise, when the system's agent service is installed (the
// Linux package's unit), the agent is the service's: its data directory is
// the unit's, and the console never starts one of its own but says how to
// start the service. Otherwise meta::DefaultDataDir(), started as above.
struct AgentServiceOptions {
  std::string dataDir;    // empty: as above
  std::string agentPath;  // empty: "agent.exe" ("agent" on Linux) beside the console
  // Whether the system's agent service is installed and whether it runs;
  // empty functions ask the platform's service manager about
  // meta::kServiceName.
  std::function<bool()> serviceInstalled;
  std::function<bool()> serviceActive;
  // Where the service keeps its data: a directory of its own (Linux: the
  // console only reaches it there), or empty for the default one (Windows:
  // the console starts the service through the manager when the agent there
  // cannot be reached).
  std::string serviceDataDir = meta::kServiceDataDir;
  std::string serviceName;  // empty: meta::kServiceName
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds spawnThrottle = std::chrono::seconds(60);
  std::chrono::milliseconds readyWait = std::chrono::seconds(6);
};

// Every call reaches the agent afresh; when it cannot be reached the agent is
// started, at most once per `spawnThrottle`: an installed service is started
// by the service manager, otherwise the console starts the program. A started
// agent is independent: it is never stopped by the console and outlives it.
class AgentService {
 public:
  explicit AgentService(std::shared_ptr<State> state, AgentServiceOptions options = {});
  // Returns at once: agents still running are left running (see Reaper).
  ~AgentService();
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  Result<types::IPCStatus> Status();
  // Binds this machine to the signed-in account; "请先登录" when signed out.
  corvane::Status Bind(const std::string& name);
  // Works signed out too.
  corvane::Status Unbind();

 private:
  struct Place {
    std::string dataDir;
    bool byService = false;  // the system runs this agent
  };
  Place place() const;
  Result<ipc::Client> dial(const Place& where);
  Result<ipc::Client> dialService(const Place& where);
  // `staleToken`: the token of an endpoint file the call found stale (empty:
  // none), which the started agent must replace before it counts as ready.
  corvane::Status startLocked(const std::string& dataDir, const std::string& staleToken);

  std::shared_ptr<State> state_;
  AgentServiceOptions options_;
  std::mutex spawnMu_;  // held for a whole start attempt; comes before the State's lock
  std::optional<std::chrono::steady_clock::time_point> lastSpawn_;  // none: never attempted
  std::optional<Error> spawnErr_;             // the last attempt's failure; none after a success
  std::unique_ptr<platform::Reaper> reaper_;  // collects the agents started here when they end
};

// Why the agent that the system service runs cannot be reached, in the
// user's words: the service is stopped (how to start it), this account may
// not read its endpoint file (how to join the control group), or it is not
// ready yet (the cause).
Error ServiceAgentError(bool active, const Error& cause);

// Starts the agent with "run -server <trimmed address> -data <dataDir>" (and
// "-allow-insecure-http" when the user accepted plain http for the address),
// hidden, in its own process group, output appended to agent-console.log,
// hands it to `reaper`, and waits up to `readyWait` for its endpoint file
// (one whose token is not `staleToken`, the file a dead agent left, if any).
// An empty `agentPath` means "agent.exe" ("agent" on Linux) beside the running
// executable.
corvane::Status spawnAgent(const std::string& dataDir, const std::string& server,
                           const std::string& agentPath, std::chrono::milliseconds readyWait,
                           platform::Reaper& reaper, bool allowInsecureHttp = false,
                           const std::string& staleToken = "");

// Has the service manager start the installed agent service `name` when it
// is stopped (one that is starting or running is left to it), then waits up
// to `readyWait` for its endpoint file in `dataDir` (as spawnAgent does).
corvane::Status startAgentService(const std::string& name, platform::ServiceState state,
                                  const std::string& dataDir, std::chrono::milliseconds readyWait,
                                  const std::string& staleToken = "");

}  // namespace corvane::console
